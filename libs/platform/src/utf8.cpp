/*
 * Checks, repairs, measures and shortens UTF-8 text, and makes control characters visible for
 * display. Most functions walk the text with decode_utf8, moving on by the length it reports, for
 * invalid bytes as well. shown_line and quoted_line share one_line, which first repairs the bytes
 * with lossy_utf8 and then escapes and limits them. The functions keep no state between calls.
 */
#include "platform/utf8.hpp"

namespace platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The length of the control character at the start of `s` (1 for C0 and DEL, 2 for a C1 in UTF-8), else 0.
std::size_t control_at(std::string_view s) {
    // Reads s[0] unchecked, so callers must not pass an empty view.
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x20 || b == 0x7F) return 1;
    if (b == 0xC2 && s.size() > 1 && static_cast<unsigned char>(s[1]) >= 0x80 &&
        static_cast<unsigned char>(s[1]) <= 0x9F)
        return 2;
    return 0;
}

void append_escaped(std::string& out, std::string_view control) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (control.size() == 2) {
        // After the lead byte C2 the second byte equals the code point, so it alone supplies both
        // hex digits.
        const auto c = static_cast<unsigned char>(control[1]);
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        return;
    }
    switch (control[0]) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    const auto c = static_cast<unsigned char>(control[0]);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

// The length of the UTF-8 sequence that `lead` opens in valid text.
std::size_t sequence_length(unsigned char lead) {
    // Holds only for a real lead byte: a continuation byte would be taken for a lead of two.
    // one_line may rely on it because its text has been through lossy_utf8.
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// The text as one line of at most `max_bytes` bytes; with `quotes`, quotes and backslashes are escaped as well.
std::string one_line(std::string_view bytes, std::size_t max_bytes, bool quotes) {
    // With max_bytes 5 there is room for 2 bytes before the three-byte ellipsis. For "abcdef",
    // fitting stops at 2 while out grows to "abcde"; the f no longer fits, so out goes back to
    // "ab" and the ellipsis follows. "abcde" itself fits and comes back whole.
    const std::size_t room = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
    // Every byte read gives at least one byte out, so this prefix is enough to fill `max_bytes`.
    const std::string text = lossy_utf8(bytes.substr(0, max_bytes + 4));
    std::string out;
    std::size_t fitting = 0;  // how much of `out` still leaves room for the ellipsis
    std::string piece;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t control = control_at(std::string_view(text).substr(i));
        const std::size_t n = control ? control : sequence_length(static_cast<unsigned char>(text[i]));
        piece.clear();
        if (control) {
            append_escaped(piece, std::string_view(text).substr(i, n));
        } else if (quotes && (text[i] == '"' || text[i] == '\\')) {
            piece = {'\\', text[i]};
        } else {
            piece.assign(text, i, n);
        }
        // A piece is added whole or not at all, so neither an escape nor a character is cut in
        // half.
        if (out.size() + piece.size() > max_bytes) {
            out.resize(fitting);
            return out + std::string(kEllipsis);
        }
        out += piece;
        if (out.size() <= room) fitting = out.size();
        i += n;
    }
    return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char c = decode_utf8(s, i);
        if (!c.valid) return false;
        i += c.length;
    }
    return true;
}

// The code point is not checked: the caller must pass at most 0x10FFFF and no surrogate, or the
// bytes are not valid UTF-8. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string lossy_utf8(std::string_view bytes) { return lossy_utf8(bytes, kReplacement); }

std::string lossy_utf8(std::string_view bytes, std::string_view replacement) {
    std::string out;
    // Only a first guess: a replacement may be longer than the bytes it stands for, so the result
    // can outgrow the input.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Char c = decode_utf8(bytes, i);
        if (c.valid) {
            out.append(bytes.substr(i, c.length));
        } else {
            out += replacement;
        }
        // The loop ends only if the length is at least 1, for invalid bytes too.
        i += c.length;
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Runs forward once and remembers where the last non-space ended, so characters are never decoded
// backwards. " a b " gives begin 1 and end 4, thus "a b". Invalid bytes count as text and stay.
// The result points into the caller's text and must not outlive it.
std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last character that is no space
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8(text, i);
        if (!c.valid || !is_unicode_space(c.code_point)) {
            if (!seen) begin = i;
            seen = true;
            end = i + c.length;
        }
        i += c.length;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view{};
}

// Each invalid sequence counts as one character, in step with char_offset, so a count from here
// fits as an offset there.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) i += decode_utf8(text, i).length;
    return n;
}

// Past the end it gives the size of the text. In "aéb" two characters end at byte 3, as é takes
// two bytes.
std::size_t char_offset(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < chars && i < text.size(); ++n) i += decode_utf8(text, i).length;
    return i;
}

std::string shown_text(std::string_view bytes, std::size_t max_bytes) {
    std::string text = lossy_utf8(bytes.substr(0, max_bytes + 4));  // enough to tell whether it is longer
    // Both tests are needed: the repaired text must fit, and the prefix must have been the whole
    // input.
    if (text.size() <= max_bytes && bytes.size() <= max_bytes + 4) return text;
    // With max_bytes 6, keep starts at 3. If byte 3 is the second half of an é, it steps back to
    // 2, so the é goes as a whole and the result is 5 bytes long.
    std::size_t keep = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;  // no cut character
    text.resize(keep);
    return text + std::string(kEllipsis);
}

// Going byte by byte is enough: in valid UTF-8 neither a control byte nor the lead C2 occurs
// inside another character.
std::optional<char32_t> first_control(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        switch (control_at(utf8.substr(i))) {
            case 1:
                return static_cast<char32_t>(static_cast<unsigned char>(utf8[i]));
            case 2:
                return static_cast<char32_t>(static_cast<unsigned char>(utf8[i + 1]));
            default:
                break;
        }
    }
    return std::nullopt;
}

// Bytes that are no control are copied unchanged, invalid ones included. Backslashes stay as they
// are, so a newline and a written \n look the same afterwards.
std::string escape_controls(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = control_at(bytes.substr(i));
        if (n == 0) {
            out += bytes[i++];
            continue;
        }
        append_escaped(out, bytes.substr(i, n));
        i += n;
    }
    return out;
}

std::string shown_line(std::string_view bytes, std::size_t max_bytes) { return one_line(bytes, max_bytes, false); }

std::string quoted_line(std::string_view bytes, std::size_t max_bytes) {
    // The two quotes come on top of max_bytes.
    return "\"" + one_line(bytes, max_bytes, true) + "\"";
}

}  // namespace platform
