// Text checks shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace proxy_core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text: each maximal ill-formed sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The same with another stand-in for each ill-formed sequence.
std::string lossy_utf8(std::string_view bytes, std::string_view replacement);

}  // namespace proxy_core
