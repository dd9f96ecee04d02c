#include "gdt/parser.hpp"

#include <cstring>

#include "decode.hpp"
#include "line_detail.hpp"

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

// The next CR or LF at or after `from`, or `size`; eight bytes at a time. A word is tested for bytes below 0x0E,
// whose lowest hit is exact; a tab or another rare control byte among them is stepped over.
inline std::size_t find_line_end(const char* base, std::size_t from, std::size_t size) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    while (from + 8 <= size) {
        std::uint64_t w;
        std::memcpy(&w, base + from, 8);
        const std::uint64_t low = (w - kOnes * 0x0E) & ~w & kHigh;
        if (!low) {
            from += 8;
            continue;
        }
        from += static_cast<std::size_t>(__builtin_ctzll(low)) / 8;  // little-endian
        if (base[from] == '\r' || base[from] == '\n') return from;
        ++from;
    }
    while (from < size && base[from] != '\r' && base[from] != '\n') ++from;
    return from;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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
        std::size_t pos = content.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
        std::size_t line = 0;
        while (pos < size) {
            // Devices end their lines with CR LF, LF or CR; none of them is ever content.
            const std::size_t end = find_line_end(base, pos, size);
            const std::string_view segment(base + pos, end - pos);
            ++line;
            const bool last = end == size;
            if (!last) {
                pos = end + 1;
                if (base[end] == '\r' && pos < size && base[pos] == '\n') ++pos;
            } else {
                pos = size;
            }
            if (segment.size() < 7) continue;  // an empty line, a stub or a short remainder
            std::uint32_t id;
            std::string_view value;
            // The word of eight bytes lies inside the file: a line end follows, or the last line is long enough.
            if ((!last || segment.size() >= 8) && digits7(segment.data(), id)) {
                value = segment.substr(7);
            } else {
                auto read = detail::decode_bare_line(segment);
                if (!read) continue;
                id = read->field;
                value = read->content;
            }
            if (id == 8000 && ++msg.records_ == 2) msg.second_record_line_ = line;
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

std::size_t cut_line(std::string_view content) {
    const std::size_t last_end = content.find_last_of("\r\n");
    const std::size_t from = last_end == std::string_view::npos
                                 ? (content.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0)
                                 : last_end + 1;
    const std::string_view rest = content.substr(from);
    if (rest.empty()) return 0;
    // Every line announces at least nine bytes: a remainder of one or two digits is the start of one.
    const std::string_view digits = rest.substr(0, 3);
    bool cut;
    if (digits.size() < 3) {
        cut = digits.find_first_not_of("0123456789") == std::string_view::npos;
    } else {
        const auto announced = parse_number(digits);
        // A finished last line without its line end is two bytes short of what its digits count.
        cut = announced && *announced > rest.size() + 2;
    }
    if (!cut) return 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < from; ++i)
        if (content[i] == '\n' || (content[i] == '\r' && (i + 1 >= from || content[i + 1] != '\n'))) ++line;
    return line;
}

}  // namespace gdt
