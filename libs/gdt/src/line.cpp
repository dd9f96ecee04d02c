#include "gdt/line.hpp"

#include <cstdio>

#include "line_detail.hpp"

namespace gdt {
namespace {

bool valid_utf8(std::string_view s) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    auto end = p + s.size();
    while (p < end) {
        unsigned b = *p;
        std::size_t need;
        unsigned lo = 0x80, hi = 0xBF;
        if (b < 0x80) { ++p; continue; }
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF) need = 2;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else return false;
        if (static_cast<std::size_t>(end - p) <= need) return false;
        for (std::size_t i = 1; i <= need; ++i) {
            unsigned c = p[i];
            if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
        }
        p += need + 1;
    }
    return true;
}

// The text between double quotes, quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += '"';
    return out;
}

void put_padded(std::string& out, unsigned value, int width) {
    char buf[8];
    int n = std::snprintf(buf, sizeof buf, "%0*u", width, value);
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string GdtError::message() const {
    switch (kind) {
        case InvalidLine: return "Ungültige GDT-Zeile: " + detail;
        case MissingField: return "Pflichtfeld fehlt: " + detail;
        case ValueTooLong:
            return "Feldwert zu lang: max. 990 Bytes, gefunden " + std::to_string(length) + " Bytes";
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
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::expected<void, GdtError> append_line(std::string& out, std::uint16_t field, std::string_view content) {
    if (content.size() > kMaxContent) return std::unexpected(GdtError::value_too_long(content.size()));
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
    if (line.size() < 9) return std::unexpected(GdtError::invalid_line("Zeile zu kurz (< 9 Bytes)"));
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    else if (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    return detail::decode_bare_line(line);
}

namespace detail {

std::expected<Line, GdtError> decode_bare_line(std::string_view line) {
    std::string_view len = line.substr(0, 3);
    if (!valid_utf8(len)) return std::unexpected(GdtError::invalid_line("Längenfeld kein UTF-8"));
    if (!parse_number(len)) return std::unexpected(GdtError::invalid_line("Länge nicht parsierbar: " + quoted(len)));
    std::string_view id = line.substr(3, 4);
    if (!valid_utf8(id)) return std::unexpected(GdtError::invalid_line("Feld-ID kein UTF-8"));
    auto field = parse_number(id);
    if (!field || *field > 0xFFFF)
        return std::unexpected(GdtError::invalid_line("Feld-ID nicht parsierbar: " + quoted(id)));
    return Line{static_cast<std::uint16_t>(*field), line.substr(7)};
}

}  // namespace detail
}  // namespace gdt
