#pragma once
// The release this build was made from, set once by the build in one generated source.

namespace Tessalink {

/// The program's version, for example "0.1.0". Any thread.
const char* version();

}  // namespace Tessalink
