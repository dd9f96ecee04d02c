#include <string>

#include <spdlog/spdlog.h>

#include "desktop/shell/opener.hpp"
#include "gtk_shell_window.hpp"

namespace desktop::shell {

// An address of the program's own page: its origin, then a path.
bool GtkShellWindow::own_address(std::string_view u) const {
    return u.size() > origin_.size() && u.compare(0, origin_.size(), origin_) == 0 && u[origin_.size()] == '/';
}

bool GtkShellWindow::own_page() const {
    // The main frame must show the program's own origin; a page navigated elsewhere gets no answer.
    return own_address(uri());
}

// Each refused address once in the log, as one line; what is kept of the addresses is bounded.
void GtkShellWindow::refused(std::string_view what, const std::string& address) {
    std::string line = log_text(address);
    if (refused_.size() >= 256 || !refused_.insert(line).second) return;
    spdlog::warn("{} abgelehnt: {}", what, line);
}

// A script's window.open: no window is made.
GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<GtkShellWindow*>(data)->refused("Neues Fenster", u ? u : "");
    return nullptr;
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->own_address(address)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A link the user clicks leads to the system's browser, as far as the opener allows it.
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action) && address.starts_with("https://") &&
        check_page_url(address, self->options_.mail_addresses)) {
        open_uri_async(address, [address](std::expected<void, std::string> r) {
            if (!r)
                spdlog::warn("Adresse konnte nicht geöffnet werden: {}: {}", log_text(address), log_text(r.error()));
        });
        return TRUE;
    }
    self->refused(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "Neues Fenster" : "Navigation", address);
    return TRUE;
}

}  // namespace desktop::shell
