#include "gdt/parser.hpp"

#include <cstring>

#include "decode.hpp"

namespace gdt {
namespace {

// The common case of a line whose seven leading bytes are digits, read without the full checks.
// `p` has at least nine readable bytes.
inline bool digits7(const char* p, std::uint32_t& field) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr std::uint64_t kSeven = 0x00FFFFFFFFFFFFFFull;  // little-endian: the first seven bytes
    // A byte is a digit when its high nibble is 3 and adding 6 keeps it there.
    if ((w & 0xF0F0F0F0F0F0F0F0ull & kSeven) != (0x3030303030303030ull & kSeven)) return false;
    if (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull & kSeven) != (0x3030303030303030ull & kSeven))
        return false;
    field = static_cast<std::uint32_t>((p[3] - '0') * 1000 + (p[4] - '0') * 100 + (p[5] - '0') * 10 + (p[6] - '0'));
    return true;
}

// The next CR at or after `from`, or `size`; eight bytes at a time.
inline std::size_t find_cr(const char* base, std::size_t from, std::size_t size) {
    while (from + 8 <= size) {
        std::uint64_t w;
        std::memcpy(&w, base + from, 8);
        const std::uint64_t x = w ^ 0x0D0D0D0D0D0D0D0Dull;
        const std::uint64_t zero = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
        if (zero) return from + static_cast<std::size_t>(__builtin_ctzll(zero)) / 8;  // the lowest hit is exact
        from += 8;
    }
    while (from < size && base[from] != '\r') ++from;
    return from;
}

// The next CR immediately followed by LF at or after `from`, or `size`; lone CRs and LFs are content.
inline std::size_t find_crlf(const char* base, std::size_t from, std::size_t size) {
    for (;;) {
        std::size_t cr = find_cr(base, from, size);
        if (cr >= size) return size;
        if (cr + 1 < size && base[cr + 1] == '\n') return cr;
        from = cr + 1;
    }
}

}  // namespace

std::expected<GdtMessage, GdtError> parse(std::string_view content, Charset charset) {
    GdtMessage msg;
    msg.entries_.reserve(content.size() / 16 + 1);
    // Single-byte sets skip the per-field dispatch unless the field may start with a byte-order mark.
    const detail::HighTable* table = charset == Charset::Utf8 ? nullptr : &detail::table_of(charset);
    const bool marks = charset == Charset::Iso8859_15 || charset == Charset::Windows1252;

    const char* base = content.data();
    const std::size_t size = content.size();
    // The output has room for three bytes per input byte, so word-wise copies may run into the next line.
    const auto readable = reinterpret_cast<const unsigned char*>(base + size);
    msg.text_.resize_and_overwrite(kMaxDecodedPerByte * size, [&](char* buf, std::size_t) {
        char* w = buf;
        std::size_t pos = 0;
        while (size - pos >= 2) {
            std::size_t cr = find_crlf(base, pos, size);
            std::string_view segment;
            if (cr < size) {
                segment = content.substr(pos, cr + 2 - pos);
                std::size_t before = cr - pos;
                pos = cr + 2;
                if (before < 7) continue;  // an empty line or a stub
            } else {
                if (size - pos < 9) break;
                segment = content.substr(pos);
                pos = size;
            }
            std::uint32_t id;
            std::string_view value;
            if (segment.size() >= 9 && digits7(segment.data(), id)) {
                value = segment.substr(7);
                if (value.ends_with("\r\n")) value.remove_suffix(2);
            } else {
                auto line = decode_line(segment);
                if (!line) continue;
                id = line->field;
                value = line->content;
            }
            char* start = w;
            const auto first = value.empty() ? 0 : static_cast<unsigned char>(value.front());
            if (table && !(marks && (first == 0xEF || first == 0xFF || first == 0xFE)))
                w = detail::decode_single_byte(*table, value, w, readable);
            else if (!table)
                w = detail::utf8_lossy_into(value, w, readable);
            else
                w = decode_into(charset, value, w);
            msg.entries_.push_back({static_cast<std::uint16_t>(id), static_cast<std::size_t>(start - buf),
                                    static_cast<std::size_t>(w - start)});
        }
        return static_cast<std::size_t>(w - buf);
    });

    auto satzart = msg.first(8000);
    std::optional<std::uint64_t> number = satzart ? parse_number(*satzart) : std::nullopt;
    if (!number || *number > 0xFFFF) return std::unexpected(GdtError::missing_field("8000 (Satzart)"));
    msg.satzart = static_cast<std::uint16_t>(*number);
    return msg;
}

}  // namespace gdt
