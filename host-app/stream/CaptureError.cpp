#include "host-app/stream/CaptureError.hpp"

namespace Pelmaris {

std::string CaptureError::description() const {
    if (const auto* system = std::get_if<System>(&value)) {
        return system->text;
    }
    return "No display available to capture.";
}

}  // namespace Pelmaris
