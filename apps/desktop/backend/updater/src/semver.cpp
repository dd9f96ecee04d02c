/*
 * Parses semantic versions strictly, writes them back as text and orders them by precedence. parse
 * works from the right, cutting off build metadata, then the pre-release part, and reads three
 * numbers from what is left. The ordering leans on parse: numeric identifiers can be compared as
 * strings because those with leading zeros were refused there.
 */
#include "desktop/updater/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace desktop::updater {

namespace {

// Empty text needs its own test, since all_of is true for an empty range.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
    // "0" is a number, "01" is not.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;  // too large: refused, not wrapped
    return v;
}

// Splits at the points and refuses an empty piece, so "", "a..b" and "a." all fail. With
// numeric_rule, as for pre-releases, "01" is refused too, while "0a" passes because it is not all
// digits; build metadata may hold "001".
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
    std::vector<std::string> out;
    for (;;) {
        auto dot = s.find('.');
        auto id = s.substr(0, dot);
        if (id.empty()) return std::nullopt;
        for (char c : id)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
                return std::nullopt;
        if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool na = all_digits(a[i]), nb = all_digits(b[i]);
        if (na && nb) {
            // Equal-length digit strings compare as numbers; longer (no leading zeros) is larger.
            if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
            if (auto c = a[i].compare(b[i]); c != 0) return c <=> 0;
        } else if (na != nb) {
            // A numeric identifier ranks below one with letters, so 1.0.0-1 comes before
            // 1.0.0-alpha.
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a[i].compare(b[i]); c != 0) {
            return c <=> 0;
        }
    }
    // When the shared identifiers are equal, the shorter list is lower: "alpha" comes before
    // "alpha.1".
    return a.size() <=> b.size();
}

}  // namespace

std::optional<Semver> Semver::parse(std::string_view text) {
    Semver v;
    // The plus is looked for first because build metadata may contain dashes: in "1.0.0+a-b" the
    // dash starts no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // Cutting at the first dash leaves later ones inside the identifiers, so "1.0.0-rc-1" has the
    // pre-release "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return v;
}

std::string Semver::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // An empty list adds nothing, not even its lead character.
    auto join = [&](char lead, const std::vector<std::string>& ids) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            out += i == 0 ? lead : '.';
            out += ids[i];
        }
    };
    join('-', pre);
    join('+', build);
    return out;
}

std::strong_ordering Semver::operator<=>(const Semver& o) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
    // With equal numbers, the version without a pre-release part is the higher one: 1.0.0 is above
    // 1.0.0-rc.1.
    if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Build metadata names how a release was built, not which release it is.
    return compare_ids(pre, o.pre);
}

}  // namespace desktop::updater
