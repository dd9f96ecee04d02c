// The one application window: a GTK window holding a WebKit view that shows the page from the program's own
// URI scheme (registered secure and CORS-enabled) and carries the command bridge. Closing it only hides it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desktop/shell/assets.hpp"
#include "desktop/shell/bridge.hpp"
#include "desktop/shell/menu_bar.hpp"

namespace desktop::shell {

struct WindowOptions {
    std::string title = "Vartel Rorizar";
    int width = 1200, height = 700;  // inner size, logical pixels
    int min_width = 600, min_height = 400;
    std::string scheme = "vartel";  // the page's origin is <scheme>://app
    std::string start_path = "/index.html";
    const AssetSet* assets = nullptr;        // required; must outlive the window
    std::string policy;                      // base policy; each HTML answer adds script-src with its hashes
    bool developer_tools = false;            // on only in debug builds
    std::span<const std::uint8_t> icon_png;  // window icon, may be empty
    Dispatcher dispatcher;                   // the app's commands
    // Folders the program names to the page (its data directory): the page may reveal them although a
    // component of their path begins with a dot.
    std::vector<std::filesystem::path> named_folders;
    // The "mailto:" addresses the program names to the page (its support address): the only ones it may open.
    std::vector<std::string> mail_addresses;
};

enum class EditCommand { undo, redo, cut, copy, paste, select_all };

class Window {
public:
    virtual ~Window() = default;

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    virtual void unminimize() = 0;
    virtual void minimize() = 0;
    virtual void toggle_maximized() = 0;
    virtual void toggle_fullscreen() = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual bool visible() const = 0;

    // The web view's editing command on the focused element.
    virtual void edit(EditCommand command) = 0;
    // Replaces the menu bar.
    virtual void set_menu_bar(std::vector<MenuSection> sections) = 0;

    // The page's origin ("vartel://app") and the address the view shows now.
    virtual std::string origin() const = 0;
    virtual std::string uri() const = 0;
    virtual void load_uri(const std::string& uri) = 0;
    // Called on the main thread each time a page has finished loading.
    virtual void on_load_finished(std::function<void()> callback) = 0;
    // Runs `body` as the body of an async function in the page; the JSON text of its result, or the text of
    // what it threw.
    virtual void run_script(const std::string& body,
                            std::function<void(std::expected<std::string, std::string>)> done) = 0;
    // Writes what the view shows as a PNG file.
    virtual void snapshot(const std::filesystem::path& png,
                          std::function<void(std::expected<void, std::string>)> done) = 0;
};

// Builds the window (hidden) and loads the page; the error text when the web view cannot be made.
std::expected<std::unique_ptr<Window>, std::string> create_window(WindowOptions options);

}  // namespace desktop::shell
