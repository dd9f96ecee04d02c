// The window's menu bar: sections of entries, each entry with the callback that its activation runs on the
// main thread. application_menu builds the program's German sections; About, Quit and the help entries call
// the app's handlers, the editing and window entries act on the window themselves.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace desktop::shell {

class Window;

struct MenuEntry {
    std::string id;     // the menu id handed to the app's handler ("help_open" ...); empty for standard entries
    std::string label;  // empty: a separator line
    std::function<void()> activate;
    std::string accelerator;  // GTK accelerator text ("<Control>q"), or empty
};

struct MenuSection {
    std::string title;
    std::vector<MenuEntry> entries;
};

struct MenuHandlers {
    std::function<void()> about;
    std::function<void()> quit;
    std::function<void(const std::string& id)> custom;  // "help_open", "help_support"
};

// "<app>", "Bearbeiten", "Ansicht", "Fenster", "Hilfe" with the entries this desktop has (no Services, Hide,
// Hide Others or Show All).
std::vector<MenuSection> application_menu(const std::string& app_name, Window& window, MenuHandlers handlers);

}  // namespace desktop::shell
