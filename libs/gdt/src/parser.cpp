#include "gdt/parser.hpp"

#include <cstring>

namespace gdt {

std::expected<GdtMessage, GdtError> parse(std::string_view content, Charset charset) {
    GdtMessage msg;
    msg.fields.reserve(content.size() / 24 + 1);
    const char* base = content.data();
    std::size_t pos = 0, size = content.size();
    while (size - pos >= 2) {
        // The next CR immediately followed by LF; lone CRs and LFs belong to the content.
        std::size_t cr = pos;
        const char* hit = nullptr;
        while (cr < size) {
            hit = static_cast<const char*>(std::memchr(base + cr, '\r', size - cr));
            if (!hit) break;
            cr = static_cast<std::size_t>(hit - base);
            if (cr + 1 < size && base[cr + 1] == '\n') break;
            ++cr;
            hit = nullptr;
        }
        std::string_view segment;
        if (hit) {
            segment = content.substr(pos, cr + 2 - pos);
            std::size_t before = cr - pos;
            pos = cr + 2;
            if (before < 7) continue;  // an empty line or a stub
        } else {
            if (size - pos < 9) break;
            segment = content.substr(pos);
            pos = size;
        }
        auto line = decode_line(segment);
        if (!line) continue;
        auto& f = msg.fields.emplace_back(line->field, std::string{});
        decode_append(charset, line->content, f.second);
    }
    auto satzart = msg.first(8000);
    std::optional<std::uint64_t> number = satzart ? parse_number(*satzart) : std::nullopt;
    if (!number || *number > 0xFFFF) return std::unexpected(GdtError::missing_field("8000 (Satzart)"));
    msg.satzart = static_cast<std::uint16_t>(*number);
    return msg;
}

}  // namespace gdt
