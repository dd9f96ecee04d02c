// Internal: the single-byte decoding core shared by the encoding module and the parser's hot loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "gdt/encoding.hpp"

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

inline char* utf8_lossy_into(std::string_view bytes, char* w, const unsigned char* readable = nullptr) {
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
