// The German words for libcurl's kinds of failure, apart from the HTTP client so that code which only renders a
// kept CURLcode (the updater's texts, its fuzzer) needs no client.
#pragma once

#include <string>

namespace proxy_core::http {

// The German words for one of libcurl's kinds of failure (a CURLcode): the one table of them.
std::string curl_error_text(int curl_code);

}  // namespace proxy_core::http
