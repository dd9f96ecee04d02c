// An updater source that reaches across to a command.
#include "desktop/commands/settings.hpp"
