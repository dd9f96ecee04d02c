// One GDT line (length, field identifier, content, CR LF) and the error type of the whole GDT library.
// Pure functions over bytes: no I/O, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gdt {

struct GdtError {
    // Unreadable: the file says something that cannot be read without a guess (a line that cannot be placed,
    // a second value for a test, a character set that does not fit); it names the line where it can.
    enum Kind : std::uint8_t { InvalidLine, MissingField, ValueTooLong, Unreadable };

    Kind kind;
    std::string detail;      // InvalidLine, Unreadable: the description; MissingField: the field's description
    std::size_t length = 0;  // ValueTooLong: the content's length in bytes
    std::size_t line = 0;    // Unreadable: the line (counted from 1), 0 for the whole file

    static GdtError invalid_line(std::string detail) { return {InvalidLine, std::move(detail), 0}; }
    static GdtError missing_field(std::string field) { return {MissingField, std::move(field), 0}; }
    static GdtError value_too_long(std::size_t length) { return {ValueTooLong, {}, length}; }
    static GdtError unreadable(std::size_t line, std::string detail) {
        return {Unreadable, std::move(detail), 0, line};
    }

    // The German display text.
    std::string message() const;
};

inline constexpr std::size_t kMaxContent = 990;

// The line for `field` with `content` (already in the record's character set), or ValueTooLong.
std::expected<std::string, GdtError> encode_line(std::uint16_t field, std::string_view content);
// Appends the line to `out`; on ValueTooLong `out` is unchanged.
std::expected<void, GdtError> append_line(std::string& out, std::uint16_t field, std::string_view content);

struct Line {
    std::uint16_t field;
    std::string_view content;  // a view into the decoded line
};

// Reads one line as cut from a file, with or without its line end (CR LF, LF or CR). The declared length is
// not checked.
std::expected<Line, GdtError> decode_line(std::string_view line);

// Reads an optional "+" followed by one or more decimal digits and nothing else.
std::optional<std::uint64_t> parse_number(std::string_view text);

// `text` without the blanks (spaces and tabs) at its start and end.
std::string_view trim_blanks(std::string_view text);

}  // namespace gdt
