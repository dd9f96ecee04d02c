#include "desktop/shell/main_loop.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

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

std::function<void()> g_display_lost;  // set on the main thread before the loop runs

#ifdef GDK_WINDOWING_X11
// Xlib calls this on the main thread when the display's connection broke; it must not return. GDK's own handler
// ends the process at once, without the exit sequence.
int display_gone(Display*) {
    static bool once = false;
    if (!std::exchange(once, true) && g_display_lost) g_display_lost();
    ::_exit(1);
}
#endif

// The web engine's allocator hands free memory back on a thread of its own that wakes every 100 ms and goes to
// sleep only after 10 s with nothing to do: a bridge message every few seconds keeps it awake for good, and on
// a virtual machine each wake-up is dear. After 300 ms of nothing to do it sleeps until memory is freed again.
// The allocator publishes the setting; it is changed only where it holds the value it is known to start with.
void let_allocator_sleep() {
    constexpr double kKnownDefault = 10'000, kQuiet = 300;
    if (auto* timeout = static_cast<double*>(::dlsym(RTLD_DEFAULT, "pas_scavenger_deep_sleep_timeout_in_milliseconds"));
        timeout && *timeout == kKnownDefault)
        *timeout = kQuiet;
}

// The script engine stops threads for its collector with SIGUSR1 unless told otherwise before it starts; a
// SIGUSR1 from outside then crashed the process. It gets SIGPWR, which only a power daemon sends to init, and
// SIGUSR1 quits like the other signals.
void move_collector_signal() {
    using Configure = bool (*)(int);
    if (auto* configure = reinterpret_cast<Configure>(::dlsym(RTLD_DEFAULT, "JSConfigureSignalForGC")))
        (void)configure(SIGPWR);
}

}  // namespace

std::expected<void, std::string> init_toolkit(int& argc, char**& argv) {
    g_main_thread = std::this_thread::get_id();
    // The web engine's own memory watch (a thread here reading the system's memory figures every few seconds,
    // and the page's process measuring itself) costs an agent that idles for days more than its small page
    // does. Set before any thread runs; a value the user set stays.
    ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
    // The script engine's collector marks alone, in this process and the page's: the heaps are a few megabytes,
    // and the helper threads it would otherwise make anew for each collection at rest cost more than they save.
    ::setenv("JSC_numberOfGCMarkers", "1", 0);
    let_allocator_sleep();
    move_collector_signal();
    // A display that is only coming up (a start at login, a loaded machine) is given a few seconds.
    for (int attempt = 0; !gtk_init_check(&argc, &argv); ++attempt) {
        const bool named = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
        if (attempt == 15 || !named) return std::unexpected("Keine Anzeige verfügbar (DISPLAY nicht gesetzt?)");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return {};
}

void run_main_loop() {
    if (std::exchange(g_quit_pending, false)) return;
    gtk_main();
}

void quit_main_loop() {
    invoke_on_main([] {
        if (gtk_main_level() > 0)
            gtk_main_quit();
        else
            g_quit_pending = true;
    });
}

void invoke_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    // Never g_main_context_invoke from here: while nobody runs the loop (before gtk_main) it calls `fn` on this
    // thread, beside the main thread building the window.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), destroy_fn);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

void on_display_lost(std::function<void()> fn) {
    g_display_lost = std::move(fn);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(&display_gone);
#endif
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

}  // namespace desktop::shell
