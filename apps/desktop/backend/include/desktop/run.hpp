// The program from its first line to its exit status: error reports, the private data directory, one instance
// per user, the toolkit, the set-up with the start-up task, the window with the page and its bridge, the menu
// bar and the tray item, the main loop, and the exit sequence (or a restart).
#pragma once

#include <string_view>
#include <vector>

#include "desktop/dispatcher.hpp"

namespace desktop {

inline constexpr std::string_view kIdentifier = "de.vartel.connect";
inline constexpr std::string_view kProductName = "Vartel Rorizar";

// The commands the page calls: the core's table with the updater's rows in place of their placeholders.
std::vector<Command> program_commands();

// The exit status: 0 after a quit or a hand-over to the running instance.
int run(int argc, char** argv);

}  // namespace desktop
