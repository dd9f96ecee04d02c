/*
 * Maps the two help entries to their addresses, passes the address to the opener it is given and
 * logs a failure.
 */
#include "desktop/app/menu.hpp"

#include <spdlog/spdlog.h>

#include "desktop/core/app_info.hpp"

namespace desktop::menu {

std::optional<std::string> target_for(std::string_view id) {
    if (id == kHelpOpen) return std::string(help_url());
    if (id == kHelpSupport) return std::string(support_mailto());
    return std::nullopt;
}

void handle_event(std::string_view id, const OpenAsync& open) {
    auto target = target_for(id);
    if (!target) return;
    // The callback holds its own copy of the address, because it may run after this function has
    // returned.
    open(*target, [target = *target](std::expected<void, std::string> opened) {
        if (opened) return;
        // The line names the menu as its target; the user sees nothing.
        spdlog::default_logger()->clone("menu")->warn("{} konnte nicht geöffnet werden: {}", target, opened.error());
    });
}

}  // namespace desktop::menu
