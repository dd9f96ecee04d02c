// Starting the program again in place of this process, after the exit sequence has run: exec of
// /proc/self/exe with the given arguments (argv[0] first).
#pragma once

#include <string>
#include <vector>

namespace desktop::shell {

// Returns only when the exec failed, with the error text.
std::string exec_self(const std::vector<std::string>& argv);

}  // namespace desktop::shell
