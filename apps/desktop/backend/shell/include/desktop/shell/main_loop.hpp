// The GTK main loop on the process's main thread, and the one road from other threads back to it. Every other
// call of the shell is made on the main thread.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace desktop::shell {

// Opens the display and sets GTK up; the error text when there is no display to open. Call once, first.
std::expected<void, std::string> init_toolkit(int& argc, char**& argv);

// Runs the main loop until quit_main_loop; returns on the main thread.
void run_main_loop();
// Ends run_main_loop from any thread (the loop finishes its current event first).
void quit_main_loop();

// Runs `fn` on the main thread: at once when called there, else as soon as the loop gets to it (never on the
// calling thread, also before the loop runs).
void invoke_on_main(std::function<void()> fn);
// `fn` runs on the main thread when the connection to the display breaks (an X server gone, a session ended);
// the process then ends with status 1 once it returns. Call after init_toolkit.
void on_display_lost(std::function<void()> fn);
bool on_main_thread();

}  // namespace desktop::shell
