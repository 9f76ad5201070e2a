#include "Tessalink/Security/SecurityError.hpp"

#include <system_error>

#include <fmt/format.h>

#include "Tessalink/Core/Log.hpp"

namespace Tessalink {

SecurityError SecurityError::fileStore(std::string path, std::int32_t code) {
    return fileStore(std::move(path), code, std::generic_category().message(code));
}

std::string SecurityErrorCases::FileStore::details() const {
    return fmt::format("{}, {}", Log::priv(inQuotes(path)), inQuotes(description));
}

}  // namespace Tessalink
