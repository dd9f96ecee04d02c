#include "desktop/core/open_address.hpp"

namespace desktop {

bool is_openable_address(std::string_view url) { return platform::check_web_address(url).has_value(); }

std::optional<std::string> record_address(std::string_view url) {
    if (!platform::check_https_address(url)) return std::nullopt;
    return std::string(url);
}

std::expected<void, std::string> open_cloud_address(platform::Opener& opener, std::string_view url) {
    // The opener checks the address itself; its refusal is the German text the page shows.
    if (auto opened = opener.open_url(url); !opened) return std::unexpected(std::move(opened.error().message));
    return {};
}

}  // namespace desktop
