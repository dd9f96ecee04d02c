// A package download that streams the body to a function as it arrives, with an overall deadline, a stall
// time-out and a size cap, on libcurl with the application client's trust and time-out settings. Blocking:
// callers run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "proxy_core/cloud/http.hpp"

namespace desktop::updater {

struct DownloadLimits {
    std::chrono::seconds deadline{std::chrono::minutes(30)};
    std::chrono::seconds stall{std::chrono::seconds(60)};  // less than `min_rate` bytes per second for this long
    std::uint64_t max_bytes = 0;
    std::uint64_t min_rate = 1;
};

struct DownloadError {
    std::string message;
    bool sink_refused = false;  // the sink ended the transfer (its own error counts, not this one)
    bool german = false;        // our own text; otherwise libcurl's, for the log
    int curl_code = 0;          // libcurl's kind of the failure (a CURLcode) where `message` is libcurl's
};

// Ends every transfer under way within about a second, and refuses new ones: the program is quitting. False
// lets transfers run again (tests).
void stop_transfers(bool stop = true);

// GETs `url` with `headers`; the body of a 2xx answer goes to `sink` (false ends the transfer). The HTTP
// status of the answer, or why there was none.
std::expected<long, DownloadError> download(const std::string& url, const proxy_core::http::Headers& headers,
                                            const proxy_core::http::ClientOptions& client, const DownloadLimits& limits,
                                            const std::function<bool(std::string_view)>& sink);

}  // namespace desktop::updater
