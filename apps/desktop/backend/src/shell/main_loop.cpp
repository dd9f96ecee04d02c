#include "desktop/shell/main_loop.hpp"

#include <cstdlib>
#include <thread>
#include <utility>

#include <gtk/gtk.h>

namespace desktop::shell {
namespace {

std::thread::id g_main_thread = std::this_thread::get_id();
// A quit that came before the loop ran (a restart or a signal during start-up) still ends it; main thread only.
bool g_quit_pending = false;

gboolean run_once(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void destroy_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::expected<void, std::string> init_toolkit(int& argc, char**& argv) {
    g_main_thread = std::this_thread::get_id();
    // The web engine's own memory watch (a thread here reading the system's memory figures every few seconds,
    // and the page's process measuring itself) costs an agent that idles for days more than its small page
    // does. Set before any thread runs; a value the user set stays.
    ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
    if (!gtk_init_check(&argc, &argv)) return std::unexpected("Keine Anzeige verfügbar (DISPLAY nicht gesetzt?)");
    return {};
}

void run_main_loop() {
    if (std::exchange(g_quit_pending, false)) return;
    gtk_main();
}

void quit_main_loop() {
    invoke_on_main([] {
        if (gtk_main_level() > 0) gtk_main_quit();
        else g_quit_pending = true;
    });
}

void invoke_on_main(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)),
                               destroy_fn);
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

}  // namespace desktop::shell
