/*
 * Replaces the running process with a new run of its own binary; the function returns only on
 * failure, with an error text.
 */
#include "desktop/shell/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace desktop::shell {

std::string exec_self(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null.
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    return std::string("Neustart fehlgeschlagen: ") + std::strerror(errno);
}

}  // namespace desktop::shell
