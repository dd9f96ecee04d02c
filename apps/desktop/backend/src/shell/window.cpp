/*
 * Shows the program's page in a WebKitGTK view inside a GTK window and links the page to native
 * commands. create_window runs build() once, which sets up scheme, bridge, view and window before
 * the first load. Page files come from serve(); calls arrive in on_message(), pass through route()
 * to a plugin command or the dispatcher, and go back as envelope text through a Respond. A Respond
 * may be called on another thread, so the state shared by its copies lets the first answer through
 * and moves it to the main thread. A call nobody answers stays pending until the window goes.
 */
#include "desktop/shell/window.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <cairo.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include "desktop/shell/dialogs.hpp"
#include "desktop/shell/main_loop.hpp"
#include "desktop/shell/opener.hpp"
#include "gobject_ptr.hpp"
#include "platform/utf8.hpp"
#include "proxy_core/json.hpp"
#include "gtk_window.hpp"

namespace desktop::shell {
namespace {

using nlohmann::json;

// Bounds of what the page may hand in: arguments of a call and their nesting.
constexpr std::size_t kMaxArgsBytes = 8u << 20;

// Takes over the error and frees it, so the caller must not touch it afterwards. A null error, or
// one without a message, gives the fallback text.
std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unbekannter Fehler";
    if (error) g_error_free(error);
    return text;
}

// A text from outside as one log line: control characters (C1 too) written out, cut at 200 bytes on a
// character's boundary.
std::string log_text(std::string_view text) { return platform::shown_line(text, 200); }

// The page's call could not be read; the text names no command (a person never sees one) and echoes nothing.
std::string args_error(std::string_view detail) { return "Ungültige Angaben: " + std::string(detail); }

// One page call waiting for its answer. The reply is released on the main thread; an answer that never comes
// leaves the page's promise pending (a restart), it does not turn into a rejection.
class PendingReply {
public:
    // Takes its own references to reply and context, because the answer may come long after the
    // signal handler has returned. The list of parked replies is held weakly: it belongs to the
    // window, and a late reply must not keep it alive.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::weak_ptr<std::vector<PendingReply*>> parked)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(static_cast<JSCContext*>(g_object_ref(context))),
          parked_(std::move(parked)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    ~PendingReply() { release(); }

    // Works once: release() clears reply_, so a second answer, or a park() after an answer, does
    // nothing.
    void answer(const std::string& envelope_text) {
        if (!reply_) return;
        JSCValue* value = jsc_value_new_string(context_, envelope_text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        release();
    }

    // Called when no answer will come: the reply is kept with the window instead of settling the promise.
    void park() {
        if (!reply_) return;
        // The lock fails once the window and its list are gone; then there is nowhere to keep the
        // reply and it is released at once.
        if (auto parked = parked_.lock()) {
            // The references move to a heap object that the window's destructor deletes. This
            // object is left empty, so its own destructor does not release the reply that was just
            // parked.
            auto* keep = new PendingReply(std::move(*this));
            parked->push_back(keep);
        } else {
            release();
        }
    }

private:
    // Private, so that only park() can move a reply. The source's pointers are set to null, since
    // otherwise both objects would drop the same references.
    PendingReply(PendingReply&& o) noexcept
        : reply_(std::exchange(o.reply_, nullptr)), context_(std::exchange(o.context_, nullptr)), parked_(o.parked_) {}

    void release() {
        if (reply_) webkit_script_message_reply_unref(reply_);
        if (context_) g_object_unref(context_);
        reply_ = nullptr;
        context_ = nullptr;
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::weak_ptr<std::vector<PendingReply*>> parked_;
};

// Shared by every copy of the call's Respond; the last copy gone without an answer parks the reply.
struct CallState {
    // Becomes null once the answer is sent, which tells the destructor that there is nothing left
    // to park.
    std::unique_ptr<PendingReply> pending;
    // Guards only the answered flag; the reply itself is used on the main thread.
    std::mutex mu;
    bool answered = false;
    ~CallState() {
        if (!pending) return;
        if (on_main_thread()) {
            pending->park();
        } else {
            // park() changes the window's list, which has no lock, so it has to run on the main
            // thread. The shared_ptr keeps the lambda copyable, which a captured unique_ptr would
            // not.
            invoke_on_main([p = std::shared_ptr<PendingReply>(std::move(pending))] { p->park(); });
        }
    }
};

// The one answer of a message, as the text the page gets: sent at most once, on the main thread.
std::function<void(std::string)> make_deliver(std::shared_ptr<CallState> state) {
    // The returned function holds the state, so the call counts as open as long as a copy of that
    // function exists somewhere.
    return [state](std::string text) {
        {
            // Two threads may answer at the same moment: the flag is tested and set under one
            // lock, so one wins and the other's text is dropped. The lock is gone before the main
            // thread is called.
            std::lock_guard lock(state->mu);
            if (state->answered) return;
            state->answered = true;
        }
        // The closure carries the state with it, so the reply outlives the caller's last Respond
        // until the main thread has sent the text. Resetting pending afterwards keeps ~CallState
        // from parking it.
        auto deliver = [state, text = std::move(text)] {
            if (state->pending) state->pending->answer(text);
            state->pending.reset();
        };
        invoke_on_main(std::move(deliver));
    };
}

// The result is turned into its envelope on the answering thread; only the finished text goes over
// to the main thread.
Respond make_respond(std::shared_ptr<CallState> state) {
    return [deliver = make_deliver(std::move(state))](BridgeResult result) { deliver(envelope(result)); };
}

// The calls of one message sent together: answered once, by the array of their envelopes, when the last has
// answered. A call that never answers leaves the whole message unanswered, as it would alone.
class Batch {
public:
    // The count must be at least 1: with 0 no slot would ever be filled and deliver_ would never
    // run. on_message() refuses such a message beforehand.
    Batch(std::size_t count, std::function<void(std::string)> deliver)
        : slots_(count), left_(count), deliver_(std::move(deliver)) {}

    // Each Respond holds the batch, so it lives as long as one call may still answer. If the last
    // copy goes with a slot still empty, the batch goes too, and with it deliver_ and the
    // CallState behind it, which parks the reply.
    Respond respond(std::size_t index, const std::shared_ptr<Batch>& self) {
        return [self, index](BridgeResult result) { self->fill(index, envelope(result)); };
    }

private:
    // Calls may finish in any order. With three calls answering as 2, 0, 1, left_ goes from 3 to
    // 2, 1 and 0, and the third answer builds "[e0,e1,e2]" in the order of the calls, not of the
    // answers.
    void fill(std::size_t index, std::string text) {
        std::string all;
        {
            std::lock_guard lock(mu_);
            // A second answer for the same call is dropped before left_ is lowered; counted twice,
            // it would send the array with another slot still empty.
            if (slots_[index]) return;
            slots_[index] = std::move(text);
            if (--left_ > 0) return;
            all = "[";
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                if (i > 0) all += ',';
                // The envelopes are joined as text and not parsed again. Reading every slot is
                // sound here because left_ is 0, so each of them has been filled.
                all += *slots_[i];
            }
            all += ']';
        }
        // Called outside the lock, and by one thread only: the one whose answer brought left_ down
        // to 0.
        deliver_(std::move(all));
    }

    std::mutex mu_;
    // An empty slot means that this call has not answered yet.
    std::vector<std::optional<std::string>> slots_;
    std::size_t left_;
    std::function<void(std::string)> deliver_;
};

class GtkShellWindow final : public Window {
public:
    explicit GtkShellWindow(WindowOptions options) : options_(std::move(options)) {}

    // Parked replies are dropped first, while the view still exists. The handlers that carry this
    // object are disconnected before the widgets are destroyed, so no signal sent during the
    // destruction reaches a half-destroyed window.
    ~GtkShellWindow() override {
        *alive_ = false;
        for (auto* p : *parked_) delete p;
        parked_->clear();
        // Still null when build() stopped before it made the window.
        if (window_) {
            g_signal_handlers_disconnect_by_data(window_, this);
            if (view_) g_signal_handlers_disconnect_by_data(view_, this);
            if (content_) g_signal_handlers_disconnect_by_data(content_, this);
            gtk_widget_destroy(GTK_WIDGET(window_));
        }
    }

    std::expected<void, std::string> build() {
        origin_ = options_.scheme + "://app";
        // The page keeps nothing in the browser's storage: website data and cache stay in memory, and no folder
        // of the web engine appears beside the data folder.
        context_.reset(webkit_web_context_new_ephemeral());
        // The handler gets this object as a bare pointer and must be in place before the first
        // load, which asks serve() for the page.
        webkit_web_context_register_uri_scheme(context_.get(), options_.scheme.c_str(), &GtkShellWindow::serve, this,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());

        content_ = webkit_user_content_manager_new();
        const std::string world(kBridgeWorld);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(
                content_, std::string(kBridgeHandler).c_str(), world.c_str()))
            return std::unexpected("Befehlskanal der Seite konnte nicht eingerichtet werden");
        // The part after "::" is the signal's detail: on_message() is called just for messages of
        // the handler registered above.
        std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
        g_signal_connect(content_, signal.c_str(), G_CALLBACK(&GtkShellWindow::on_message), this);
        // Only the main frame of the program's own page gets the bridge; the handler is seen only in the bridge's
        // own script world, whose one script runs there.
        std::string own_pages = origin_ + "/*";
        const char* allow[] = {own_pages.c_str(), nullptr};
        // The bridge has two halves: this script runs in the page's own script world, the next one
        // in the bridge's world, where the message handler is visible. Both are injected at
        // document start, before the page's own scripts run.
        WebKitUserScript* script =
            webkit_user_script_new(page_bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
        script = webkit_user_script_new_for_world(world_bridge_script(origin_).c_str(),
                                                  WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow,
                                                  nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);

        // The web context and the content manager can be given only while the view is constructed,
        // hence g_object_new with properties instead of later setters.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                             "user-content-manager", content_, nullptr));
        g_object_unref(content_);  // the view holds it now
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, options_.developer_tools);
        // This concerns scripts only; edit() gives the view its copy and paste commands from the
        // native side.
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
        // GTK reads only the fields named by the flags, so the zeros in the rest of the structure
        // do not matter.
        gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        set_icon();
        accel_ = gtk_accel_group_new();
        // The window takes its own reference, so ours is dropped below. accel_ stays usable for
        // set_menu_bar() as long as the window lives.
        gtk_window_add_accel_group(window_, accel_);
        g_object_unref(accel_);
        box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
        // Packed from the end and expanding: a menu bar that set_menu_bar() later packs from the
        // start lands above the view and leaves it the remaining height.
        gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));
        // Only the content is made visible; the window itself stays hidden until show() is called.
        gtk_widget_show_all(GTK_WIDGET(box_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShellWindow::on_state), this);

        // Comes last, so that the scheme, the scripts and the policy handler already apply to the
        // very first navigation.
        load_uri(origin_ + options_.start_path);
        return {};
    }

    void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
    void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
    void focus() override { gtk_window_present(window_); }
    void unminimize() override { gtk_window_deiconify(window_); }
    void minimize() override { gtk_window_iconify(window_); }
    void toggle_maximized() override {
        if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
        else gtk_window_maximize(window_);
    }
    void toggle_fullscreen() override {
        // fullscreen_ follows what the window system reports to on_state(), not what was asked for
        // here, so it stays right when the state changes by other means.
        if (fullscreen_) gtk_window_unfullscreen(window_);
        else gtk_window_fullscreen(window_);
    }
    void set_title(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }
    bool visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

    void edit(EditCommand command) override {
        const char* name = WEBKIT_EDITING_COMMAND_COPY;
        switch (command) {
            case EditCommand::undo: name = WEBKIT_EDITING_COMMAND_UNDO; break;
            case EditCommand::redo: name = WEBKIT_EDITING_COMMAND_REDO; break;
            case EditCommand::cut: name = WEBKIT_EDITING_COMMAND_CUT; break;
            case EditCommand::copy: name = WEBKIT_EDITING_COMMAND_COPY; break;
            case EditCommand::paste: name = WEBKIT_EDITING_COMMAND_PASTE; break;
            case EditCommand::select_all: name = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
        }
        webkit_web_view_execute_editing_command(view_, name);
    }

    void set_menu_bar(std::vector<MenuSection> sections) override {
        // The order matters: the old items' handlers point into actions_, so the items have to go
        // before the functions are freed.
        if (menu_bar_) gtk_widget_destroy(menu_bar_);
        actions_.clear();
        menu_bar_ = gtk_menu_bar_new();
        for (auto& section : sections) {
            GtkWidget* top = gtk_menu_item_new_with_label(section.title.c_str());
            GtkWidget* menu = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(menu), accel_);
            for (auto& entry : section.entries) {
                // An entry without a label stands for a separator; its id, shortcut and action are
                // ignored.
                if (entry.label.empty()) {
                    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                    continue;
                }
                GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
                if (!entry.id.empty()) gtk_widget_set_name(item, entry.id.c_str());
                if (!entry.accelerator.empty()) {
                    guint key = 0;
                    GdkModifierType mods{};
                    // "<Control>q" gives the key q with the Control modifier. A text that cannot
                    // be parsed leaves key at 0, and the item then works without a shortcut.
                    gtk_accelerator_parse(entry.accelerator.c_str(), &key, &mods);
                    if (key != 0) gtk_widget_add_accelerator(item, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
                }
                // Each function gets its own heap object because the signal keeps its address.
                // Stored directly in the vector, the functions would move when it grows, and the
                // handlers would point to freed memory.
                actions_.push_back(std::make_unique<std::function<void()>>(std::move(entry.activate)));
                g_signal_connect(item, "activate", G_CALLBACK(&GtkShellWindow::on_item), actions_.back().get());
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
            }
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar_), top);
        }
        gtk_box_pack_start(box_, menu_bar_, FALSE, FALSE, 0);
        gtk_widget_show_all(menu_bar_);
    }

    std::string origin() const override { return origin_; }
    std::string uri() const override {
        // WebKit returns null while nothing has been loaded; that becomes an empty text, which
        // own_page() rejects.
        const char* u = webkit_web_view_get_uri(view_);
        return u ? u : "";
    }
    void load_uri(const std::string& uri) override { webkit_web_view_load_uri(view_, uri.c_str()); }
    void on_load_finished(std::function<void()> callback) override { load_finished_ = std::move(callback); }

    // The body is run as the body of an async function, so it needs a return statement to hand
    // back a value, and a promise is awaited. The outcome reaches done in script_done() as JSON
    // text or as an error message.
    void run_script(const std::string& body,
                    std::function<void(std::expected<std::string, std::string>)> done) override {
        auto* job = new ScriptJob{std::move(done), alive_};
        webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                       &GtkShellWindow::script_done, job);
    }

    void snapshot(const std::filesystem::path& png,
                  std::function<void(std::expected<void, std::string>)> done) override {
        // The job belongs to the pending request until snapshot_done() takes it back and frees it.
        // The picture covers the visible part of the page only.
        auto* job = new SnapshotJob{png, std::move(done)};
        webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     &GtkShellWindow::snapshot_done, job);
    }

    GtkWindow* gtk() const { return window_; }

private:
    struct ScriptJob {
        std::function<void(std::expected<std::string, std::string>)> done;
        std::shared_ptr<bool> alive;
    };
    struct SnapshotJob {
        std::filesystem::path png;
        std::function<void(std::expected<void, std::string>)> done;
    };

    // The icon is optional: without data, or with data that cannot be decoded, the window simply
    // keeps the default one.
    void set_icon() {
        if (options_.icon_png.empty()) return;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) return;
        if (gdk_pixbuf_loader_write(loader, options_.icon_png.data(), options_.icon_png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            // The loader owns the picture and the window takes its own reference, so the loader is
            // released only after this.
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, icon);
        } else {
            // A loader has to be closed before its last reference goes, also when writing to it
            // failed.
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    // Answers a request for the program's scheme from the built-in asset set. An unknown path and
    // an asset that cannot be decompressed both finish the request with an error; every branch has
    // to finish it, or the page would go on waiting.
    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShellWindow*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const AssetSet* set = self->options_.assets;
        const Asset* asset = set ? lookup_asset(*set, path ? path : "") : nullptr;
        if (!asset) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Seite nicht gefunden");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto plain = decompress(*asset);
        if (!plain) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, plain.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // Taken before the text is moved out of plain below.
        const gssize size = static_cast<gssize>(plain->size());
        // The text moves to the heap and belongs to the GBytes, whose free function deletes it
        // once the last reader is done. The stream thus reads the data without a copy, after this
        // function has returned.
        auto* bytes_owner = new std::string(std::move(*plain));
        GBytes* bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); },
                                                   bytes_owner);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_response_set_content_type(response, std::string(mime_type(asset->path)).c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Given headers replace the content type set above: without it here nosniff refuses the style sheet.
        soup_message_headers_append(headers, "Content-Type", std::string(mime_type(asset->path)).c_str());
        // Only HTML gets the policy, because it is the document's policy that governs what the
        // page loads and runs.
        if (is_html(asset->path)) {
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        page_policy(self->options_.policy, *set, *asset).c_str());
        }
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // An address of the program's own page: its origin, then a path.
    bool own_address(std::string_view u) const {
        return u.size() > origin_.size() && u.compare(0, origin_.size(), origin_) == 0 && u[origin_.size()] == '/';
    }

    bool own_page() const {
        // The main frame must show the program's own origin; a page navigated elsewhere gets no answer.
        return own_address(uri());
    }

    // Each refused address once in the log, as one line; what is kept of the addresses is bounded.
    void refused(std::string_view what, const std::string& address) {
        std::string line = log_text(address);
        // The shortened line is the key, so addresses that differ only beyond the cut count as
        // one. Once 256 lines are kept, nothing further is stored or logged, not even a new
        // address.
        if (refused_.size() >= 256 || !refused_.insert(line).second) return;
        spdlog::warn("{} abgelehnt: {}", what, line);
    }

    // A script's window.open: no window is made.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        static_cast<GtkShellWindow*>(data)->refused("Neues Fenster", u ? u : "");
        return nullptr;
    }

    // Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to the
    // default handling. Each branch that returns TRUE has called use or ignore first.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<GtkShellWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // What the view cannot show it would save as a download: never.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
            const char* u = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            webkit_policy_decision_ignore(decision);
            self->refused("Herunterladen", u ? u : "");
            return TRUE;
        }
        // Navigations of every frame, and new windows.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string address = u ? u : "";
        // Own addresses load in place, in frames too. A new window is not let through even for an
        // own address, as the type has to be a plain navigation.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->own_address(address)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // From here on the view stays where it is, whatever happens to the address. A clicked
        // https link that passes the check goes to the opener; a script that sets the location to
        // the same address only gets a log line.
        webkit_policy_decision_ignore(decision);
        // A link the user clicks leads to the system's browser, as far as the opener allows it.
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_is_user_gesture(action) && address.starts_with("https://") &&
            check_page_url(address, self->options_.mail_addresses)) {
            // Captures a copy of the address and not the window, so the result may arrive after
            // the window is gone.
            open_uri_async(address, [address](std::expected<void, std::string> r) {
                if (!r)
                    spdlog::warn("Adresse konnte nicht geöffnet werden: {}: {}", log_text(address), log_text(r.error()));
            });
            return TRUE;
        }
        self->refused(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "Neues Fenster" : "Navigation", address);
        return TRUE;
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<GtkShellWindow*>(data);
        if (!self->own_page() || !jsc_value_is_object(message)) return FALSE;  // an automatic empty reply
        auto state = std::make_shared<CallState>();
        // Made before the message is examined further, so that each later refusal can be sent as a
        // regular answer.
        state->pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(message), self->parked_);

        JSCValue* calls = jsc_value_object_get_property(message, "calls");
        // A missing property reads as undefined, not as an array: the message is then itself the
        // single call.
        if (!jsc_value_is_array(calls)) {
            g_object_unref(calls);
            self->route(message, make_respond(state));
            return TRUE;
        }
        JSCValue* length_value = jsc_value_object_get_property(calls, "length");
        const double length = jsc_value_to_double(length_value);
        g_object_unref(length_value);
        // Written as a negated range so that NaN is refused as well, since every comparison with
        // it is false. A length of 0 is refused too, as a batch without calls would never be
        // answered.
        if (!(length >= 1 && length <= static_cast<double>(kMaxBatchCalls))) {
            g_object_unref(calls);
            make_respond(state)(std::unexpected(std::string("Ungültige Anzahl von Befehlen in einer Nachricht")));
            return TRUE;
        }
        const auto count = static_cast<std::size_t>(length);
        auto batch = std::make_shared<Batch>(count, make_deliver(state));
        for (std::size_t i = 0; i < count; ++i) {
            JSCValue* one = jsc_value_object_get_property_at_index(calls, static_cast<guint>(i));
            // A command may answer before route() returns. That is fine: the batch holds the text
            // back until the other slots are filled, and the local pointer keeps it alive through
            // the loop.
            self->route(one, batch->respond(i, batch));
            g_object_unref(one);
        }
        g_object_unref(calls);
        return TRUE;
    }

    // One call {cmd, args} of the page to its command.
    void route(JSCValue* message, Respond respond) {
        char* cmd_text = nullptr;
        if (jsc_value_is_object(message)) {
            JSCValue* cmd_value = jsc_value_object_get_property(message, "cmd");
            // Set only when the message is an object with a text as its cmd; a number or a missing
            // name ends in the error below.
            if (jsc_value_is_string(cmd_value)) cmd_text = jsc_value_to_string(cmd_value);
            g_object_unref(cmd_value);
        }
        if (!cmd_text) {
            respond(std::unexpected(std::string("Ungültige Angaben: der Befehlsname fehlt")));
            return;
        }
        std::string name = cmd_text;
        g_free(cmd_text);
        // A command name was found, so the message is known to be an object here.
        JSCValue* args_value = jsc_value_object_get_property(message, "args");
        char* args_text = jsc_value_is_undefined(args_value) ? nullptr : jsc_value_to_json(args_value, 0);
        g_object_unref(args_value);
        // Missing arguments, and values that have no JSON form, become an empty object, so
        // commands get a JSON text in every case.
        std::string args = args_text ? args_text : "{}";
        g_free(args_text);

        // Checked before anything parses the text, and for plugin and dispatcher commands alike.
        // The limit is 8 << 20 = 8,388,608 bytes; a text of exactly that size still passes.
        if (args.size() > kMaxArgsBytes || proxy_core::json::nesting_exceeded_at(args)) {
            respond(std::unexpected(args_error("zu groß oder zu tief verschachtelt")));
        } else if (is_plugin_command(name)) {
            // A plugin command that is not allowed ends here with its own error; it is not offered
            // to the dispatcher.
            if (is_allowed_plugin_command(name)) {
                run_plugin(name, args, respond);
            } else {
                spdlog::warn("Befehl der Seite nicht freigegeben: {}", log_text(name));
                respond(std::unexpected(std::string(kCommandNotAllowed)));
            }
        } else if (!options_.dispatcher || !options_.dispatcher(name, args, respond)) {
            // Reached without a dispatcher, or when it returns false, which counts as not knowing
            // the name.
            spdlog::warn("Unbekannter Befehl der Seite: {}", log_text(name));
            respond(std::unexpected(std::string(kUnknownCommand)));
        }
    }

    // A member of another type is treated like a missing one, so callers have a single case to
    // handle.
    static std::optional<std::string> text_member(const json& object, const char* key) {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }

    // Reads leniently: what has the wrong type is skipped, not reported. {"title": 5, "filters":
    // [{"name": "Bilder", "extensions": ["png", 3]}]} leaves the title at its default and gives
    // one filter with just "png".
    static DialogOptions dialog_options(const json& o) {
        DialogOptions d;
        if (auto t = text_member(o, "title")) d.title = *t;
        if (auto p = text_member(o, "defaultPath")) d.default_path = *p;
        if (auto f = o.find("filters"); f != o.end() && f->is_array()) {
            for (const auto& filter : *f) {
                if (!filter.is_object()) continue;
                FileFilter ff;
                if (auto n = text_member(filter, "name")) ff.name = *n;
                if (auto e = filter.find("extensions"); e != filter.end() && e->is_array()) {
                    for (const auto& ext : *e) {
                        if (ext.is_string()) ff.extensions.push_back(ext.get<std::string>());
                    }
                }
                d.filters.push_back(std::move(ff));
            }
        }
        return d;
    }

    // Runs one of the allowed plugin commands: open an address, reveal paths, or show a file
    // dialog. The parsed arguments live only during this call, so the callbacks that answer later
    // hold copies of what they need.
    void run_plugin(const std::string& name, const std::string& args_text, const Respond& respond) {
        auto parsed = proxy_core::json::parse(args_text);
        if (!parsed || !parsed->is_object()) {
            respond(std::unexpected(args_error("kein Objekt")));
            return;
        }
        const json& args = *parsed;
        // GIO's reasons are English: they go to the log, the page gets its German text.
        auto done_as = [respond](std::string failed) {
            // respond is captured by value, because the callback runs after run_plugin() and its
            // reference parameter are gone.
            return [respond, failed = std::move(failed)](std::expected<void, std::string> r) {
                // These commands have no result of their own; success is the JSON text null.
                if (r) return respond(BridgeResult("null"));
                spdlog::warn("{}: {}", failed, log_text(r.error()));
                respond(std::unexpected(failed));
            };
        };
        if (name == kOpenUrl) {
            auto url = text_member(args, "url");
            if (!url) return respond(std::unexpected(args_error("die Adresse fehlt")));
            if (auto ok = check_page_url(*url, options_.mail_addresses); !ok) {
                spdlog::warn("Adresse der Seite nicht geöffnet: {}", log_text(*url));
                return respond(std::unexpected(ok.error()));
            }
            open_uri_async(*url, done_as("Die Adresse konnte nicht geöffnet werden"));
        } else if (name == kRevealItem) {
            auto it = args.find("paths");
            if (it == args.end() || !it->is_array() || it->empty())
                return respond(std::unexpected(args_error("die Pfade fehlen")));
            std::vector<std::filesystem::path> paths;
            for (const auto& p : *it) {
                // All paths are checked before the first is shown: one bad entry refuses the whole
                // request, so the page never gets a partly done one.
                if (!p.is_string()) return respond(std::unexpected(args_error("ein Pfad ist kein Text")));
                const auto text = p.get<std::string>();
                if (auto ok = check_page_path(text, options_.named_folders); !ok) {
                    spdlog::warn("Pfad der Seite nicht angezeigt: {}", log_text(text));
                    return respond(std::unexpected(ok.error()));
                }
                paths.emplace_back(text);
            }
            reveal_async(std::move(paths), done_as("Der Ordner konnte nicht angezeigt werden"));
        } else {
            // Missing options, or options that are not an object, leave an empty object, and the
            // dialog opens with its defaults.
            json options = json::object();
            if (auto it = args.find("options"); it != args.end() && it->is_object()) options = *it;
            auto chosen = [respond](std::optional<std::filesystem::path> p) {
                // The path goes back as a quoted and escaped JSON text, and no choice as null, so
                // the page can tell that from an error.
                respond(BridgeResult(p ? json(p->string()).dump() : std::string("null")));
            };
            const bool directory = options.value("directory", false) == true;
            // The save command wins over the directory flag; the flag only decides between
            // choosing a folder and opening a file.
            if (name == kDialogSave) choose_save_file(this, dialog_options(options), chosen);
            else if (directory) choose_folder(this, dialog_options(options), chosen);
            else choose_open_file(this, dialog_options(options), chosen);
        }
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkShellWindow*>(data);
        // Fires after each finished load, a reload included, so the callback must cope with being
        // called again.
        if (event == WEBKIT_LOAD_FINISHED && self->load_finished_) self->load_finished_();
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer data) {
        // Without developer tools the page's own context menu (reload, back) has nothing to offer either.
        return !static_cast<GtkShellWindow*>(data)->options_.developer_tools;
    }

    // The close button only hides the window: TRUE stops GTK from destroying it. The page keeps
    // running, and show() brings it back in the same state.
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
        gtk_widget_hide(widget);
        return TRUE;
    }

    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        static_cast<GtkShellWindow*>(data)->fullscreen_ =
            (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        // FALSE lets the event go on to other handlers.
        return FALSE;
    }

    static void on_item(GtkMenuItem*, gpointer data) {
        // Points into actions_, where set_menu_bar() put it. An entry without an action holds an
        // empty function, and calling that would throw.
        auto* fn = static_cast<std::function<void()>*>(data);
        if (*fn) (*fn)();
    }

    static void script_done(GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the job back from the raw pointer, so it is freed on each way out, the error
        // return included.
        std::unique_ptr<ScriptJob> job(static_cast<ScriptJob*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
            job->done(std::unexpected(take_message(error)));
            return;
        }
        // A script without a return value yields undefined, which has no JSON form; the caller
        // gets the text "null" for it.
        char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string out = text ? text : "null";
        g_free(text);
        g_object_unref(value);
        job->done(std::move(out));
    }

    static void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
            job->done(std::unexpected(take_message(error)));
            return;
        }
        cairo_status_t status = cairo_surface_write_to_png(surface, job->png.c_str());
        // Released before the status is examined, so the surface does not leak when writing fails.
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
            job->done(std::unexpected(std::string(cairo_status_to_string(status))));
            return;
        }
        job->done({});
    }

    WindowOptions options_;
    std::string origin_;
    GPtr<WebKitWebContext> context_;
    // This and the widget pointers below are borrowed: the window holds the box, the box holds the
    // view and the menu bar, and the view holds the content manager. Destroying the window lets go
    // of them all.
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWindow* window_ = nullptr;
    GtkBox* box_ = nullptr;
    GtkAccelGroup* accel_ = nullptr;
    GtkWidget* menu_bar_ = nullptr;
    bool fullscreen_ = false;
    // The menu items' handlers keep the addresses of these functions, so an entry may go only
    // after its item.
    std::vector<std::unique_ptr<std::function<void()>>> actions_;
    std::function<void()> load_finished_;
    std::set<std::string> refused_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Owns the replies that will get no answer; the destructor deletes them. It is shared only so
    // that each PendingReply can notice through a weak pointer that the window is gone.
    std::shared_ptr<std::vector<PendingReply*>> parked_ = std::make_shared<std::vector<PendingReply*>>();
};

}  // namespace

// Gives null for a null pointer and for a Window of another class. The result is borrowed and
// valid only as long as the window object.
GtkWindow* native_window(Window* window) {
    auto* w = dynamic_cast<GtkShellWindow*>(window);
    return w ? w->gtk() : nullptr;
}

std::expected<std::unique_ptr<Window>, std::string> create_window(WindowOptions options) {
    // serve() reads the asset set through this pointer at every request, so the set has to outlive
    // the window.
    if (!options.assets) return std::unexpected("Fenster ohne Seite");
    auto window = std::make_unique<GtkShellWindow>(std::move(options));
    // On failure the unfinished window is dropped here, so callers get either a fully built window
    // or just the error text.
    if (auto ok = window->build(); !ok) return std::unexpected(ok.error());
    return window;
}

}  // namespace desktop::shell
