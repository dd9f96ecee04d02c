// Reading a GDT file into a `GdtMessage`. Tolerant: unreadable lines are skipped; the only failure is
// a missing or unreadable record type (field 8000).
#pragma once

#include <expected>
#include <string_view>

#include "gdt/encoding.hpp"
#include "gdt/line.hpp"
#include "gdt/message.hpp"

namespace gdt {

// Every field's content is decoded in `charset` (field 9206 of the file is not consulted).
std::expected<GdtMessage, GdtError> parse(std::string_view content, Charset charset);

}  // namespace gdt
