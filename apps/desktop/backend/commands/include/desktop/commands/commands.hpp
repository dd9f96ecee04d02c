// The page's named commands apart from the updater's four: the table that names each one's handler and
// arguments, and the handlers that work on the state alone.
#pragma once

#include <vector>

#include "desktop/core/dispatcher.hpp"

namespace desktop {

// The page's 47 commands that are not the updater's; the program adds the updater's rows (program_commands).
std::vector<Command> command_table();

// Handlers of the commands that work on the state alone.
Reply get_app_info(const Ctx& ctx);
Reply get_started_at(const Ctx& ctx);

}  // namespace desktop
