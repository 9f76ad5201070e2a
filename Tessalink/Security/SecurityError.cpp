#include "Tessalink/Security/SecurityError.hpp"

#include <fmt/format.h>

namespace Tessalink {

std::string_view SecurityError::name() const {
    static constexpr std::string_view names[] = {"keychain", "invalidCertificate", "invalidPrivateKey", "keyMismatch"};
    return names[value.index()];
}

std::string SecurityError::toString() const {
    if (const auto* keychain = std::get_if<Keychain>(&value)) {
        return fmt::format("{}({})", name(), keychain->status);
    }
    return std::string(name());
}

}  // namespace Tessalink
