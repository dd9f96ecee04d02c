/*
 * Decides whether an address may go to the platform's opener, and passes on those that may.
 * is_openable_address rules out bad bytes first, then looks at scheme, authority and, for plain
 * http, at what proxy_core says of the address. open_cloud_address runs that check before it calls
 * the opener, so a refused address does not get that far; both kinds of failure come back as text.
 */
#include "desktop/open_address.hpp"

#include "proxy_core/text.hpp"
#include "proxy_core/variant.hpp"

namespace desktop {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// True for an empty string, which lets an authority without a port pass.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// host[:port] without user part; an IPv6 host in brackets.
bool plausible_authority(std::string_view authority) {
    // A user part lets "https://good.example@evil.example" read as the first host while going to the second.
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty()) return false;
    }
    if (host.empty()) return false;
    return port.size() <= 5 && all_digits(port);
}

}  // namespace

bool is_openable_address(std::string_view url) {
    if (!proxy_core::is_valid_utf8(url)) return false;
    // Unsigned, since bytes above 0x7F would be negative as signed char and count as control
    // characters.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F || c == '\\') return false;
    std::string_view rest;
    bool secure = false;
    if (starts_with_nocase(url, "https://")) {
        rest = url.substr(8);
        secure = true;
    } else if (starts_with_nocase(url, "http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    // Cut at the path, query or fragment, so an "@" after that point refuses nothing.
    if (!plausible_authority(rest.substr(0, rest.find_first_of("/?#")))) return false;
    // Plain http only where nothing leaves the machine.
    return secure || proxy_core::is_safe_base_url(url);
}

std::expected<void, std::string> open_cloud_address(platform::Opener& opener, std::string_view url) {
    if (!is_openable_address(url)) return std::unexpected(std::string(kAddressRefused));
    if (auto opened = opener.open_url(std::string(url)); !opened)
        return std::unexpected(std::move(opened.error().message));
    return {};
}

}  // namespace desktop
