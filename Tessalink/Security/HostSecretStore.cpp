/*
 * Picks where a host keeps its secrets and makes that choice last across starts. The file store is
 * opened first whatever the outcome, because the marker naming the backend lives in it. A recorded
 * choice is followed or the open fails; without one, an identity already in the folder decides,
 * then the Secret Service check, and the marker is written before a store is handed out. A
 * separate function words what to delete for a given backend.
 */
#include "Tessalink/Security/HostSecretStore.hpp"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Security/DeviceIdentity.hpp"
#include "Tessalink/Security/FileSecretStore.hpp"
#include "Tessalink/Security/KeychainStore.hpp"

namespace Tessalink {
namespace {

// These texts are the marker's content on disk. Changing one makes a host that recorded the old
// text fail to open, as an unknown store.
constexpr std::string_view keychainMarker = "keychain";
constexpr std::string_view fileMarker = "file";

// A view without a copy: the characters behind `text` must outlive the span, as those of the
// marker constants do.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

std::expected<HostSecretStore, SecurityError> openHostSecretStore(
    std::string_view service, const std::filesystem::path& folder,
    const std::function<std::expected<void, SecretServiceUnavailable>()>& keychainAvailable) {
    auto files = FileSecretStore::open(folder);
    if (!files) {
        return std::unexpected(files.error());
    }
    // A failed read stops here instead of counting as no marker; otherwise a passing error could
    // lead to a new choice over a recorded one.
    auto marker = (*files)->read(secretBackendMarkerAccount);
    if (!marker) {
        return std::unexpected(marker.error());
    }

    if (marker->has_value()) {
        const std::string recorded((*marker)->begin(), (*marker)->end());
        if (recorded == fileMarker) {
            return HostSecretStore{*files, SecretBackend::file};
        }
        if (recorded == keychainMarker) {
            if (auto available = keychainAvailable(); !available) {
                Log::net().error(
                    "The Secret Service holding this host's secrets does not answer ({}: {}); "
                    "the secret store is not switched",
                    available.error().error.toString(), available.error().reason);
                return std::unexpected(available.error().error);
            }
            return HostSecretStore{std::make_shared<KeychainStore>(std::string(service)), SecretBackend::keychain};
        }
        // Neither text matched, which includes an empty marker. Failing leaves the marker as it is
        // rather than guessing a backend.
        Log::net().error("The recorded secret store \"{}\" is unknown", recorded);
        const auto marker = (*files)->folder() / FileSecretStore::fileNameForAccount(secretBackendMarkerAccount);
        return std::unexpected(
            SecurityError::fileStore(marker.string(), EINVAL, fmt::format("unknown secret store \"{}\"", recorded)));
    }

    // First start, or a marker lost after the file store was already in use: secrets already
    // in the folder decide, so they are never left behind.
    auto existing = (*files)->read(identityKeyAccount);
    if (!existing) {
        return std::unexpected(existing.error());
    }
    // Why the folder is used, said once when the choice is made: no Secret Service is the
    // designed case of a machine without a desktop session, not a failure.
    std::string why;
    if (existing->has_value()) {
        why = "it already holds this host's identity";
    } else if (auto available = keychainAvailable(); !available) {
        why = "no Secret Service answers: " + available.error().reason;
    }
    // An empty `why` stands for the Secret Service. Both branches above put in fixed text, so a
    // check that fails with an empty reason still selects the folder.
    const bool useKeychain = why.empty();
    const auto backend = useKeychain ? SecretBackend::keychain : SecretBackend::file;
    // Recorded before use: if the marker cannot be written, no store is returned, so no secret
    // lands in a backend the next start would not know of.
    if (auto recorded = (*files)->write(bytesOf(useKeychain ? keychainMarker : fileMarker), secretBackendMarkerAccount);
        !recorded) {
        return std::unexpected(recorded.error());
    }
    if (useKeychain) {
        Log::net().info("Keeping this host's secrets in the Secret Service");
    } else {
        Log::net().info("Keeping this host's secrets in the secrets folder, as {}", why);
    }
    if (useKeychain) {
        return HostSecretStore{std::make_shared<KeychainStore>(std::string(service)), backend};
    }
    return HostSecretStore{*files, backend};
}

std::string hostSecretsToDelete(SecretBackend backend, std::string_view service) {
    switch (backend) {
    case SecretBackend::keychain:
        return "the items named " + std::string(service);
    case SecretBackend::file:
        break;
    }
    // The marker stays: it keeps the next start on this folder.
    const auto accounts = identityAndPairingAccounts();
    std::string files = "the files ";
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        // With four accounts, the names at 0, 1, 2 and 3 are preceded by nothing, ", ", ", " and "
        // and ".
        files += (i == 0 ? "" : i + 1 == accounts.size() ? " and " : ", ") + FileSecretStore::fileNameForAccount(accounts[i]);
    }
    return files;
}

std::expected<HostSecretStore, SecurityError> openHostSecretStore(std::string_view service) {
    return openHostSecretStore(service, FileSecretStore::defaultFolder(service), &KeychainStore::checkAvailable);
}

}  // namespace Tessalink
