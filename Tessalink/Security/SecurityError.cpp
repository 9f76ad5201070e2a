#include "Tessalink/Security/SecurityError.hpp"

#include <system_error>

#include <fmt/format.h>

#include "Tessalink/Core/Log.hpp"

namespace Tessalink {

SecurityError SecurityError::fileStore(std::string path, std::int32_t code) {
    return fileStore(std::move(path), code, std::generic_category().message(code));
}

std::string_view SecurityError::name() const {
    static constexpr std::string_view names[] = {"keychain", "invalidCertificate", "invalidPrivateKey", "keyMismatch",
                                                 "fileStore"};
    return names[value.index()];
}

std::string SecurityError::toString() const {
    if (const auto* keychain = std::get_if<Keychain>(&value)) {
        return fmt::format("{}({})", name(), keychain->status);
    }
    if (const auto* file = std::get_if<FileStore>(&value)) {
        const auto path = fmt::format("\"{}\"", file->path);
        return fmt::format("{}({}, \"{}\")", name(), Log::priv(path), file->description);
    }
    return std::string(name());
}

}  // namespace Tessalink
