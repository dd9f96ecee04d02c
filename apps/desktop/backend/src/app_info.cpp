/*
 * Gathers what the program can report about itself and its host: build constants, the processor
 * architecture fixed at compile time and the system version read from os-release. The two-argument
 * app_info reads the system and hands over to the three-argument one, whose result depends only on
 * its inputs and those constants. The conversion of paths to text stands beside it, because a
 * Linux file name may hold bytes that are no UTF-8, while JSON text must be UTF-8.
 */
#include "desktop/app_info.hpp"

#include <fstream>

#include "build_info.hpp"

namespace desktop {

using proxy_core::json::OJson;

namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#else
constexpr std::string_view kArch = "unknown";
#endif

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// VERSION_ID of an os-release file, unquoted; empty when the file or the key is missing.
std::string os_release_version(const char* file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "VERSION_ID=";
        if (!line.starts_with(kKey)) continue;
        std::string value = line.substr(kKey.size());
        // The length test keeps a lone quote from counting as its own closing one. "24.04" in
        // quotes gives 24.04; a value with only an opening quote stays as it is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

}  // namespace

OJson AppInfo::to_json() const {
    OJson out = OJson::object();
    out["version"] = version;
    out["commit"] = commit;
    out["built_at"] = built_at;
    out["os"] = os;
    out["os_version"] = os_version;
    out["arch"] = arch;
    out["data_dir"] = data_dir;
    out["help_url"] = help_url;
    out["support_mailto"] = support_mailto;
    out["copyright"] = copyright;
    out["short_description"] = short_description;
    out["website"] = website;
    return out;
}

std::string_view package_version() { return build::kVersion; }

std::string os_version_report() {
    // The second file is the fallback. An empty VERSION_ID counts like a missing one, so the
    // search goes on.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (auto v = os_release_version(file); !v.empty()) return v;
    }
    return "Unknown";
}

AppInfo app_info(std::string_view version, std::string_view data_dir) {
    return app_info(version, data_dir, os_version_report());
}

// The text "Unknown" is the marker os_version_report returns when it finds nothing, and it is
// matched exactly: change it in both places.
AppInfo app_info(std::string_view version, std::string_view data_dir, std::string_view os_report) {
    return AppInfo{
        .version = std::string(version),
        .commit = std::string(build::kCommit),
        .built_at = std::string(build::kBuiltAt),
        .os = "Linux",
        .os_version = os_report == "Unknown" ? std::string("unbekannt") : std::string(os_report),
        .arch = std::string(kArch),
        .data_dir = std::string(data_dir),
        .help_url = std::string(build::kHelpUrl),
        .support_mailto = std::string(build::kSupportMailto),
        .copyright = std::string(build::kCopyright),
        .short_description = "Verbindet Laborgeräte mit Vartel.",
        .website = std::string(build::kWebsite),
    };
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Each maximal ill-formed prefix of a sequence becomes one U+FFFD, as the Unicode standard recommends.
std::string lossy_utf8(std::string_view bytes) {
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
        // Stays 0 for a byte that can start no sequence: a stray continuation byte, C0, C1, or F5
        // and above.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // A smaller second byte would encode a value below U+0800, which has a shorter form;
            // F0 has the same rule for values below U+10000.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k, ++j) {
            unsigned char lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
            if (j >= n || s[j] < lower || s[j] > upper) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(bytes.substr(i, len));
        } else {
            out += kReplacement;
        }
        // After a failure j stands on the byte that did not fit, which is then read as a possible
        // start. E2 82 41 gives one U+FFFD and then A.
        i = j;
    }
    return out;
}

}  // namespace desktop
