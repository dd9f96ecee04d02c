// What the About page shows of this build and of the machine: version, revision, build time, operating system,
// data directory and the maker's addresses.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "proxy_core/records/json.hpp"

namespace desktop {

struct AppInfo {
    std::string version;
    std::string commit;    // 12 lower-case hex digits
    std::string built_at;  // RFC 3339, UTC, whole seconds, "Z"
    std::string os;
    std::string os_version;
    std::string arch;
    std::string data_dir;
    std::string help_url;
    std::string support_mailto;
    std::string copyright;
    std::string short_description;
    std::string website;

    // The twelve keys in this order.
    proxy_core::json::OJson to_json() const;
    bool operator==(const AppInfo&) const = default;
};

// The package version of the running build.
std::string_view package_version();
// The build's help page and support address (mailto:), for the menu and the window.
std::string_view help_url();
std::string_view support_mailto();
// The processor architecture the build is for ("x86_64", "aarch64", ...).
std::string_view build_arch();

// The operating system's version as the system reports it ("Unknown" when it reports none).
std::string os_version_report();

// The build's values with this version, data directory text and operating-system version report.
AppInfo app_info(std::string_view version, std::string_view data_dir);
AppInfo app_info(std::string_view version, std::string_view data_dir, std::string_view os_report);

// The path as UTF-8 text; each ill-formed byte sequence becomes one U+FFFD.
std::string path_text(const std::filesystem::path& path);
std::string lossy_utf8(std::string_view bytes);

}  // namespace desktop
