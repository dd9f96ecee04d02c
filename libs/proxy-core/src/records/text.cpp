/*
 * Turns arbitrary bytes into text that can be shown: valid UTF-8, limited in length, with control
 * characters made visible. lossy_utf8 does the decoding, and shown_text and shown_line run it
 * first, on a prefix just longer than the limit, so that they can then cut between characters.
 * shown_line also escapes control characters through the helpers that escape_controls uses.
 * escape_controls itself does not decode, so ill-formed bytes pass through it unchanged.
 */
#include "proxy_core/text.hpp"

#include "platform/utf8.hpp"

namespace proxy_core {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

bool is_valid_utf8(std::string_view s) { return platform::is_valid_utf8(s); }


// Each maximal ill-formed prefix of a sequence becomes one U+FFFD, as the Unicode standard recommends.
std::string lossy_utf8(std::string_view bytes) { return lossy_utf8(bytes, kReplacement); }

std::string lossy_utf8(std::string_view bytes, std::string_view replacement) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t len = 0;
        // The narrower limits after E0 and F0 shut out overlong forms. Lead bytes that fit no
        // branch (stray continuation bytes, C0, C1, F5 and above) keep len at 0 and are replaced
        // one at a time.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        }
        if (len == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k, ++j) {
            unsigned char lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
            // Running out of input counts as a bad byte, so a sequence cut off at the end becomes
            // one replacement.
            if (j >= n || s[j] < lower || s[j] > upper) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(bytes.substr(i, len));
        } else {
            out += replacement;
        }
        // j stands on the byte that broke the sequence, which is then read afresh. E2 82 41 gives
        // one replacement for the first two bytes and keeps the "A".
        i = j;
    }
    return out;
}

std::string shown_text(std::string_view bytes, std::size_t max_bytes) {
    static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    // A character cut by this prefix starts at byte max_bytes + 1 or later, so its replacement
    // falls beyond the part that is kept.
    std::string text = lossy_utf8(bytes.substr(0, max_bytes + 4));  // enough to tell whether it is longer
    if (text.size() <= max_bytes && bytes.size() <= max_bytes + 4) return text;
    // The ellipsis takes three bytes. For 12 ASCII bytes and a limit of 10, seven bytes are kept
    // and the result is exactly 10 long.
    std::size_t keep = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;  // no cut character
    text.resize(keep);
    return text + std::string(kEllipsis);
}

namespace {

// The length of the control character at the start of `s` (1 for C0 and DEL, 2 for a C1 in UTF-8), else 0.
std::size_t control_at(std::string_view s) {
    // `s` must not be empty; the callers pass a suffix that starts inside the text.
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
        const auto c = static_cast<unsigned char>(control[1]);
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        return;
    }
    switch (control[0]) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    const auto c = static_cast<unsigned char>(control[0]);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

// The length of the UTF-8 sequence that `lead` opens in valid text.
std::size_t sequence_length(unsigned char lead) {
    // Continuation bytes are not told apart here, so the caller must stand at the start of a
    // character, as shown_line does.
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

std::optional<char32_t> first_control(std::string_view utf8) {
    // Stepping by single bytes is enough: in valid UTF-8, continuation bytes are 80 or above and
    // C2 is always a lead byte, so no match can begin inside a character.
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        switch (control_at(utf8.substr(i))) {
            case 1: return static_cast<char32_t>(static_cast<unsigned char>(utf8[i]));
            case 2: return static_cast<char32_t>(static_cast<unsigned char>(utf8[i + 1]));
            default: break;
        }
    }
    return std::nullopt;
}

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

std::string shown_line(std::string_view bytes, std::size_t max_bytes) {
    static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    const std::size_t room = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
    // Every byte read gives at least one byte out, so this prefix is enough to fill `max_bytes`.
    const std::string text = lossy_utf8(bytes.substr(0, max_bytes + 4));
    std::string out;
    std::size_t fitting = 0;  // how much of `out` still leaves room for the ellipsis
    std::string piece;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t control = control_at(std::string_view(text).substr(i));
        // A piece is one character or one whole escape, so the cut can't split either.
        const std::size_t n = control ? control : sequence_length(static_cast<unsigned char>(text[i]));
        piece.clear();
        if (control) {
            append_escaped(piece, std::string_view(text).substr(i, n));
        } else {
            piece.assign(text, i, n);
        }
        // Room for the ellipsis is needed only if something doesn't fit, hence the return to
        // `fitting`. With a limit of 10, "abcdefgh", a newline and "ij" fill 10 bytes up to the
        // escape; "i" overflows, and the result is "abcdefg" plus the ellipsis.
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

}  // namespace proxy_core
