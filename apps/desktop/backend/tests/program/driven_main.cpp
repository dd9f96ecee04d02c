// The program with a driver for tests and benchmarks: the same run() as the shipped entry, plus a control
// socket at $VC_DRIVER_SOCKET. Each connection carries one JSON request line and gets one JSON answer line:
//   {"op":"script","body":"..."}  the body of an async function in the page -> {"ok":true,"value":"<json>"}
//   {"op":"snapshot","png":"/path"}                                          -> {"ok":true}
//   {"op":"visible"} / {"op":"uri"} / {"op":"painted"}  (first paint: steady-clock ns, 0 while not yet)
//   {"op":"load","uri":"..."}  the window loads an address as a drop of a file would have it
//   {"op":"drop_targets"}  the type names of the widgets of the windows that take drops
//   {"op":"resize","width":800,"height":600}  the program's window to that size (the page sees it a little later)
//   {"op":"close"}   as the window manager's close button
//   {"op":"tray","id":"open"|"quit"}  as a choice in the tray's menu
// Without the variable it runs as the plain program. Only test builds make this executable.
// $VC_DRIVER_UPDATE_BASE, $VC_DRIVER_UPDATE_KEY and $VC_DRIVER_UPDATE_CA put a test's update server, its signing
// key and its certificate authority in place of the build's.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "desktop/app/run.hpp"
#include "desktop/shell/main_loop.hpp"
#include "desktop/shell/window.hpp"
#include "desktop/updater/updater.hpp"

namespace {

namespace shell = desktop::shell;
using nlohmann::json;

void write_line(int fd, const json& answer) {
    std::string text = answer.dump() + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class SocketDriver final : public desktop::Driver {
public:
    explicit SocketDriver(std::string path) : path_(std::move(path)) {}
    ~SocketDriver() override { stop(); }

    void attach(desktop::ProgramControl control) override {
        control_ = std::move(control);
        live_ = std::make_shared<bool>(true);
        control_.window->on_load_finished([this, live = live_] {
            if (!*live || painted_ns_ != 0) return;
            // Two animation frames after the load: the page has been drawn at least once.
            control_.window->run_script(
                "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;",
                [this, live](auto) {
                    if (*live && painted_ns_ == 0) painted_ns_ = steady_ns();
                });
        });
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path_.c_str());
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            std::perror("driver socket");
            std::exit(3);
        }
        thread_ = std::thread([this] { serve(); });
    }

    void detach() override {
        *live_ = false;
        stop();
    }

private:
    void stop() {
        if (!thread_.joinable()) return;
        char c = 0;
        (void)!::write(wake_[1], &c, 1);
        thread_.join();
        ::close(listen_fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        ::unlink(path_.c_str());
    }

    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string line;
            char buf[4096];
            while (line.find('\n') == std::string::npos) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                line.append(buf, static_cast<std::size_t>(n));
            }
            json request = json::parse(line, nullptr, false);
            if (!request.is_object()) {
                write_line(fd, {{"ok", false}, {"error", "bad request"}});
                continue;
            }
            shell::invoke_on_main([this, fd, request, live = live_] {
                if (!*live) return write_line(fd, {{"ok", false}, {"error", "ended"}});
                handle(fd, request);
            });
        }
    }

    // On the main thread; answers `fd` now or when the window has done it.
    void handle(int fd, const json& request) {
        const std::string op = request.value("op", "");
        shell::Window* window = control_.window;
        if (op == "script") {
            window->run_script(request.value("body", ""), [fd](std::expected<std::string, std::string> r) {
                if (r)
                    write_line(fd, {{"ok", true}, {"value", *r}});
                else
                    write_line(fd, {{"ok", false}, {"error", r.error()}});
            });
        } else if (op == "snapshot") {
            window->snapshot(request.value("png", ""), [fd](std::expected<void, std::string> r) {
                if (r)
                    write_line(fd, {{"ok", true}});
                else
                    write_line(fd, {{"ok", false}, {"error", r.error()}});
            });
        } else if (op == "visible") {
            write_line(fd, {{"ok", true}, {"value", window->visible()}});
        } else if (op == "uri") {
            write_line(fd, {{"ok", true}, {"value", window->uri()}});
        } else if (op == "painted") {
            write_line(fd, {{"ok", true}, {"value", painted_ns_.load()}});
        } else if (op == "load") {
            window->load_uri(request.value("uri", ""));
            write_line(fd, {{"ok", true}});
        } else if (op == "drop_targets") {
            write_line(fd, {{"ok", true}, {"value", drop_targets()}});
        } else if (op == "resize") {
            resize_toplevel(request.value("width", 0), request.value("height", 0));
            write_line(fd, {{"ok", true}});
        } else if (op == "close") {
            close_toplevel();
            write_line(fd, {{"ok", true}});
        } else if (op == "tray") {
            // The answer goes first: "quit" ends the loop that would deliver it.
            write_line(fd, {{"ok", true}});
            control_.tray_item(request.value("id", ""));
        } else {
            write_line(fd, {{"ok", false}, {"error", "unknown op " + op}});
        }
    }

    // The type names of the widgets of the windows that would take a drag and drop.
    static json drop_targets() {
        json names = json::array();
        std::function<void(GtkWidget*)> visit = [&](GtkWidget* w) {
            if (gtk_drag_dest_get_target_list(w)) names.push_back(G_OBJECT_TYPE_NAME(w));
            if (GTK_IS_CONTAINER(w)) {
                GList* children = gtk_container_get_children(GTK_CONTAINER(w));
                for (GList* c = children; c; c = c->next) visit(GTK_WIDGET(c->data));
                g_list_free(children);
            }
        };
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) visit(GTK_WIDGET(l->data));
        g_list_free(tops);
        return names;
    }

    // As a user drags the window's edge: every shown top-level window of the program (there is one).
    static void resize_toplevel(int width, int height) {
        if (width <= 0 || height <= 0) return;
        for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
            GtkWidget* w = GTK_WIDGET(l->data);
            if (gtk_widget_get_visible(w) && gtk_window_get_window_type(GTK_WINDOW(w)) == GTK_WINDOW_TOPLEVEL)
                gtk_window_resize(GTK_WINDOW(w), width, height);
        }
    }

    // What a window manager sends when its close button is pressed.
    static void close_toplevel() {
        for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
            GtkWidget* w = GTK_WIDGET(l->data);
            if (!gtk_widget_get_visible(w) || gtk_window_get_window_type(GTK_WINDOW(w)) != GTK_WINDOW_TOPLEVEL)
                continue;
            GdkWindow* gdk = gtk_widget_get_window(w);
            if (!gdk) continue;
            GdkEvent* close = gdk_event_new(GDK_DELETE);
            close->any.window = GDK_WINDOW(g_object_ref(gdk));
            gtk_main_do_event(close);
            gdk_event_free(close);
        }
    }

    std::string path_;
    desktop::ProgramControl control_;
    std::shared_ptr<bool> live_ = std::make_shared<bool>(false);
    std::atomic<std::int64_t> painted_ns_{0};
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    if (const char* base = std::getenv("VC_DRIVER_UPDATE_BASE"); base && *base) {
        auto config = desktop::updater::default_config();
        config.update_base = base;
        const char* key = std::getenv("VC_DRIVER_UPDATE_KEY");
        config.pubkey = key ? key : "";
        if (const char* ca = std::getenv("VC_DRIVER_UPDATE_CA"); ca && *ca) config.ca_file = ca;
        desktop::updater::configure(std::move(config));
    }
    const char* socket = std::getenv("VC_DRIVER_SOCKET");
    if (!socket || !*socket) return desktop::run(argc, argv);
    SocketDriver driver(socket);
    return desktop::run(argc, argv, &driver);
}
