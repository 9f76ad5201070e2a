#pragma once
// Which secret store the host uses, decided once and then kept.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Tessalink/Security/KeychainStore.hpp"
#include "Tessalink/Security/SecretStore.hpp"
#include "Tessalink/Security/SecurityError.hpp"

namespace Tessalink {

enum class SecretBackend { keychain, file };

/// The host's store and which backend it is.
struct HostSecretStore {
    std::shared_ptr<SecretStore> store;
    SecretBackend backend;
};

/// Account (in the file folder) of the marker that records the backend.
inline constexpr std::string_view secretBackendMarkerAccount = "secret-store-backend";

/// Opens the host's secret store for `service`. The first time, the Secret Service is used
/// when `keychainAvailable` succeeds, else the file store in `folder`, and the choice is
/// recorded in a marker in `folder`. Later starts use the recorded backend; when it is the
/// Secret Service and that no longer answers, this fails with the check's error rather than
/// switching, since a silent switch would lose the identity and every pairing. When no
/// marker exists but `folder` already holds an identity, the file store is kept. The choice is
/// logged once, when it is made, with its reason; a recorded Secret Service that no longer
/// answers is an error in the log. Main thread at start-up.
std::expected<HostSecretStore, SecurityError> openHostSecretStore(
    std::string_view service, const std::filesystem::path& folder,
    const std::function<std::expected<void, SecretServiceUnavailable>()>& keychainAvailable);

/// What to delete in `backend` to be rid of the host's identity and pairings, in words that
/// follow "delete": "the items named <service>" in the Secret Service, or, in the folder, the
/// files by name: "the files identity.key, identity.cert, paired-devices and
/// paired-devices.unreadable". Any thread.
std::string hostSecretsToDelete(SecretBackend backend, std::string_view service);

/// The same with the default folder and the real Secret Service check.
std::expected<HostSecretStore, SecurityError> openHostSecretStore(std::string_view service);

}  // namespace Tessalink
