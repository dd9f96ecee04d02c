// Internal: the single-byte decoding core shared by the encoding module and the parser's hot loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "gdt/encoding.hpp"
#include "platform/utf8.hpp"

namespace gdt::detail {

// The UTF-8 form (at most three bytes) of every byte 0x80-0xFF of one single-byte set.
struct HighTable {
    std::array<std::array<char, 3>, 128> bytes{};
    std::array<unsigned char, 128> len{};
};

// The table of a single-byte set (Latin-1 for UTF-8, which never uses it).
const HighTable& table_of(Charset charset);

// Copies the run of ASCII bytes at the start of [p, end) to `w`; advances both. Bytes up to `readable` may be
// read (and up to eight bytes written at `w`) beyond `end`, which lets short fields go in one word.
inline void copy_ascii(const unsigned char*& p, const unsigned char* end, char*& w, const unsigned char* readable) {
    while (p < end && readable - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        std::memcpy(w, &word, 8);
        const std::uint64_t high = word & 0x8080808080808080ull;
        std::size_t n = high ? static_cast<std::size_t>(__builtin_ctzll(high)) / 8 : 8;  // little-endian
        const auto left = static_cast<std::size_t>(end - p);
        if (n > left) n = left;
        p += n;
        w += n;
        if (n < 8) return;
    }
    while (p < end && *p < 0x80) *w++ = static_cast<char>(*p++);
}

// `w` has room for three bytes per content byte, and for eight more bytes per byte up to `readable`.
inline char* decode_single_byte(const HighTable& t, std::string_view content, char* w,
                                const unsigned char* readable = nullptr) {
    auto p = reinterpret_cast<const unsigned char*>(content.data());
    auto end = p + content.size();
    if (!readable) readable = end;
    while (p < end) {
        copy_ascii(p, end, w, readable);
        if (p == end) break;
        unsigned b = *p++ - 0x80u;
        std::memcpy(w, t.bytes[b].data(), 3);
        w += t.len[b];
    }
    return w;
}

// Length of the valid UTF-8 sequence at [p, end), or 0 with `bad` set to the length of the maximal
// malformed subpart (at least 1) that becomes one U+FFFD.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& bad) {
    const auto c =
        platform::decode_utf8(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0);
    if (c.valid) return c.length;
    bad = c.length;
    return 0;
}

// Inlined into the parser's loop as the single-byte decoder is: a call per field costs more than most fields.
[[gnu::always_inline]] inline char* utf8_lossy_into(std::string_view bytes, char* w,
                                                    const unsigned char* readable = nullptr) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto end = p + bytes.size();
    if (!readable) readable = end;
    while (p < end) {
        copy_ascii(p, end, w, readable);
        if (p == end) break;
        // Two-byte sequences (Latin letters with diacritics) are by far the most common.
        if (end - p >= 2 && p[0] >= 0xC2 && p[0] <= 0xDF && (p[1] & 0xC0) == 0x80) {
            std::memcpy(w, p, 2);
            w += 2;
            p += 2;
            continue;
        }
        std::size_t bad = 0;
        std::size_t len = utf8_sequence(p, end, bad);
        if (len) {
            std::memcpy(w, p, len);
            w += len;
            p += len;
        } else {
            std::memcpy(w, "\xEF\xBF\xBD", 3);  // U+FFFD
            w += 3;
            p += bad;
        }
    }
    return w;
}

}  // namespace gdt::detail
