#include "gdt/parser.hpp"

#include <array>
#include <cstring>
#include <string>

#include "decode.hpp"
#include "line_detail.hpp"
#include "platform/utf8.hpp"

namespace gdt {
namespace {

// The common case of a line whose seven leading bytes are digits, read without the full checks.
// `p` has at least nine readable bytes.
inline bool digits7(const char* p, std::uint32_t& field, std::uint32_t& length_digits) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    length_digits = static_cast<std::uint32_t>(w & 0xFFFFFF);
    constexpr std::uint64_t kSeven = 0x00FFFFFFFFFFFFFFull;  // little-endian: the first seven bytes
    // A byte is a digit when its high nibble is 3 and adding 6 keeps it there.
    if ((w & 0xF0F0F0F0F0F0F0F0ull & kSeven) != (0x3030303030303030ull & kSeven)) return false;
    if (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull & kSeven) != (0x3030303030303030ull & kSeven))
        return false;
    // The field's four digits from the word: pairs of digits first, then the pairs.
    std::uint64_t v = (w >> 24) & 0x0F0F0F0Full;
    v = (v * 10 + (v >> 8)) & 0x00FF00FFull;
    field = static_cast<std::uint32_t>((v * 100 + (v >> 16)) & 0xFFFFull);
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

// The three length digits of every line length as its line holds them (as a little-endian word), so that the
// common line's length is checked with one comparison.
constexpr std::array<std::uint32_t, 1000> kLengthDigits = [] {
    std::array<std::uint32_t, 1000> t{};
    for (std::uint32_t n = 0; n < 1000; ++n)
        t[n] = ('0' + n / 100) | (('0' + n / 10 % 10) << 8) | (('0' + n % 10) << 16);
    return t;
}();

// Whether `declared` counts a line of `bytes` bytes (its line end cut off, `ending` bytes long): GDT counts the
// line end as CR LF; a writer of a shorter line end may count that one, some writers count none, a last line may
// have none.
inline bool length_fits(std::size_t declared, std::size_t bytes, std::size_t ending) {
    if (declared == bytes + 2 || declared == bytes) return true;
    return ending < 2 && declared == bytes + 1;
}

// Length digits as a careful reader takes them: blanks around the digits are padding ("%3d").
std::optional<std::uint64_t> padded_number(std::string_view digits) {
    digits = trim_blanks(digits);
    return digits.empty() || digits.front() == '+' ? std::nullopt : parse_number(digits);
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

struct Placed {
    std::uint16_t id;
    std::string_view content;
};

// A line that the common reading does not fit: read only where its own length proves the reading.
std::expected<Placed, std::string> place_line(std::string_view seg, std::size_t ending, Charset charset) {
    const auto declared = padded_number(seg.substr(0, 3));
    const auto id = parse_number(seg.substr(3, 4));
    if (declared && id && *id <= 0xFFFF) {
        const std::string_view content = seg.substr(7);
        if (length_fits(*declared, seg.size(), ending)) return Placed{static_cast<std::uint16_t>(*id), content};
        // A writer that counts characters, not bytes.
        if (charset == Charset::Utf8 && length_fits(*declared, 7 + code_points(content), ending))
            return Placed{static_cast<std::uint16_t>(*id), content};
    }
    // A line of more than 999 bytes written with four length digits.
    if (seg.size() >= 8) {
        const auto declared4 = padded_number(seg.substr(0, 4));
        const auto id4 = parse_number(seg.substr(4, 4));
        if (declared4 && *declared4 > 999 && id4 && *id4 <= 0xFFFF && length_fits(*declared4, seg.size(), ending))
            return Placed{static_cast<std::uint16_t>(*id4), seg.substr(8)};
    }
    if (!declared) return std::unexpected(std::string("Längenangabe ist keine Zahl"));
    if (!id || *id > 0xFFFF) return std::unexpected(std::string("Feldkennung ist keine Zahl"));
    return std::unexpected("Längenangabe " + std::to_string(*declared) + " passt nicht zur Zeile mit " +
                           std::to_string(seg.size() + 2) + " Bytes");
}

// Whether a value may open with a byte-order mark of UTF-8 or UTF-16, which the sets with marks decode apart.
inline bool may_start_with_mark(std::string_view value) {
    if (value.empty()) return false;
    const auto first = static_cast<unsigned char>(value.front());
    return first == 0xEF || first == 0xFF || first == 0xFE;
}

// The file without what DOS writers put after its last line, also one without a line end: the end-of-file mark
// and NUL bytes up to a block's end.
std::string_view without_padding(std::string_view content) {
    const std::size_t last = content.find_last_not_of(std::string_view("\0\x1a", 2));
    return content.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

// Padding a writer leaves at a line or at the end of its file: blanks, NUL and the DOS end-of-file mark.
bool only_padding(std::string_view seg) { return seg.find_first_not_of(std::string_view(" \t\0\x1a", 4)) == seg.npos; }

// The set that a value of field 9206 names: 1 the 7-bit code, 2 code page 437, 3 ISO-8859-1 (ANSI).
enum class Declared { SevenBit, Cp437, Ansi, Unknown };

Declared declared_set(std::string_view value) {
    const auto n = parse_number(trim_blanks(value));
    if (n == 1u) return Declared::SevenBit;
    if (n == 2u) return Declared::Cp437;
    if (n == 3u) return Declared::Ansi;
    return Declared::Unknown;
}

std::string_view set_name(Charset cs) {
    switch (cs) {
        case Charset::Cp437:
            return "IBM-Codepage 437";
        case Charset::Iso8859_1:
            return "ISO-8859-1";
        case Charset::Iso8859_15:
            return "ISO-8859-15";
        case Charset::Windows1252:
            return "Windows-1252";
        case Charset::Utf8:
            return "UTF-8";
    }
    return "";
}

// The line of the first byte that the set named in 9206 and the device's set read differently; 0 when none.
std::size_t first_differing_line(std::string_view content, Declared declared, Charset device) {
    if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
    // "3" is what this system itself writes for every set but code page 437; a UTF-8 device's bytes prove
    // their reading where they are valid UTF-8.
    const bool utf8_proven = declared == Declared::Ansi && device == Charset::Utf8 && platform::is_valid_utf8(content);
    std::size_t line = 1;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const auto c = static_cast<unsigned char>(content[i]);
        if (c == '\n' || (c == '\r' && (i + 1 >= content.size() || content[i + 1] != '\n'))) ++line;
        bool differs;
        if (declared == Declared::SevenBit)
            differs = c >= 0x80 || std::string_view("@[\\]{|}~").find(static_cast<char>(c)) != std::string_view::npos;
        else
            differs = c >= 0x80 && !utf8_proven;
        if (differs) return line;
    }
    return 0;
}

// The set named in 9206 must read the file as the device's setting does.
std::optional<GdtError> charset_fault(std::string_view content, std::string_view value, Charset device) {
    if (trim_blanks(value).empty()) return std::nullopt;  // an empty field names no set: the device's reads
    const Declared declared = declared_set(value);
    if (declared == Declared::Cp437 && device == Charset::Cp437) return std::nullopt;
    if (declared == Declared::Ansi && device != Charset::Cp437 && device != Charset::Utf8) return std::nullopt;
    const std::size_t line = first_differing_line(content, declared, device);
    if (!line) return std::nullopt;
    std::string named;
    switch (declared) {
        case Declared::SevenBit:
            named = "den 7-Bit-Zeichensatz (1)";
            break;
        case Declared::Cp437:
            named = "IBM-Codepage 437 (2)";
            break;
        case Declared::Ansi:
            named = "ISO-8859-1 (3)";
            break;
        case Declared::Unknown:
            return GdtError::unreadable(line, "Feld 9206 nennt einen unbekannten Zeichensatz, das Gerät ist auf " +
                                                  std::string(set_name(device)) +
                                                  " eingestellt; die Zeile liest sich nicht eindeutig");
    }
    return GdtError::unreadable(line, "Feld 9206 nennt " + named + ", das Gerät ist auf " +
                                          std::string(set_name(device)) +
                                          " eingestellt, und die Zeile liest sich in beiden verschieden");
}

// A file that opens with the mark of UTF-8 and reads as UTF-8 was written in it: read in the device's single-byte
// set, its letters and units become other signs ("µmol/l" in code page 437 reads "┬╡mol/l"). Bytes that are no
// UTF-8 after the mark are the device's own set behind a stray mark.
std::optional<GdtError> mark_fault(std::string_view content, Charset device) {
    if (!platform::is_valid_utf8(content)) return std::nullopt;
    const std::size_t line = first_differing_line(content, Declared::Unknown, device);
    if (!line) return std::nullopt;
    return GdtError::unreadable(line, "die Datei beginnt mit der Kennung für UTF-8, das Gerät ist auf " +
                                          std::string(set_name(device)) +
                                          " eingestellt, und die Zeile liest sich in beiden verschieden");
}

}  // namespace

std::expected<GdtMessage, GdtError> parse(std::string_view content, Charset charset) {
    GdtMessage msg;
    msg.charset_ = charset;
    // Room for the fields of a file whose lines end in CR LF (a line takes at least nine bytes), written without a
    // call per field; a file of shorter lines grows it.
    msg.entries_.resize(content.size() / 9 + 2);
    GdtMessage::Entry* entry = msg.entries_.data();
    GdtMessage::Entry* room_end = entry + msg.entries_.size();
    // Single-byte sets skip the per-field dispatch unless the field may start with a byte-order mark.
    const detail::HighTable* table = charset == Charset::Utf8 ? nullptr : &detail::table_of(charset);
    const bool marks = charset == Charset::Iso8859_15 || charset == Charset::Windows1252;

    const char* base = content.data();
    const std::size_t size = without_padding(content).size();
    std::size_t declared_set_at = SIZE_MAX;  // the entry of the first 9206
    // The output has room for three bytes per input byte, so word-wise copies may run into the next line.
    const auto readable = reinterpret_cast<const unsigned char*>(base + size);
    msg.text_.resize_and_overwrite(kMaxDecodedPerByte * size, [&](char* buf, std::size_t) {
        char* w = buf;
        std::size_t pos = content.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
        std::size_t line = 0;
        auto fault = [&](std::string why) {
            if (!msg.fault_) msg.fault_ = GdtError::unreadable(line, std::move(why));
        };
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
            if (segment.size() < 7) {  // an empty line, padding, or a stub that no line can be
                if (!only_padding(segment)) fault("zu kurz für eine GDT-Zeile");
                continue;
            }
            std::uint32_t id, digits;
            std::string_view value;
            // The word of eight bytes lies inside the file: a line end follows, or the last line is long enough.
            // The common line counts its bytes with CR LF.
            if ((!last || segment.size() >= 8) && digits7(segment.data(), id, digits) && segment.size() <= 997 &&
                digits == kLengthDigits[segment.size() + 2]) {
                value = std::string_view(segment.data() + 7, segment.size() - 7);  // no bounds check: seven fit
            } else {
                auto placed = place_line(segment, last ? 0 : pos - end, charset);
                if (!placed) {
                    if (!only_padding(segment)) fault(std::move(placed.error()));
                    continue;
                }
                id = placed->id;
                value = placed->content;
            }
            if (id == 8000 && ++msg.records_ == 2) msg.second_record_line_ = line;
            if (id == 9206 && declared_set_at == SIZE_MAX)
                declared_set_at = static_cast<std::size_t>(entry - msg.entries_.data());
            char* start = w;
            if (table && !(marks && may_start_with_mark(value)))
                w = detail::decode_single_byte(*table, value, w, readable);
            else if (!table)
                w = detail::utf8_lossy_into(value, w, readable);
            else
                w = decode_into(charset, value, w);
            if (entry == room_end) [[unlikely]] {
                const std::size_t used = msg.entries_.size();
                msg.entries_.resize(used * 2);
                entry = msg.entries_.data() + used;
                room_end = msg.entries_.data() + msg.entries_.size();
            }
            entry->id = static_cast<std::uint16_t>(id);
            entry->line = static_cast<std::uint32_t>(line);
            entry->offset = static_cast<std::size_t>(start - buf);
            entry->size = static_cast<std::size_t>(w - start);
            ++entry;
        }
        return static_cast<std::size_t>(w - buf);
    });
    msg.entries_.resize(static_cast<std::size_t>(entry - msg.entries_.data()));

    // A writer's empty record at the end ("8000" and at most its length) holds nothing to read.
    auto& entries = msg.entries_;
    while (msg.records_ > 1) {
        std::size_t k = entries.size();
        while (k > 0 && entries[k - 1].id == 8100) --k;
        if (k == 0 || entries[k - 1].id != 8000) break;
        entries.resize(k - 1);
        if (--msg.records_ == 1) msg.second_record_line_ = 0;
    }

    auto satzart = msg.first(8000);
    // A blank after the number is padding.
    std::optional<std::uint64_t> number;
    if (satzart) {
        std::string_view type = *satzart;
        while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
        number = parse_number(type);
    }
    if (!number || *number > 0xFFFF) return std::unexpected(GdtError::missing_field("8000 (Satzart)"));
    msg.satzart = static_cast<std::uint16_t>(*number);
    if (!msg.fault_ && declared_set_at < entries.size())
        msg.fault_ = charset_fault(content, msg.value(entries[declared_set_at]), charset);
    if (!msg.fault_ && charset != Charset::Utf8 && content.starts_with(kByteOrderMark))
        msg.fault_ = mark_fault(content, charset);
    return msg;
}

std::optional<CutLine> cut_last_line(std::string_view content) {
    content = without_padding(content);
    const std::size_t last_end = content.find_last_of("\r\n");
    const std::size_t from = last_end == std::string_view::npos
                                 ? (content.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0)
                                 : last_end + 1;
    const std::string_view rest = content.substr(from);
    if (rest.empty()) return std::nullopt;
    // Every line announces at least nine bytes: a remainder of one or two digits is the start of one.
    const std::string_view digits = rest.substr(0, 3);
    std::size_t announced = 0;
    if (digits.size() < 3) {
        if (digits.find_first_not_of("0123456789 ") != std::string_view::npos || trim_blanks(digits).empty())
            return std::nullopt;
        announced = 9;
    } else {
        const auto three = padded_number(digits);
        // A finished last line without its line end is two bytes short of what its digits count.
        if (three && *three <= rest.size() + 2 && *three >= rest.size()) return std::nullopt;
        if (three && *three > rest.size() + 2) announced = static_cast<std::size_t>(*three);
        // Four length digits: a line of more than 999 bytes.
        const auto four = rest.size() >= 4 ? padded_number(rest.substr(0, 4)) : std::nullopt;
        if (four && *four > 999) {
            if (*four <= rest.size() + 2 && *four >= rest.size()) return std::nullopt;
            if (*four > rest.size() + 2) announced = static_cast<std::size_t>(*four);
        }
        if (!announced) return std::nullopt;
    }
    std::size_t line = 1;
    for (std::size_t i = 0; i < from; ++i)
        if (content[i] == '\n' || (content[i] == '\r' && (i + 1 >= from || content[i + 1] != '\n'))) ++line;
    return CutLine{line, announced, rest.size()};
}

std::size_t cut_line(std::string_view content) {
    const auto cut = cut_last_line(content);
    return cut ? cut->line : 0;
}

std::string CutLine::reason() const {
    return "Zeile " + std::to_string(line) + ": Längenangabe " + std::to_string(announced) +
           " passt nicht zur Zeile mit " + std::to_string(present) +
           " Bytes; die Datei endet, bevor die Zeile fertig ist";
}

}  // namespace gdt
