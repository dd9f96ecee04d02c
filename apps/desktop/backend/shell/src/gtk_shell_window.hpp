// The GTK window behind a Window, one file per concern: window.cpp (the window, scripts, snapshots, its
// signals), window_reply.cpp (the reply and batch protocol), window_assets.cpp (the page's files and their
// policy), window_navigation.cpp (what the view may load or open), window_commands.cpp (the page's calls and
// the plugin commands), window_menu.cpp (the menu bar). Internal to the shell.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/shell/window.hpp"
#include "gobject_ptr.hpp"

namespace desktop::shell {

// A text from outside as one log line: control characters (C1 too) and backslashes escaped, cut at 200 bytes
// on a character's boundary.
std::string log_text(std::string_view text);

// A page call waiting for its answer (window_reply.cpp).
class PendingReply;
// Lets go of the replies a window kept that no answer will settle.
void release_parked(std::vector<PendingReply*>& parked);

class GtkShellWindow final : public Window {
public:
    explicit GtkShellWindow(WindowOptions options) : options_(std::move(options)) {}

    ~GtkShellWindow() override;

    std::expected<void, std::string> build();

    void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
    void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
    void focus() override { gtk_window_present(window_); }
    void unminimize() override { gtk_window_deiconify(window_); }
    void minimize() override { gtk_window_iconify(window_); }
    void toggle_maximized() override {
        if (gtk_window_is_maximized(window_))
            gtk_window_unmaximize(window_);
        else
            gtk_window_maximize(window_);
    }
    void toggle_fullscreen() override {
        if (fullscreen_)
            gtk_window_unfullscreen(window_);
        else
            gtk_window_fullscreen(window_);
    }
    void set_title(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }
    bool visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

    void edit(EditCommand command) override;
    void set_menu_bar(std::vector<MenuSection> sections) override;

    std::string origin() const override { return origin_; }
    std::string uri() const override;
    void load_uri(const std::string& uri) override { webkit_web_view_load_uri(view_, uri.c_str()); }
    void on_load_finished(std::function<void()> callback) override { load_finished_ = std::move(callback); }

    void run_script(const std::string& body,
                    std::function<void(std::expected<std::string, std::string>)> done) override;

    void snapshot(const std::filesystem::path& png,
                  std::function<void(std::expected<void, std::string>)> done) override;

    GtkWindow* gtk() const { return window_; }

private:
    struct ScriptJob {
        std::function<void(std::expected<std::string, std::string>)> done;
    };
    struct SnapshotJob {
        std::filesystem::path png;
        std::function<void(std::expected<void, std::string>)> done;
    };

    void set_icon();
    static void serve(WebKitURISchemeRequest* request, gpointer data);
    bool own_address(std::string_view u) const;
    bool own_page() const;
    void refused(std::string_view what, const std::string& address);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data);
    void route(JSCValue* message, Respond respond);
    void run_plugin(const std::string& name, const std::string& args_text, const Respond& respond);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data);
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
    static void on_item(GtkMenuItem*, gpointer data);
    static void script_done(GObject* source, GAsyncResult* result, gpointer data);
    static void snapshot_done(GObject* source, GAsyncResult* result, gpointer data);

    WindowOptions options_;
    std::string origin_;
    GPtr<WebKitWebContext> context_;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWindow* window_ = nullptr;
    GtkBox* box_ = nullptr;
    GtkAccelGroup* accel_ = nullptr;
    GtkWidget* menu_bar_ = nullptr;
    bool fullscreen_ = false;
    std::vector<std::unique_ptr<std::function<void()>>> actions_;
    std::function<void()> load_finished_;
    std::set<std::string> refused_;
    std::shared_ptr<std::vector<PendingReply*>> parked_ = std::make_shared<std::vector<PendingReply*>>();
};

}  // namespace desktop::shell
