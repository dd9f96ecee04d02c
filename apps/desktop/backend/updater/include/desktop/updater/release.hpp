// The release document an update feed answers: the announced version, the optional notes and date, and the
// package address and signature per platform key (or once at the top level for every platform).
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/updater/semver.hpp"

namespace desktop::updater {

struct ReleaseEntry {
    std::string url;
    std::string signature;  // Base64 of the minisign signature file
};

struct Release {
    Semver version;
    std::string version_text;  // plain notation, one leading "v" dropped
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    bool platform_form = false;  // `platforms` given
    std::map<std::string, ReleaseEntry, std::less<>> platforms;
    std::optional<std::string> url;  // top-level form
    std::optional<std::string> signature;
};

// Reads the document; the JSON reader's text, or the feed's texts for a document that cannot be used.
std::expected<Release, std::string> read_release(std::string_view body);

// The entry for the first of `keys` present; the feed's texts when none is or a top-level text is missing.
std::expected<ReleaseEntry, std::string> pick_platform(const Release& release, const std::vector<std::string>& keys);

// Whether `url` looks like an absolute http(s) address with a host and no blanks or control characters.
bool valid_url(std::string_view url);
// RFC 3339 date and time ("2026-12-16T09:00:00Z", fractions and offsets allowed).
bool valid_rfc3339(std::string_view text);

}  // namespace desktop::updater
