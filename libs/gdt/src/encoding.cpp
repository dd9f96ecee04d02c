#include "gdt/encoding.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace gdt {
namespace {

// Code page 437, bytes 0x80-0xFF, as Unicode's published mapping gives them.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0,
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

void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {
        char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else {
        char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    }
}

// The UTF-8 form of every byte 0x80-0xFF of one single-byte set, ready to append.
struct HighTable {
    std::array<std::array<char, 4>, 128> bytes{};
    std::array<unsigned char, 128> len{};
};

template <typename F>
HighTable make_table(F code_point_of) {
    HighTable t;
    for (int b = 0; b < 128; ++b) {
        std::string s;
        put_utf8(s, code_point_of(0x80 + b));
        std::memcpy(t.bytes[b].data(), s.data(), s.size());
        t.len[b] = static_cast<unsigned char>(s.size());
    }
    return t;
}

const HighTable& table_of(Charset charset) {
    static const HighTable cp437 = make_table([](int b) -> char32_t { return kCp437High[b - 0x80]; });
    static const HighTable latin1 = make_table([](int b) -> char32_t { return static_cast<char32_t>(b); });
    static const HighTable win1252 = make_table(
        [](int b) -> char32_t { return b < 0xA0 ? kWin1252C1[b - 0x80] : static_cast<char32_t>(b); });
    static const HighTable iso15 = make_table([](int b) -> char32_t {
        for (auto [byte, cp] : kIso15Diff)
            if (byte == b) return cp;
        return static_cast<char32_t>(b);
    });
    switch (charset) {
        case Charset::Cp437: return cp437;
        case Charset::Windows1252: return win1252;
        case Charset::Iso8859_15: return iso15;
        default: return latin1;
    }
}

// Length of the run of ASCII bytes at the start of [p, end).
std::size_t ascii_run(const unsigned char* p, const unsigned char* end) {
    const unsigned char* q = p;
    while (end - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        if (w & 0x8080808080808080ull) break;
        q += 8;
    }
    while (q < end && *q < 0x80) ++q;
    return static_cast<std::size_t>(q - p);
}

void decode_single_byte(const HighTable& t, std::string_view content, std::string& out) {
    auto p = reinterpret_cast<const unsigned char*>(content.data());
    auto end = p + content.size();
    while (p < end) {
        std::size_t n = ascii_run(p, end);
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
        if (p == end) break;
        unsigned b = *p++ - 0x80;
        out.append(t.bytes[b].data(), t.len[b]);
    }
}

// Length of the valid UTF-8 sequence at [p, end), or 0 with `bad` set to the length of the maximal
// malformed subpart (at least 1) that becomes one U+FFFD.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& bad) {
    unsigned b = p[0];
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else {
        bad = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (p + i >= end) break;
        unsigned c = p[i];
        if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    }
    if (i == need + 1) return need + 1;
    bad = i;
    return 0;
}

void utf8_lossy_append(std::string_view bytes, std::string& out) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto end = p + bytes.size();
    while (p < end) {
        std::size_t n = ascii_run(p, end);
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
        if (p == end) break;
        std::size_t bad = 0;
        std::size_t len = utf8_sequence(p, end, bad);
        if (len) {
            out.append(reinterpret_cast<const char*>(p), len);
            p += len;
        } else {
            put_utf8(out, kReplacement);
            p += bad;
        }
    }
}

void utf16_append(std::string_view bytes, bool little_endian, std::string& out) {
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
                put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        put_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    if (bytes.size() % 2) put_utf8(out, kReplacement);
}

// Decodes one code point of (possibly malformed) UTF-8 text; malformed input yields U+FFFD.
char32_t next_code_point(const unsigned char*& p, const unsigned char* end) {
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(p, end, bad);
    if (!len) {
        p += bad;
        return kReplacement;
    }
    char32_t cp;
    switch (len) {
        case 1: cp = p[0]; break;
        case 2: cp = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F); break;
        case 3: cp = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
        default: cp = ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    }
    p += len;
    return cp;
}

using Reverse = std::vector<std::pair<char32_t, unsigned char>>;

Reverse sorted(Reverse r) {
    std::sort(r.begin(), r.end());
    return r;
}

const Reverse& cp437_reverse() {
    static const Reverse r = [] {
        Reverse v;
        for (int b = 0; b < 128; ++b) v.emplace_back(kCp437High[b], static_cast<unsigned char>(0x80 + b));
        for (auto e : kCp437LookAlikes) v.push_back(e);
        return sorted(std::move(v));
    }();
    return r;
}

std::optional<unsigned char> find(const Reverse& r, char32_t cp) {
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
            return cp < 0x100 ? static_cast<unsigned char>(cp) : kQ;
        case Charset::Windows1252: {
            static const Reverse r = [] {
                Reverse v;
                for (int i = 0; i < 32; ++i) v.emplace_back(kWin1252C1[i], static_cast<unsigned char>(0x80 + i));
                return sorted(std::move(v));
            }();
            if (cp < 0x80 || (cp >= 0xA0 && cp < 0x100)) return static_cast<unsigned char>(cp);
            return find(r, cp).value_or(kQ);
        }
        case Charset::Iso8859_15: {
            for (auto [byte, c] : kIso15Diff) {
                if (c == cp) return byte;
                if (byte == cp) return kQ;  // replaced in this set
            }
            return cp < 0x100 ? static_cast<unsigned char>(cp) : kQ;
        }
        case Charset::Utf8: break;
    }
    return kQ;
}

}  // namespace

std::string_view settings_string(Charset charset) {
    switch (charset) {
        case Charset::Cp437: return "cp437";
        case Charset::Iso8859_1: return "iso8859-1";
        case Charset::Iso8859_15: return "iso8859-15";
        case Charset::Windows1252: return "windows-1252";
        case Charset::Utf8: return "utf8";
    }
    return "cp437";
}

std::optional<Charset> charset_from_settings(std::string_view text) {
    for (Charset c : kAllCharsets)
        if (settings_string(c) == text) return c;
    return std::nullopt;
}

void decode_append(Charset charset, std::string_view content, std::string& out) {
    switch (charset) {
        case Charset::Utf8:
            utf8_lossy_append(content, out);
            return;
        case Charset::Iso8859_15:
        case Charset::Windows1252:
            if (content.size() >= 3 && content.starts_with("\xEF\xBB\xBF")) {
                utf8_lossy_append(content.substr(3), out);
                return;
            }
            if (content.size() >= 2 && content.starts_with("\xFF\xFE")) {
                utf16_append(content.substr(2), true, out);
                return;
            }
            if (content.size() >= 2 && content.starts_with("\xFE\xFF")) {
                utf16_append(content.substr(2), false, out);
                return;
            }
            break;
        default:
            break;
    }
    decode_single_byte(table_of(charset), content, out);
}

std::string decode(Charset charset, std::string_view content) {
    std::string out;
    out.reserve(content.size());
    decode_append(charset, content, out);
    return out;
}

std::string encode(Charset charset, std::string_view text) {
    if (charset == Charset::Utf8) return std::string(text);
    std::string out;
    out.reserve(text.size());
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    auto end = p + text.size();
    while (p < end) out.push_back(static_cast<char>(encode_char(charset, next_code_point(p, end))));
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    utf8_lossy_append(bytes, out);
    return out;
}

}  // namespace gdt
