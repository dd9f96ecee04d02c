// The program from its first line to its exit status: error reports, the private data directory, one instance
// per user, the toolkit, the set-up with the start-up task, the window with the page and its bridge, the menu
// bar and the tray item, the main loop, and the exit sequence (or a restart).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/dispatcher.hpp"

namespace desktop {

namespace shell {
class Window;
}

inline constexpr std::string_view kIdentifier = "de.vartel.connect";
inline constexpr std::string_view kProductName = "Vartel Rorizar";

// A driver of the running program from outside, for tests and benchmarks only: the shipped entry (main.cpp)
// hands none in. attach() is called on the main thread once the window and the tray exist, before the main
// loop runs; detach() when the main loop has ended, before the window goes. Both on the main thread.
struct ProgramControl {
    shell::Window* window = nullptr;
    std::function<void(const std::string& id)> tray_item;  // as a choice in the tray's menu ("open", "quit")
};
class Driver {
public:
    virtual ~Driver() = default;
    virtual void attach(ProgramControl control) = 0;
    virtual void detach() = 0;
};

// The window's content security policy: connect-src also lets the page reach the origin of `dsn`, where its own
// error reports go; none, a placeholder or a malformed DSN adds nothing.
std::string window_policy(std::optional<std::string_view> dsn);

// The 51 commands the page calls: the core's table and the updater's rows.
std::vector<Command> program_commands();

// The exit status: 0 after a quit or a hand-over to the running instance.
int run(int argc, char** argv, Driver* driver = nullptr);

}  // namespace desktop
