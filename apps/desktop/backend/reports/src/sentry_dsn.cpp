/*
 * Splits a DSN into scheme, key, host, path and project, and builds the envelope URL and the
 * origin from them. Parsing gives nullopt at the first part that is missing or holds a character
 * outside its allowed set, so a Dsn it returns has a key, a host and a project; only the path may
 * be empty.
 */
#include "desktop/reports/sentry_report.hpp"

namespace desktop::sentry_report {

namespace {

bool valid_key_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

}  // namespace

std::optional<Dsn> parse_dsn(std::string_view text) {
    Dsn d;
    d.text = std::string(text);
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    d.scheme = std::string(text.substr(0, scheme_end));
    if (d.scheme != "http" && d.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(scheme_end + 3);
    auto at = rest.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view user = rest.substr(0, at);
    auto colon = user.find(':');
    // Without a colon, a length of npos takes the whole user part; with one, what follows the
    // colon stays out of the key.
    d.public_key = std::string(user.substr(0, colon));
    if (d.public_key.empty()) return std::nullopt;
    for (char c : d.public_key)
        if (!valid_key_char(c)) return std::nullopt;
    rest = rest.substr(at + 1);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    d.host = std::string(rest.substr(0, slash));
    if (d.host.empty()) return std::nullopt;
    for (char c : d.host)
        if (!(valid_key_char(c) || c == '.' || c == ':' || c == '[' || c == ']')) return std::nullopt;
    std::string_view path = rest.substr(slash);  // "/…/project"
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    // The path starts with a slash, so one is found: "/sub/42" gives path "/sub" and project "42",
    // "/42" an empty path, and "/42/" an empty project, which is refused.
    auto last = path.rfind('/');
    d.project_id = std::string(path.substr(last + 1));
    d.path = std::string(path.substr(0, last));
    if (d.project_id.empty()) return std::nullopt;
    for (char c : d.project_id)
        if (!valid_key_char(c)) return std::nullopt;
    for (char c : d.path)
        if (!(valid_key_char(c) || c == '/' || c == '.')) return std::nullopt;
    return d;
}

// The host keeps its port, if it has one; a DSN that does not parse gives an empty text.
std::string report_origin(std::string_view dsn) {
    if (dsn.find("PLATZHALTER") != std::string_view::npos) return "";
    auto d = parse_dsn(dsn);
    return d ? d->scheme + "://" + d->host : "";
}

std::string Dsn::envelope_url() const { return scheme + "://" + host + path + "/api/" + project_id + "/envelope/"; }

}  // namespace desktop::sentry_report
