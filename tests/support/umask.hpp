// The process's file-creation mask set for one test and restored at its end, and the permission bits of a path.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace vc_test {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// The permission bits of `path` itself (a link is not followed); throws when it cannot be examined.
inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
    return st.st_mode & 07777;
}

}  // namespace vc_test
