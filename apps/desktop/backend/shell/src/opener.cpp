/*
 * Opens files and addresses with the desktop's default program, shows files in the file manager,
 * and checks what a page asks to open. DesktopOpener tests a path first, then moves to the main
 * thread and starts an asynchronous GLib call. One heap-allocated job travels through the
 * callbacks until the result is reported. Revealing asks the session bus first and falls back to
 * opening the containing folder. The two page checks at the end stand apart: they only judge a
 * text and open nothing.
 */
#include "desktop/shell/opener.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "desktop/shell/main_loop.hpp"

namespace desktop::shell {
namespace {

// GLib's words ("Operation not supported") go to the log; the page reads the kind of failure in German.
std::string open_failure_text(GError* error) {
    // Stays as it is for errors of other domains or codes, and when GLib gave no error at all.
    std::string text = "Das Öffnen ist fehlgeschlagen";
    if (error && error->domain == G_IO_ERROR) {
        if (error->code == G_IO_ERROR_NOT_SUPPORTED)
            text = "Vorgang nicht unterstützt: kein Programm zum Öffnen eingerichtet";
        else if (error->code == G_IO_ERROR_NOT_FOUND)
            text = "Kein Programm zum Öffnen gefunden";
        else if (error->code == G_IO_ERROR_PERMISSION_DENIED)
            text = "Zugriff verweigert";
    }
    // Logged before the error is freed, since the message belongs to it. This function takes over
    // the error, so callers must not use it afterwards.
    spdlog::warn("Öffnen fehlgeschlagen: {}", error && error->message ? error->message : "unbekannter Fehler");
    if (error) g_error_free(error);
    return text;
}

struct OpenJob {
    OpenDone done;
    std::vector<std::filesystem::path> paths;
};

// Ends a job on every path: the callback runs at most once, then the job is deleted, so no caller
// may touch it after this.
void finish(OpenJob* job, std::expected<void, std::string> result) {
    if (job->done) job->done(std::move(result));
    delete job;
}

void launched(GObject*, GAsyncResult* res, gpointer data) {
    GError* error = nullptr;
    auto* job = static_cast<OpenJob*>(data);
    if (!g_app_info_launch_default_for_uri_finish(res, &error)) {
        finish(job, std::unexpected(open_failure_text(error)));
        return;
    }
    finish(job, {});
}

// Passes the job on to launched(), which ends it whether the start succeeded or not.
void launch(std::string uri, OpenJob* job) {
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, launched, job);
}

std::string file_uri(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return out;
}

void shown(GObject* source, GAsyncResult* res, gpointer data) {
    auto* job = static_cast<OpenJob*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (reply) {
        g_variant_unref(reply);
        finish(job, {});
        return;
    }
    // The job is still unfinished here: the fallback takes it over, and its outcome is the one
    // reported.
    g_clear_error(&error);
    // No file manager on the bus: the folder itself, with whatever handles folders.
    launch(file_uri(job->paths.front().parent_path()), job);
}

void got_bus(GObject*, GAsyncResult* res, gpointer data) {
    auto* job = static_cast<OpenJob*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(res, &error);
    if (!bus) {
        g_clear_error(&error);
        launch(file_uri(job->paths.front().parent_path()), job);
        return;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : job->paths) g_variant_builder_add(&uris, "s", file_uri(p).c_str());
    // The call takes over the builder's contents. Without auto-start only a file manager already
    // on the bus answers; otherwise, or after 5 seconds without a reply, shown() opens the folder.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, shown, job);
    g_object_unref(bus);
}

// local@domain of letters, digits and ". _ + -" only: no query, no escapes, no second address.
bool plain_mail_address(std::string_view address) {
    const std::size_t at = address.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 >= address.size() || address.size() > 254) return false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const bool ok = alnum || c == '.' || c == '-' || (i < at && (c == '_' || c == '+')) || i == at;
        if (!ok) return false;
    }
    return true;
}

// The page reads which path could not be opened and why, in German.
std::expected<void, platform::ShellError> readable(const std::filesystem::path& path) {
    // stat follows links, so a link whose target is gone counts as not found. It does not test
    // whether the file's contents may be read.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {};
    // Kept at once, because building the strings below may change errno.
    const int error = errno;
    std::string why = error == ENOENT || error == ENOTDIR ? "nicht gefunden"
                      : error == EACCES                   ? "Zugriff verweigert"
                                                          : "nicht lesbar";
    return std::unexpected(platform::ShellError{path.string() + ": " + why});
}

// Turns the plain error text used inside this code into the ShellError the platform interface
// expects.
OpenDone relay(platform::OpenDone done) {
    return [done = std::move(done)](std::expected<void, std::string> r) {
        if (r) {
            done({});
        } else {
            done(std::unexpected(platform::ShellError{std::move(r.error())}));
        }
    };
}

class DesktopOpener final : public platform::Opener {
public:
    void open_path(const std::filesystem::path& path, platform::OpenDone done) override {
        // A failed check calls back at once on the caller's thread; later results arrive on the
        // main thread.
        if (auto ok = readable(path); !ok) {
            done(std::move(ok));
            return;
        }
        invoke_on_main([uri = file_uri(path), done = std::move(done)]() mutable {
            open_uri_async(std::move(uri), relay(std::move(done)));
        });
    }

    void reveal(const std::filesystem::path& file, platform::OpenDone done) override {
        if (auto ok = readable(file); !ok) {
            done(std::move(ok));
            return;
        }
        invoke_on_main([file, done = std::move(done)]() mutable { reveal_async({file}, relay(std::move(done))); });
    }

protected:
    void launch_url(const std::string& url, platform::OpenDone done) override {
        invoke_on_main([url, done = std::move(done)]() mutable { open_uri_async(url, relay(std::move(done))); });
    }
};

}  // namespace

std::shared_ptr<platform::Opener> desktop_opener() { return std::make_shared<DesktopOpener>(); }

void open_uri_async(std::string uri, OpenDone done) { launch(std::move(uri), new OpenJob{std::move(done), {}}); }

void reveal_async(std::vector<std::filesystem::path> paths, OpenDone done) {
    // Nothing to show counts as success. The return also guarantees the callbacks a first path,
    // whose parent folder the fallback opens.
    if (paths.empty()) {
        if (done) done({});
        return;
    }
    auto* job = new OpenJob{std::move(done), std::move(paths)};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, got_bus, job);
}

std::expected<void, std::string> check_page_url(std::string_view url, const std::vector<std::string>& mail_addresses) {
    if (url.starts_with("https://")) {
        if (auto ok = platform::check_https_address(url); !ok) return std::unexpected(std::move(ok.error().message));
        return {};
    }
    // A mail program takes more than an address from a "mailto:" link (attachments, copies, a body): only the
    // program's own addresses pass, and only as plain addresses.
    if (url.starts_with("mailto:") && plain_mail_address(url.substr(7)) &&
        std::find(mail_addresses.begin(), mail_addresses.end(), url) != mail_addresses.end())
        return {};
    return std::unexpected(std::string(platform::kWebAddressRefused));
}

std::expected<void, std::string> check_page_path(std::string_view path,
                                                 const std::vector<std::filesystem::path>& named_folders) {
    // "**" matches any run of components, but a component that begins with a dot only literally.
    std::size_t start = 0;
    for (const auto& folder : named_folders) {
        const std::string root = folder.lexically_normal().string();
        // A folder that still ends in a slash after normalising, "/" among them, is skipped and
        // exempts nothing.
        if (root.empty() || root.back() == '/') continue;
        if (path == root) return {};
        // Below the folder every component is checked, ".." included.
        if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
            start = root.size() + 1;
            break;
        }
    }
    // Goes through the components from start on; empty ones, as from a leading or doubled slash,
    // pass. After the last one start lies beyond the end, which stops the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start && path[start] == '.') return std::unexpected(std::string(kPathRefused));
        start = end + 1;
    }
    return {};
}

}  // namespace desktop::shell
