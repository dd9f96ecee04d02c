// Reading a GDT file into a `GdtMessage`. The only failure is a missing or unreadable record type (field 8000);
// a line that cannot be read is left out and named in `GdtMessage::fault`, so that the caller never takes a guess.
// A line ends at CR LF, LF or CR; a UTF-8 byte-order mark before the first line is skipped.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gdt/encoding.hpp"
#include "gdt/line.hpp"
#include "gdt/message.hpp"

namespace gdt {

// Every field's content is decoded in `charset`. A line is taken where its length digits (blanks around them
// are padding) count it; one that they do not count is read only where its own length proves another reading
// (four length digits), else it is left out and named in `GdtMessage::fault`, like a field 9206 naming another
// set than `charset` in a file whose bytes the two read differently. An empty record at the end is dropped.
std::expected<GdtMessage, GdtError> parse(std::string_view content, Charset charset);

// A last line without a line end that holds fewer bytes than its length digits announce (or only the first one
// or two of them): the file's writer has not finished it yet.
struct CutLine {
    std::size_t line;       // counted from 1
    std::size_t announced;  // what the digits announce
    std::size_t present;    // the bytes there are
    // The German reason for a file that stays like this: "Zeile 3: Längenangabe 14 passt nicht ...".
    std::string reason() const;
};
std::optional<CutLine> cut_last_line(std::string_view content);
// The line of `cut_last_line`; 0 when the file ends complete.
std::size_t cut_line(std::string_view content);

}  // namespace gdt
