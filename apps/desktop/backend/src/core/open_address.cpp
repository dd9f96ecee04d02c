#include "desktop/open_address.hpp"

#include "proxy_core/text.hpp"

namespace desktop {

bool is_openable_address(std::string_view url) {
    return proxy_core::is_valid_utf8(url) && platform::check_web_address(url).has_value();
}

std::expected<void, std::string> open_cloud_address(platform::Opener& opener, std::string_view url) {
    // Bytes that are no text could be read differently by the browser than by the check.
    if (!proxy_core::is_valid_utf8(url)) return std::unexpected(std::string(kAddressRefused));
    // The opener checks the address itself; its refusal is the German text the page shows.
    if (auto opened = opener.open_url(url); !opened) return std::unexpected(std::move(opened.error().message));
    return {};
}

}  // namespace desktop
