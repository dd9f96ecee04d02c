// Internal: reading a line whose line end the parser has already cut off.
#pragma once

#include <expected>
#include <string_view>

#include "gdt/line.hpp"

namespace gdt::detail {

// The field and content of `line`, which holds at least seven bytes and no line end; the checks of decode_line
// after its length check.
std::expected<Line, GdtError> decode_bare_line(std::string_view line);

}  // namespace gdt::detail
