// The one status-notifier item of the program (AppIndicator): its icon, tooltip and menu. AppIndicator delivers
// no left click: the menu's first item is the way to the window (a middle click activates it where the host
// sends one).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace desktop::shell {

struct TrayItem {
    std::string id;     // "open", "quit"
    std::string label;  // "Status öffnen", "Beenden"
};

struct TrayOptions {
    std::string id;       // the item's name on the bus, e.g. the bundle identifier
    std::string tooltip;  // the product name
    std::span<const std::uint8_t> icon_png;
    std::filesystem::path icon_dir;  // a private folder the icon file is written to
    std::vector<TrayItem> items;
    std::function<void(const std::string& id)> on_menu;  // main thread
};

class Tray {
public:
    virtual ~Tray() = default;
};

// The item, registered for the life of the returned object; the error text when it cannot be built.
std::expected<std::unique_ptr<Tray>, std::string> create_tray(TrayOptions options);

}  // namespace desktop::shell
