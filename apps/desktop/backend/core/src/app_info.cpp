/*
 * Gathers what the application tells about itself: build constants, the processor type, the
 * system's version and the data directory, written out as one JSON object. The system's version is
 * read from the os-release files on each call of the two-argument app_info, which hands it to the
 * three-argument one; that one touches no file.
 */
#include "desktop/core/app_info.hpp"

#include <fstream>

#include "build_info.hpp"
#include "proxy_core/records/text.hpp"

namespace desktop {

using proxy_core::json::OJson;

namespace {

#if defined(__x86_64__)
// Chosen when compiling, so it names the build's target: a 32-bit x86 build reports x86 on a
// 64-bit machine too.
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

// VERSION_ID of an os-release file, unquoted; empty when the file or the key is missing.
std::string os_release_version(const char* file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "VERSION_ID=";
        if (!line.starts_with(kKey)) continue;
        std::string value = line.substr(kKey.size());
        // VERSION_ID="24.04" gives 24.04; unequal quotes stay as they are. The size test comes
        // first because front() and back() need a non-empty string, and a lone quote is no pair.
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

std::string_view help_url() { return build::kHelpUrl; }

std::string_view support_mailto() { return build::kSupportMailto; }

std::string_view build_arch() { return kArch; }

std::string os_version_report() {
    // The file under /etc wins; an empty VERSION_ID counts like a missing one and moves on to the
    // next file.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (auto v = os_release_version(file); !v.empty()) return v;
    }
    return "Unknown";
}

AppInfo app_info(std::string_view version, std::string_view data_dir) {
    return app_info(version, data_dir, os_version_report());
}

AppInfo app_info(std::string_view version, std::string_view data_dir, std::string_view os_report) {
    // "Unknown" is the marker os_version_report returns when neither file helps; it is turned into
    // German here, so both places must keep the same spelling.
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

// A Linux path is plain bytes and need not be UTF-8, so the result is for showing and may no
// longer open the file.
std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string lossy_utf8(std::string_view bytes) { return proxy_core::lossy_utf8(bytes); }

}  // namespace desktop
