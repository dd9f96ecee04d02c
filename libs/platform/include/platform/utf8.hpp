// The one strict UTF-8 check below every layer: texts that leave the process (addresses for the browser, rows,
// wire values) must be text, never bytes another reader could take differently.
#pragma once

#include <string_view>

namespace platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace platform
