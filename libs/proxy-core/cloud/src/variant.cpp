/*
 * Supplies the build variant's settings: cloud address, client id, environment name, update
 * address and Sentry DSN. Address and client id can be overridden through environment variables;
 * an address override must pass is_safe_base_url, which accepts HTTPS, or plain HTTP to this
 * machine only.
 */
#include "proxy_core/cloud/variant.hpp"

#include <cstdint>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "proxy_core/records/text.hpp"

namespace proxy_core {
namespace {

// An empty value or one that isn't valid UTF-8 counts as unset.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::string value(v);
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool is_loopback_ipv4(std::string_view host) {
    int parts = 0;
    std::size_t pos = 0;
    int first = -1;
    while (pos <= host.size()) {
        std::size_t end = host.find('.', pos);
        if (end == std::string_view::npos) end = host.size();
        std::string_view part = host.substr(pos, end - pos);
        // At most three digits keeps `value` below 1000, so it cannot overflow.
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        pos = end + 1;
    }
    return parts == 4 && first == 127;
}

}  // namespace

bool is_safe_base_url(std::string_view url) {
    // Leading blanks are no part of the scheme; the value itself is returned untouched by base_url.
    while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.remove_prefix(1);
    if (iequals_prefix(url, "https://")) return url.size() > 8;
    if (!iequals_prefix(url, "http://")) return false;
    std::string_view authority = url.substr(7);
    // Cut off before looking for '@', since one in the path or query doesn't belong to the
    // authority.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string host;
    // An IPv6 host contains colons, so it ends at the bracket rather than at the port's colon.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(authority.substr(0, close + 1));
    } else {
        host = std::string(authority.substr(0, authority.find(':')));
    }
    for (auto& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return host == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

std::string base_url() {
    if (auto v = env_value("VARTEL_BASE_URL")) {
        if (is_safe_base_url(*v)) return *v;
        // Tokens must never travel in clear text to another machine.
        spdlog::warn("VARTEL_BASE_URL ist keine HTTPS-Adresse und wird ignoriert");
    }
    return std::string(kVariantBaseUrl);
}

// Unlike the address, the override is used without a further check.
std::string client_id() {
    if (auto v = env_value("VARTEL_CLIENT_ID")) return *v;
    return std::string(kVariantClientId);
}

std::string environment() { return "prod"; }

std::string update_base() { return std::string(kVariantUpdateBase); }

// A constant still containing the placeholder text yields no DSN.
std::optional<std::string_view> sentry_dsn() {
    if (kVariantSentryDsn.find("PLATZHALTER") != std::string_view::npos) return std::nullopt;
    return kVariantSentryDsn;
}

}  // namespace proxy_core
