// Text checks shared by every subsystem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace proxy_core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text: each maximal ill-formed sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The same with another stand-in for each ill-formed sequence.
std::string lossy_utf8(std::string_view bytes, std::string_view replacement);

// The bytes as UTF-8 text of at most `max_bytes` bytes, for echoing outside input into logs and messages: cut at a
// character boundary and ended with "…" when longer.
std::string shown_text(std::string_view bytes, std::size_t max_bytes);

}  // namespace proxy_core
