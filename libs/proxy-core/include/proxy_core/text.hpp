// Text checks shared by every subsystem.
#pragma once

#include <cstddef>
#include <optional>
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

// The first control character (U+0000 to U+001F, U+007F, U+0080 to U+009F) of UTF-8 text, if any.
std::optional<char32_t> first_control(std::string_view utf8);

// The bytes with each control character written out (as `\n`, `\r`, `\t`, `\x1b`, `\u0085`): a value from
// outside can then neither end a log line nor steer a terminal. Other bytes stay as they are.
std::string escape_controls(std::string_view bytes);

// `shown_text` with control characters written out as `escape_controls` does; an escape is never cut apart.
std::string shown_line(std::string_view bytes, std::size_t max_bytes);

}  // namespace proxy_core
