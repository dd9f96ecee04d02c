// Text below every layer: the one UTF-8 decoder, the Unicode trimmer, and the one way a text from outside is put
// on a log line or into an error text (control characters written out, cut at a character's boundary). Texts
// that leave the process (addresses for the browser, rows, wire values) must be text, never bytes another reader
// could take differently.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// One character of UTF-8 text. For an ill-formed sequence `valid` is false, `code_point` is its first byte and
// `length` covers its maximal ill-formed prefix (at least one byte), as the Unicode standard counts them.
struct Utf8Char {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// The character at byte `at` of `text` (`at` < text.size()). Strict: no overlong forms, no surrogates, nothing
// above U+10FFFF. Inline: the GDT decoder and the scrubber call it per character.
inline Utf8Char decode_utf8(std::string_view text, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const std::size_t left = text.size() - at;
    const unsigned char b = p[0];
    if (b < 0x80) return {b, 1, true};
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2, cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;  // no overlong form
        if (b == 0xED) hi = 0x9F;  // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3, cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;  // no overlong form
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {b, 1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char c = i < left ? p[i] : 0;
        if (i >= left || c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return {b, i, false};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, need + 1, true};
}

// Strict UTF-8, as `decode_utf8` reads it.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The bytes as UTF-8 text: each maximal ill-formed sequence becomes one `replacement` (U+FFFD unless given).
std::string lossy_utf8(std::string_view bytes);
std::string lossy_utf8(std::string_view bytes, std::string_view replacement);

// Unicode's white space (White_Space), the control characters tab to carriage return and NEL included.
bool is_unicode_space(char32_t c);
// `text` without white space at either end; ill-formed bytes are no space and stay.
std::string_view trim_unicode(std::string_view text);
// Characters, not bytes; an ill-formed sequence counts as one.
std::size_t char_count(std::string_view text);
// The byte offset after the first `chars` characters of `text` (its size when it has fewer).
std::size_t char_offset(std::string_view text, std::size_t chars);

// The bytes as UTF-8 text of at most `max_bytes` bytes, for echoing outside input into logs and messages: cut at a
// character boundary and ended with "…" when longer.
std::string shown_text(std::string_view bytes, std::size_t max_bytes);

// The first control character (U+0000 to U+001F, U+007F, U+0080 to U+009F) of UTF-8 text, if any.
std::optional<char32_t> first_control(std::string_view utf8);

// The bytes with each control character written out (as `\n`, `\r`, `\t`, `\x1b`, `\u0085`): a value from
// outside can then neither end a log line nor steer a terminal. Other bytes stay as they are.
std::string escape_controls(std::string_view bytes);

// `shown_text` with control characters written out as `escape_controls` does; an escape is never cut apart.
std::string shown_line(std::string_view bytes, std::size_t max_bytes);

// `shown_line` between double quotes, with quotes and backslashes escaped too, so that where the value ends is
// never in doubt; at most `max_bytes` bytes between the quotes.
std::string quoted_line(std::string_view bytes, std::size_t max_bytes);

}  // namespace platform
