// Every log line of the test program, kept for the checks: from the start of a program that uses this, the
// default logger writes into a ring of the last 1,000 lines (and nowhere else).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vc_test {

// The kept lines, oldest first, as formatted.
std::vector<std::string> log_lines();
// Whether a kept log line contains `text`.
bool logged(std::string_view text);

}  // namespace vc_test
