/*
 * Builds a GTK window around a WebKit view whose pages come from the program's own URI scheme. The
 * build step sets up the web context, script bridge, view and window in that order, and loads the
 * start page last, once the handlers are connected. GTK and WebKit call back through static
 * functions that get the window object as user data, so the destructor cuts those links before it
 * destroys the widgets. Scripts and snapshots run asynchronously: a heap job carries the caller's
 * callback, and the completion function frees it.
 */
#include "desktop/shell/window.hpp"

#include <algorithm>
#include <memory>

#include <cairo.h>
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include "gtk_shell_window.hpp"
#include "platform/utf8.hpp"
#include "gtk_window.hpp"

namespace desktop::shell {

namespace {

// Takes over the error and frees it, so the caller must not touch the pointer afterwards. A null
// error, or one without a message, yields the fallback text.
std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unbekannter Fehler";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

// A text from outside as one log line: control characters (C1 too) written out, cut at 200 bytes on a
// character's boundary.
std::string log_text(std::string_view text) { return platform::shown_line(text, 200); }

// Handlers go before the widgets: destroying the window can still emit signals, and those would
// reach a half-destroyed object. The content manager is reached while the view still holds it, as
// build() gave up its own reference.
GtkShellWindow::~GtkShellWindow() {
    release_parked(*parked_);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        if (content_) g_signal_handlers_disconnect_by_data(content_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

// Runs once, before other methods that use the view or the window. On an early error return
// window_ is still null, and the destructor then skips the signal and widget cleanup.
std::expected<void, std::string> GtkShellWindow::build() {
    origin_ = options_.scheme + "://app";
    // The page keeps nothing in the browser's storage: website data and cache stay in memory, and no folder
    // of the web engine appears beside the data folder.
    context_.reset(webkit_web_context_new_ephemeral());
    // The context must know the scheme before the first load, otherwise the start page would find
    // no handler.
    webkit_web_context_register_uri_scheme(context_.get(), options_.scheme.c_str(), &GtkShellWindow::serve, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    // Marked as secure, the pages count as a secure context, which some web interfaces demand; the
    // CORS mark lets cross-origin requests to the scheme follow the CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());

    content_ = webkit_user_content_manager_new();
    const std::string world(kBridgeWorld);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_, std::string(kBridgeHandler).c_str(), world.c_str()))
        return std::unexpected("Befehlskanal der Seite konnte nicht eingerichtet werden");
    // The part after the double colon is the signal's detail. It has to equal the registered
    // handler name, or on_message is not called.
    std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(&GtkShellWindow::on_message), this);
    // Only the main frame of the program's own page gets the bridge; the handler is seen only in the bridge's
    // own script world, whose one script runs there.
    std::string own_pages = origin_ + "/*";
    const char* allow[] = {own_pages.c_str(), nullptr};
    // This script runs in the page's own world, the next one in the bridge world. Both start
    // before the page's scripts, so the bridge is in place when those run.
    WebKitUserScript* script =
        webkit_user_script_new(page_bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    // The manager keeps its own reference to the first script, so the variable can be used again
    // here.
    script =
        webkit_user_script_new_for_world(world_bridge_script(origin_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);

    // Context and content manager can be given only at construction, so the view is created
    // through its properties instead of a plain constructor.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", content_, nullptr));
    g_object_unref(content_);  // the view holds it now
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, options_.developer_tools);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShellWindow::on_load_changed), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShellWindow::on_context_menu), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShellWindow::on_create), this);
    // No page of ours takes drops: a file dropped on the view must not be loaded into it.
    gtk_drag_dest_unset(GTK_WIDGET(view_));

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options_.title.c_str());
    gtk_window_set_default_size(window_, options_.width, options_.height);
    GdkGeometry geometry{};
    geometry.min_width = options_.min_width;
    geometry.min_height = options_.min_height;
    // The default size is merely a first wish; this hint is what stops the user from shrinking the
    // window below the minimum.
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    set_icon();
    accel_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accel_);
    // The window holds the group now, so accel_ stays valid as long as the window does.
    g_object_unref(accel_);
    box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    // Packed at the end and expanding, the view takes the space left over, and a widget packed at
    // the start later sits above it.
    gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));
    // Shows the box and its content but not the window, which stays hidden until it is shown
    // separately.
    gtk_widget_show_all(GTK_WIDGET(box_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShellWindow::on_state), this);

    load_uri(origin_ + options_.start_path);
    return {};
}

// The command acts on whatever has the focus or selection in the page. The starting value keeps
// the name non-null even for a value outside the listed cases.
void GtkShellWindow::edit(EditCommand command) {
    const char* name = WEBKIT_EDITING_COMMAND_COPY;
    switch (command) {
        case EditCommand::undo:
            name = WEBKIT_EDITING_COMMAND_UNDO;
            break;
        case EditCommand::redo:
            name = WEBKIT_EDITING_COMMAND_REDO;
            break;
        case EditCommand::cut:
            name = WEBKIT_EDITING_COMMAND_CUT;
            break;
        case EditCommand::copy:
            name = WEBKIT_EDITING_COMMAND_COPY;
            break;
        case EditCommand::paste:
            name = WEBKIT_EDITING_COMMAND_PASTE;
            break;
        case EditCommand::select_all:
            name = WEBKIT_EDITING_COMMAND_SELECT_ALL;
            break;
    }
    webkit_web_view_execute_editing_command(view_, name);
}

std::string GtkShellWindow::uri() const {
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
}

// The text is a function body, so a result needs a return: "return 1 + 1" delivers "2" to the
// callback. It runs in the page's main world, not the bridge's. The callback is called later
// without a check for emptiness, so it must hold a function.
void GtkShellWindow::run_script(const std::string& body,
                                std::function<void(std::expected<std::string, std::string>)> done) {
    auto* job = new ScriptJob{std::move(done)};
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &GtkShellWindow::script_done, job);
}

// Captures the part of the page now visible, not its full length. The path is copied into the job
// because the picture is written after this call has returned.
void GtkShellWindow::snapshot(const std::filesystem::path& png,
                              std::function<void(std::expected<void, std::string>)> done) {
    auto* job = new SnapshotJob{png, std::move(done)};
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &GtkShellWindow::snapshot_done, job);
}

// An icon that is missing or can't be decoded leaves the window without one and is not reported.
// The picture is read after the close, when the loader has seen all the data.
void GtkShellWindow::set_icon() {
    if (options_.icon_png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    if (gdk_pixbuf_loader_write(loader, options_.icon_png.data(), options_.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, icon);
    } else {
        // A loader has to be closed before its last reference goes, also after a failed write.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

// WebKit reports a load as finished after a failure too, so the callback means that loading ended,
// not that it succeeded.
void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (event == WEBKIT_LOAD_FINISHED && self->load_finished_) self->load_finished_();
}

gboolean GtkShellWindow::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                         gpointer data) {
    // Without developer tools the page's own context menu (reload, back) has nothing to offer either.
    return !static_cast<GtkShellWindow*>(data)->options_.developer_tools;
}

// Closing hides the window instead of ending it. TRUE stops GTK's default handler, which would
// destroy the window and leave window_ and view_ dangling.
gboolean GtkShellWindow::on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    return TRUE;
}

// Follows the state the window system reports, so the flag is also right when the user changes
// fullscreen from outside the program. FALSE passes the event on.
gboolean GtkShellWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<GtkShellWindow*>(data)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

void GtkShellWindow::script_done(GObject* source, GAsyncResult* result, gpointer data) {
    // Owns the job from here on, so it is freed on both the error and the success path. No window
    // object is needed, just the job and the source view.
    std::unique_ptr<ScriptJob> job(static_cast<ScriptJob*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        job->done(std::unexpected(take_message(error)));
        return;
    }
    // The result goes out as JSON text: a string arrives with its quotes, while undefined and
    // values JSON can't express become "null".
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    std::string out = text ? text : "null";
    g_free(text);
    g_object_unref(value);
    job->done(std::move(out));
}

// Calls the callback once on each path: with WebKit's reason if there is no picture, with cairo's
// if the file can't be written, otherwise with success.
void GtkShellWindow::snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        job->done(std::unexpected(take_message(error)));
        return;
    }
    cairo_status_t status = cairo_surface_write_to_png(surface, job->png.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        job->done(std::unexpected(std::string(cairo_status_to_string(status))));
        return;
    }
    job->done({});
}

// Gives null for a null window or another kind of Window. The pointer is borrowed and ends with
// the window object.
GtkWindow* native_window(Window* window) {
    auto* w = dynamic_cast<GtkShellWindow*>(window);
    return w ? w->gtk() : nullptr;
}

// The asset set is kept as a pointer and read at each page request, so it must outlive the window.
// If the build fails, the half-built window is destroyed on return.
std::expected<std::unique_ptr<Window>, std::string> create_window(WindowOptions options) {
    if (!options.assets) return std::unexpected("Fenster ohne Seite");
    auto window = std::make_unique<GtkShellWindow>(std::move(options));
    if (auto ok = window->build(); !ok) return std::unexpected(ok.error());
    return window;
}

}  // namespace desktop::shell
