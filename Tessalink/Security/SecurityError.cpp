/*
 * Builds the texts of security errors: the log form marks a file's path as private, while the form
 * shown to the user spells it out.
 */
#include "Tessalink/Security/SecurityError.hpp"

#include <system_error>

#include <fmt/format.h>

#include "Tessalink/Core/Log.hpp"

namespace Tessalink {

SecurityError SecurityError::fileStore(std::string path, std::int32_t code) {
    // The generic category maps errno values to text, so on Linux code 13 becomes "Permission
    // denied".
    return fileStore(std::move(path), code, std::generic_category().message(code));
}

std::string SecurityErrorCases::FileStore::details() const {
    // Only the path is wrapped as private; the description stays readable in logs.
    return fmt::format("{}, {}", Log::priv(inQuotes(path)), inQuotes(description));
}

std::string SecurityError::description() const {
    return visit([](const Keychain& c) { return fmt::format("error {}", c.status); },
                 [](const InvalidCertificate&) { return std::string("the stored certificate is not valid"); },
                 [](const InvalidPrivateKey&) { return std::string("the stored private key is not valid"); },
                 [](const KeyMismatch&) { return std::string("the stored certificate is not that of the private key"); },
                 [](const FileStore& c) { return c.path + ": " + c.description; });
}

}  // namespace Tessalink
