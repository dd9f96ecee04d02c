// The page's 51 named commands: the table that names each one's handler and arguments, and the handlers that
// work on the state alone.
#pragma once

#include <vector>

#include "desktop/dispatcher.hpp"

namespace desktop {

// The 51 commands of the page.
std::vector<Command> command_table();

// Handlers of the commands that work on the state alone.
Reply get_app_info(const Ctx& ctx);
Reply get_started_at(const Ctx& ctx);
Reply get_update_status(const Ctx& ctx);

}  // namespace desktop
