#pragma once
// A fresh folder under /tmp, removed with everything in it when the value goes away.

#include <filesystem>
#include <string>

namespace Tessalink::Testing {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace Tessalink::Testing
