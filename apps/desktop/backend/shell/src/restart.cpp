#include "desktop/shell/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace desktop::shell {

namespace {

// The program's path as it was started, taken before anything runs: once an update has swapped the install
// tree, /proc/self/exe names the file in the old tree, while this path holds the new program.
const std::string started_as = [] {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("/proc/self/exe") : path.string();
}();

}  // namespace

std::string exec_self(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(started_as.c_str(), args.data());
    return std::string("Neustart fehlgeschlagen: ") + std::strerror(errno);
}

}  // namespace desktop::shell
