// The GTK window behind a Window, for the shell's own dialogs. Internal to the shell.
#pragma once

#include <gtk/gtk.h>

#include "desktop/shell/window.hpp"

namespace desktop::shell {

// The toplevel of a window made by create_window; null for any other Window.
GtkWindow* native_window(Window* window);

}  // namespace desktop::shell
