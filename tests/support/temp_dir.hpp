// A fresh folder under the system temp dir for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace vc_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `file`, creating parent folders.
void write_file(const std::filesystem::path& file, const std::string& bytes);
// The whole content of `file`; throws if it cannot be read.
std::string read_file(const std::filesystem::path& file);

}  // namespace vc_test
