// The check every web address passes before it reaches the browser. Deliberately narrower than a browser's
// URL parser: whatever the two could read differently (credentials, backslashes, odd IPv4 forms) is refused.
#include <cctype>
#include <string>

#include "platform/shell.hpp"
#include "platform/utf8.hpp"

namespace platform {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Four decimal parts 0..255 without leading zeros, the first 127.
bool loopback_ipv4(std::string_view host) {
    int parts = 0;
    int first = -1;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        std::string_view part =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = std::stoi(std::string(part));
        if (value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4 && first == 127;
}

bool loopback_host(std::string_view host) {
    const std::string h = lower(host);
    return h == "localhost" || h == "[::1]" || loopback_ipv4(h);
}

// A host as the browser would send it: ASCII letters, digits, dots, hyphens and underscores (an international
// name only in its xn-- form), or an IPv6 literal. A look-alike letter, a full stop of another script or a
// percent sign could make the browser read another host than the one shown.
bool ascii_host(std::string_view host) {
    if (host.starts_with('[')) {
        for (char c : host.substr(1, host.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        return true;
    }
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

// The bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) turn what a person reads
// around; in valid UTF-8 their byte patterns cannot occur inside another character.
bool has_bidi_control(std::string_view s) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xD8 && b1 == 0x9C) return true;
        if (b0 != 0xE2 || i + 2 >= s.size()) continue;
        const auto b2 = static_cast<unsigned char>(s[i + 2]);
        if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return true;
        if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return true;
    }
    return false;
}

}  // namespace

std::expected<void, ShellError> check_web_address(std::string_view url) {
    const auto refused = [] { return std::unexpected(ShellError{std::string(kWebAddressRefused)}); };
    if (url.size() > kMaxWebAddressBytes) return refused();
    // Bytes that are no text could be read differently by the browser than by this check.
    if (!is_valid_utf8(url)) return refused();
    if (has_bidi_control(url)) return refused();
    for (char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F || c == '\\') return refused();
    }
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return refused();
    const std::string scheme = lower(url.substr(0, colon));
    if (scheme != "https" && scheme != "http") return refused();
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return refused();
    rest.remove_prefix(2);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return refused();

    std::string_view host;
    std::string_view after;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return refused();
        host = authority.substr(0, close + 1);
        after = authority.substr(close + 1);
    } else {
        const std::size_t port = authority.find(':');
        host = authority.substr(0, port);
        after = port == std::string_view::npos ? std::string_view{} : authority.substr(port);
    }
    if (host.empty() || host == "[]" || !ascii_host(host)) return refused();
    if (!after.empty()) {
        if (after[0] != ':' || !all_digits(after.substr(1)) || after.size() > 6 ||
            std::stoul(std::string(after.substr(1))) > 65535)
            return refused();
    }
    if (scheme == "http" && !loopback_host(host)) return refused();
    return {};
}

std::expected<void, ShellError> check_https_address(std::string_view url) {
    // Spelt as the window's allow list has it: its pattern is "https://*", case and all.
    if (!url.starts_with("https://")) return std::unexpected(ShellError{std::string(kWebAddressRefused)});
    return check_web_address(url);
}

void Opener::open_url(std::string_view url, OpenDone done) {
    if (auto ok = check_web_address(url); !ok) {
        done(std::move(ok));
        return;
    }
    launch_url(std::string(url), std::move(done));
}

}  // namespace platform
