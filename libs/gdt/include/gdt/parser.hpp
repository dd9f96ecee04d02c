// Reading a GDT file into a `GdtMessage`. Tolerant: unreadable lines are skipped; the only failure is
// a missing or unreadable record type (field 8000). A line ends at CR LF, LF or CR; a UTF-8 byte-order mark
// before the first line is skipped.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "gdt/encoding.hpp"
#include "gdt/line.hpp"
#include "gdt/message.hpp"

namespace gdt {

// Every field's content is decoded in `charset` (field 9206 of the file is not consulted).
std::expected<GdtMessage, GdtError> parse(std::string_view content, Charset charset);

// The line (counted from 1) at which a file that its writer has not finished yet breaks off: a last line without
// a line end that holds fewer bytes than its length digits announce (or only the first one or two of them).
// 0 when the file ends complete.
std::size_t cut_line(std::string_view content);

}  // namespace gdt
