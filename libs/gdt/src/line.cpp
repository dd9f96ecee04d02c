/*
 * Writes and reads single GDT lines: three length digits, four field digits, the content and CR
 * LF. encode_line builds a fresh string through append_line, while decode_line cuts the line end
 * off and hands the remainder to detail::decode_bare_line. Failures come back as GdtError values,
 * whose message() renders them as German text. parse_number and trim_blanks are the shared helpers
 * for digits and padding.
 */
#include "gdt/line.hpp"

#include <cstdio>

#include "line_detail.hpp"
#include "platform/utf8.hpp"

namespace gdt {
namespace {

// The length and the field id are a few bytes; an escaped one is at most four times as long.
constexpr std::size_t kShownBytes = 32;

std::string quoted(std::string_view s) { return platform::quoted_line(s, kShownBytes); }

void put_padded(std::string& out, unsigned value, int width) {
    char buf[8];
    int n = std::snprintf(buf, sizeof buf, "%0*u", width, value);
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string GdtError::message() const {
    switch (kind) {
        case InvalidLine:
            return "Ungültige GDT-Zeile: " + detail;
        case MissingField:
            return "Pflichtfeld fehlt: " + detail;
        case ValueTooLong:
            return "Feldwert zu lang: max. 990 Bytes, gefunden " + std::to_string(length) + " Bytes";
        case Unreadable:
            return line ? "Zeile " + std::to_string(line) + ": " + detail : detail;
    }
    return detail;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v cannot wrap: with v = 1844674407370955161 a last digit 5
        // still fits 64 bits, a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string_view trim_blanks(std::string_view text) {
    const std::size_t from = text.find_first_not_of(" \t");
    if (from == std::string_view::npos) return {};
    return text.substr(from, text.find_last_not_of(" \t") - from + 1);
}

std::expected<void, GdtError> append_line(std::string& out, std::uint16_t field, std::string_view content) {
    if (content.size() > kMaxContent) return std::unexpected(GdtError::value_too_long(content.size()));
    // The length counts the whole line, 3 + 4 + 2 bytes around the content, so five bytes of
    // content give "014". The size check comes first, so a refused value leaves `out` untouched.
    put_padded(out, static_cast<unsigned>(content.size() + 9), 3);
    put_padded(out, field, 4);
    out.append(content);
    out.append("\r\n");
    return {};
}

std::expected<std::string, GdtError> encode_line(std::uint16_t field, std::string_view content) {
    std::string out;
    out.reserve(content.size() + 10);
    if (auto r = append_line(out, field, content); !r) return std::unexpected(r.error());
    return out;
}

std::expected<Line, GdtError> decode_line(std::string_view line) {
    // Nine bytes less a line end of at most two leave the seven that decode_bare_line cuts its
    // fields from.
    if (line.size() < 9) return std::unexpected(GdtError::invalid_line("Zeile zu kurz (< 9 Bytes)"));
    // CR LF goes first, since it also ends with LF and would otherwise leave its CR in the
    // content.
    if (line.ends_with("\r\n"))
        line.remove_suffix(2);
    else if (line.ends_with('\n') || line.ends_with('\r'))
        line.remove_suffix(1);
    return detail::decode_bare_line(line);
}

namespace detail {

std::expected<Line, GdtError> decode_bare_line(std::string_view line) {
    std::string_view len = line.substr(0, 3);
    if (!platform::is_valid_utf8(len)) return std::unexpected(GdtError::invalid_line("Längenfeld kein UTF-8"));
    // The length only has to be a number; its value is not compared with the line's size here.
    if (!parse_number(len)) return std::unexpected(GdtError::invalid_line("Länge nicht parsierbar: " + quoted(len)));
    std::string_view id = line.substr(3, 4);
    if (!platform::is_valid_utf8(id)) return std::unexpected(GdtError::invalid_line("Feld-ID kein UTF-8"));
    auto field = parse_number(id);
    if (!field || *field > 0xFFFF)
        return std::unexpected(GdtError::invalid_line("Feld-ID nicht parsierbar: " + quoted(id)));
    return Line{static_cast<std::uint16_t>(*field), line.substr(7)};
}

}  // namespace detail
}  // namespace gdt
