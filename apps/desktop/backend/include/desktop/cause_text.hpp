// The German wording of a system's or a server's cause inside one of our texts: the common English causes of
// the file system, of libcurl and of the servers (file missing, no access, host not found, no connection,
// time-out, HTTP status, a refused grant). The callers keep the original in the log.
#pragma once

#include <string>
#include <string_view>

namespace desktop {

// `text` with each known English cause that starts it or follows a ": " put into German; everything else, and
// every text without such a cause, unchanged.
std::string german_cause(std::string_view text);

}  // namespace desktop
