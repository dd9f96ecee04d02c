/*
 * Converts field contents between UTF-8 and the supported character sets. Decoding runs through
 * decode_into, which chooses lossy UTF-8 copying, UTF-16 reading after a byte-order mark, or a
 * lookup in a prebuilt table; decode and decode_append only provide the buffer. Encoding goes the
 * other way one code point at a time: next_code_point reads it and encode_char finds its byte, by
 * arithmetic or in a sorted reverse list. Tables and lists are function-local statics, built on
 * first use from the constant arrays below and only read afterwards.
 */
#include "gdt/encoding.hpp"

#include "decode.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace gdt {
namespace {

using detail::copy_ascii;
using detail::HighTable;
using detail::utf8_lossy_into;

// Code page 437, bytes 0x80-0xFF, as Unicode's published mapping gives them.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Characters missing from code page 437, written as the byte of a look-alike.
constexpr std::pair<char32_t, unsigned char> kCp437LookAlikes[] = {
    {0x00D8, 0xED}, {0x00F0, 0xEB}, {0x00F8, 0xED}, {0x0394, 0x7F}, {0x03A0, 0xE3}, {0x03B2, 0xE1},
    {0x03BC, 0xE6}, {0x03D5, 0xED}, {0x20AC, 0xEE}, {0x2202, 0xEB}, {0x2205, 0xED}, {0x2208, 0xEE},
    {0x220F, 0xE3}, {0x2211, 0xE4}, {0x2300, 0xED}, {0x2713, 0xFB},
};

// WHATWG index windows-1252, pointers 0-31 (bytes 0x80-0x9F); the rest is the identity.
constexpr char16_t kWin1252C1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// WHATWG index iso-8859-15: the eight bytes that differ from ISO-8859-1.
constexpr std::pair<unsigned char, char16_t> kIso15Diff[] = {
    {0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
    {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178},
};

constexpr char32_t kReplacement = 0xFFFD;

// Writes the UTF-8 form of `cp` at `w` and returns the position after it.
char* put_utf8(char* w, char32_t cp) {
    // Needs room for up to four bytes at `w` and does not check `cp`, so callers must keep
    // surrogates out. U+20AC takes the three-byte branch and becomes E2 82 AC.
    if (cp < 0x80) {
        *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *w++ = static_cast<char>(0xC0 | (cp >> 6));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (cp >> 12));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (cp >> 18));
        *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return w;
}

// Runs put_utf8 once for each byte 0x80-0xFF, so that decoding a byte is only a copy and an
// advance. An entry holds three bytes, so code_point_of must stay below U+10000. Byte 0xE1 of code
// page 437 is U+00DF, stored as C3 9F with length 2.
template <typename F>
HighTable make_table(F code_point_of) {
    HighTable t;
    for (int b = 0; b < 128; ++b) {
        char buf[4];
        char* end = put_utf8(buf, code_point_of(0x80 + b));
        std::memcpy(t.bytes[b].data(), buf, static_cast<std::size_t>(end - buf));
        t.len[b] = static_cast<unsigned char>(end - buf);
    }
    return t;
}

// Expects the byte-order mark to be cut off already. The output stays within three bytes per input
// byte: a unit of two bytes gives at most three, a surrogate pair of four bytes gives four, and an
// odd last byte gives three.
char* utf16_into(std::string_view bytes, bool little_endian, char* w) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> char32_t {
        return little_endian ? (p[2 * i] | (p[2 * i + 1] << 8)) : ((p[2 * i] << 8) | p[2 * i + 1]);
    };
    for (std::size_t i = 0; i < n; ++i) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            char32_t v = unit(i + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                // With D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra
                // ++i skips the low half, which would otherwise be written again as U+FFFD.
                w = put_utf8(w, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate without its partner is replaced alone; the unit after it is still read on
        // its own in the next round.
        w = put_utf8(w, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    // An odd last byte is half a unit and was not counted in n.
    if (bytes.size() % 2) w = put_utf8(w, kReplacement);
    return w;
}

// Decodes one code point of (possibly malformed) UTF-8 text; malformed input yields U+FFFD.
char32_t next_code_point(const unsigned char*& p, const unsigned char* end) {
    const auto c =
        platform::decode_utf8(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0);
    // Malformed input also has a length of at least one, so the loop in encode moves forward; `p`
    // must be before `end`.
    p += c.length;
    return c.valid ? c.code_point : kReplacement;
}

using Reverse = std::vector<std::pair<char32_t, unsigned char>>;

// Pairs order by code point first and byte second, the order that the binary search in find relies
// on.
Reverse sorted(Reverse r) {
    std::sort(r.begin(), r.end());
    return r;
}

const Reverse& cp437_reverse() {
    static const Reverse r = [] {
        Reverse v;
        for (int b = 0; b < 128; ++b) v.emplace_back(kCp437High[b], static_cast<unsigned char>(0x80 + b));
        // Look-alikes work in this direction only: U+00D8 is written as 0xED, which decodes as
        // U+03C6.
        for (auto e : kCp437LookAlikes) v.push_back(e);
        return sorted(std::move(v));
    }();
    return r;
}

std::optional<unsigned char> find(const Reverse& r, char32_t cp) {
    // Byte 0 is the smallest second member, so the search lands on the first pair of `cp` if there
    // is one.
    auto it = std::lower_bound(r.begin(), r.end(), std::pair<char32_t, unsigned char>{cp, 0});
    if (it != r.end() && it->first == cp) return it->second;
    return std::nullopt;
}

unsigned char encode_char(Charset charset, char32_t cp) {
    constexpr unsigned char kQ = '?';
    switch (charset) {
        case Charset::Cp437:
            if (cp < 0x80) return static_cast<unsigned char>(cp);
            return find(cp437_reverse(), cp).value_or(kQ);
        case Charset::Iso8859_1:
            // Latin-1 bytes equal the first 256 code points.
            return cp < 0x100 ? static_cast<unsigned char>(cp) : kQ;
        case Charset::Windows1252: {
            static const Reverse r = [] {
                Reverse v;
                for (int i = 0; i < 32; ++i) v.emplace_back(kWin1252C1[i], static_cast<unsigned char>(0x80 + i));
                return sorted(std::move(v));
            }();
            // U+0080-U+009F must not pass as identity, because those bytes mostly mean other
            // characters: U+20AC is found as 0x80, while U+0080 itself is not in the list and
            // becomes "?".
            if (cp < 0x80 || (cp >= 0xA0 && cp < 0x100)) return static_cast<unsigned char>(cp);
            return find(r, cp).value_or(kQ);
        }
        case Charset::Iso8859_15: {
            for (auto [byte, c] : kIso15Diff) {
                if (c == cp) return byte;
                // Without this, U+00A4 would pass as byte 0xA4 and read back as U+20AC.
                if (byte == cp) return kQ;  // replaced in this set
            }
            return cp < 0x100 ? static_cast<unsigned char>(cp) : kQ;
        }
        case Charset::Utf8:
            // encode returns UTF-8 text before it gets here.
            break;
    }
    return kQ;
}

}  // namespace

namespace detail {

// The first call builds all four tables, whichever set is asked for; the references stay valid
// afterwards.
const HighTable& table_of(Charset charset) {
    static const HighTable cp437 = make_table([](int b) -> char32_t { return kCp437High[b - 0x80]; });
    static const HighTable latin1 = make_table([](int b) -> char32_t { return static_cast<char32_t>(b); });
    static const HighTable win1252 =
        make_table([](int b) -> char32_t { return b < 0xA0 ? kWin1252C1[b - 0x80] : static_cast<char32_t>(b); });
    static const HighTable iso15 = make_table([](int b) -> char32_t {
        for (auto [byte, cp] : kIso15Diff)
            if (byte == b) return cp;
        return static_cast<char32_t>(b);
    });
    switch (charset) {
        case Charset::Cp437:
            return cp437;
        case Charset::Windows1252:
            return win1252;
        case Charset::Iso8859_15:
            return iso15;
        default:
            return latin1;
    }
}

}  // namespace detail

std::string_view settings_string(Charset charset) {
    switch (charset) {
        case Charset::Cp437:
            return "cp437";
        case Charset::Iso8859_1:
            return "iso8859-1";
        case Charset::Iso8859_15:
            return "iso8859-15";
        case Charset::Windows1252:
            return "windows-1252";
        case Charset::Utf8:
            return "utf8";
    }
    // Reached only by a value outside the enumeration.
    return "cp437";
}

std::optional<Charset> charset_from_settings(std::string_view text) {
    // Searching through settings_string keeps both directions in step; a new set must also be in
    // kAllCharsets to be found.
    for (Charset c : kAllCharsets)
        if (settings_string(c) == text) return c;
    return std::nullopt;
}

char* decode_into(Charset charset, std::string_view content, char* out) {
    switch (charset) {
        case Charset::Utf8:
            return utf8_lossy_into(content, out);
        case Charset::Iso8859_15:
        case Charset::Windows1252:
            // For these two sets a byte-order mark outranks the configured set and is dropped from
            // the text. Code page 437 and ISO-8859-1 decode the same bytes as ordinary characters,
            // and the UTF-8 branch above keeps a mark as U+FEFF.
            if (content.size() >= 3 && content.starts_with("\xEF\xBB\xBF"))
                return utf8_lossy_into(content.substr(3), out);
            if (content.size() >= 2 && content.starts_with("\xFF\xFE")) return utf16_into(content.substr(2), true, out);
            if (content.size() >= 2 && content.starts_with("\xFE\xFF"))
                return utf16_into(content.substr(2), false, out);
            break;
        default:
            break;
    }
    return detail::decode_single_byte(detail::table_of(charset), content, out);
}

void decode_append(Charset charset, std::string_view content, std::string& out) {
    const std::size_t old = out.size();
    // Reserves the worst case, then cuts to what was written. The callback must return the whole
    // length counted from `buf`, including the `old` bytes already there. `content` must not point
    // into `out`, whose buffer may move here.
    out.resize_and_overwrite(old + kMaxDecodedPerByte * content.size(), [&](char* buf, std::size_t) {
        return static_cast<std::size_t>(decode_into(charset, content, buf + old) - buf);
    });
}

std::string decode(Charset charset, std::string_view content) {
    std::string out;
    decode_append(charset, content, out);
    return out;
}

std::string encode(Charset charset, std::string_view text) {
    // UTF-8 text is copied unchecked, so malformed bytes stay as they are; for the other sets they
    // become U+FFFD and then "?".
    if (charset == Charset::Utf8) return std::string(text);
    std::string out;
    // Each code point takes at least one byte of text and gives exactly one byte, so this is
    // enough.
    out.reserve(text.size());
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    auto end = p + text.size();
    while (p < end) out.push_back(static_cast<char>(encode_char(charset, next_code_point(p, end))));
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // The worst case is a lone malformed byte, which grows to the three bytes of U+FFFD.
    out.resize_and_overwrite(kMaxDecodedPerByte * bytes.size(), [&](char* buf, std::size_t) {
        return static_cast<std::size_t>(utf8_lossy_into(bytes, buf) - buf);
    });
    return out;
}

}  // namespace gdt
