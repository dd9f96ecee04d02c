// Semantic versions as the updater compares them: major.minor.patch, an optional pre-release part and
// optional build metadata, which takes no part in precedence (1.0.0+1 is not newer than 1.0.0).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::updater {

struct Semver {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers; empty: a release
    std::vector<std::string> build;  // dot-separated identifiers; empty: none

    // Strict: no leading "v", no leading zeros in numbers, identifiers of [0-9A-Za-z-] only.
    static std::optional<Semver> parse(std::string_view text);
    std::string text() const;
    // Precedence: build metadata is ignored.
    std::strong_ordering operator<=>(const Semver& other) const;
    bool operator==(const Semver& other) const { return (*this <=> other) == 0; }
    // The same version in every part, build metadata too.
    bool identical(const Semver& other) const { return *this == other && build == other.build; }
};

}  // namespace desktop::updater
