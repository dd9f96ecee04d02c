/*
 * Reads the update endpoint's JSON answer into a Release and picks the entry to download from it.
 * The answer has one of two forms, a `platforms` object with an entry per platform or a single
 * `url` and `signature` at the top; read_release notes which in platform_form, and pick_platform
 * goes by that flag. Values are checked while reading, so a Release that comes back has a parsed
 * version and well-formed addresses and date. Failures travel as message text.
 */
#include "desktop/updater/release.hpp"

#include "proxy_core/records/json.hpp"

namespace desktop::updater {

namespace json = proxy_core::json;

namespace {

// True when exactly n digits stand at `at` and their value lies in lo to hi. Text that ends too
// early gives false, so callers may ask past the end.
bool digits(std::string_view s, std::size_t at, std::size_t n, int lo, int hi) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    return v >= lo && v <= hi;
}

std::string join_keys(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) {
        if (!out.empty()) out += ", ";
        out += k;
    }
    return out;
}

}  // namespace

// The scheme must be in lower case, and the rest needs a host. Blanks and control characters are
// refused anywhere in the address.
bool valid_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return false;
    // Read as unsigned, or bytes above 127 could turn negative and count as control characters.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    auto host = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    return !host.empty() && host.front() != ':';
}

// Checks form and ranges, not the calendar: day 31 passes in any month, and second 60 is allowed
// for leap seconds. The size test comes before the direct indexing, which reaches up to s[19].
bool valid_rfc3339(std::string_view s) {
    // date "T" time, then fractions, then "Z" or an offset
    if (!(digits(s, 0, 4, 0, 9999) && s.size() > 19 && s[4] == '-' && digits(s, 5, 2, 1, 12) && s[7] == '-' &&
          digits(s, 8, 2, 1, 31) && (s[10] == 'T' || s[10] == 't' || s[10] == ' ') && digits(s, 11, 2, 0, 23) &&
          s[13] == ':' && digits(s, 14, 2, 0, 59) && s[16] == ':' && digits(s, 17, 2, 0, 60)))
        return false;
    std::size_t i = 19;
    if (s[i] == '.') {
        std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        // A point must have at least one digit after it.
        if (i == start) return false;
    }
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
    // The offset must fill the rest exactly, and testing the length first keeps s[i] in range.
    // "2024-05-01T10:00:00+02:00" has 25 characters, and 19 + 6 is 25.
    return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(s, i + 1, 2, 0, 23) && s[i + 3] == ':' &&
           digits(s, i + 4, 2, 0, 59);
}

std::expected<Release, std::string> read_release(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return std::unexpected(parsed.error().message);
    auto obj = json::Object::of(*parsed, "release");
    if (!obj) return std::unexpected(obj.error().message);
    Release r;
    auto version = obj->req<std::string>("version");
    if (!version) return std::unexpected(version.error().message);
    std::string_view v = *version;
    if (v.starts_with('v')) v.remove_prefix(1);  // one "v" as tags name versions, never more
    auto sv = Semver::parse(v);
    if (!sv) return std::unexpected("invalid value for `version`: " + *version);
    r.version = std::move(*sv);
    // Holds the text without the "v": "v1.2.3" is kept as "1.2.3", while "vv1.2.3" has already
    // failed to parse.
    r.version_text = std::string(v);
    // Two layers: the outer one fails when the field cannot be read, the inner one is empty when
    // the field is absent.
    auto notes = obj->opt<std::string>("notes");
    if (!notes) return std::unexpected(notes.error().message);
    r.notes = std::move(*notes);
    auto date = obj->opt<std::string>("pub_date");
    if (!date) return std::unexpected(date.error().message);
    if (*date && !valid_rfc3339(**date)) return std::unexpected("invalid value for `pub_date`: " + **date);
    r.pub_date = std::move(*date);

    auto platforms = obj->member("platforms");
    if (!platforms) return std::unexpected(platforms.error().message);
    // A null `platforms` counts as absent and falls through to the single form.
    if (*platforms && !(*platforms)->is_null()) {
        if (!(*platforms)->is_object())
            return std::unexpected(json::JsonError::wrong_type(json::Expected::object, "platforms").message);
        // Set even when the object is empty. pick_platform then reports a missing platform and
        // does not fall back to a top-level `url`.
        r.platform_form = true;
        if (auto dup = json::no_duplicates(**platforms); !dup) return std::unexpected(dup.error().message);
        // One bad entry refuses the whole release, even when it is for a platform this machine
        // never asks for.
        for (const auto& [key, value] : (*platforms)->items()) {
            auto entry = json::Object::of(value, key);
            if (!entry) return std::unexpected(entry.error().message);
            auto url = entry->req<std::string>("url");
            if (!url) return std::unexpected(url.error().message);
            auto sig = entry->req<std::string>("signature");
            if (!sig) return std::unexpected(sig.error().message);
            if (!valid_url(*url)) return std::unexpected("invalid value for `url`: " + *url);
            r.platforms.emplace(key, ReleaseEntry{std::move(*url), std::move(*sig)});
        }
        return r;
    }
    auto url = obj->opt<std::string>("url");
    if (!url) return std::unexpected(url.error().message);
    // A missing `url` or `signature` is no error yet; pick_platform reports it when the entry is
    // needed.
    if (*url && !valid_url(**url)) return std::unexpected("invalid value for `url`: " + **url);
    auto sig = obj->opt<std::string>("signature");
    if (!sig) return std::unexpected(sig.error().message);
    r.url = std::move(*url);
    r.signature = std::move(*sig);
    return r;
}

// The keys are tried in the order given and the first one present wins, so callers list the
// preferred platform first. The single form ignores the keys.
std::expected<ReleaseEntry, std::string> pick_platform(const Release& r, const std::vector<std::string>& keys) {
    if (!r.platform_form) {
        if (!r.url) return std::unexpected("the `url` field was not set on the updater response");
        if (!r.signature) return std::unexpected("the `signature` field was not set on the updater response");
        return ReleaseEntry{*r.url, *r.signature};
    }
    for (const auto& k : keys)
        if (auto it = r.platforms.find(k); it != r.platforms.end()) return it->second;
    return std::unexpected("None of the fallback platforms `" + join_keys(keys) +
                           "` were found in the response `platforms` object");
}

}  // namespace desktop::updater
