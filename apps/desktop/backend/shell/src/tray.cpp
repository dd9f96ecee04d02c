#include "desktop/shell/tray.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/file.hpp"
#include "proxy_core/store/fsutil.hpp"

namespace desktop::shell {
namespace {

// Writes the bytes as a file readable by its owner only, also over an older wider one; a link is not followed.
bool write_private(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    platform::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    const bool ok =
        ::fchmod(fd.get(), 0600) == 0 &&
        !platform::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return !fd.close() && ok;
}

class IndicatorTray final : public Tray {
public:
    explicit IndicatorTray(TrayOptions options) : options_(std::move(options)) {}

    ~IndicatorTray() override {
        if (indicator_) {
            g_object_set_data(G_OBJECT(indicator_), "vc-tray", nullptr);
            if (status_icon_) g_signal_handlers_disconnect_by_data(status_icon_, this);
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
        }
        if (menu_) g_object_unref(menu_);
    }

    std::expected<void, std::string> build() {
        const std::string icon_name = options_.id + "-tray";
        // The folder lies in the private data folder: it and the icon stay private whatever the umask.
        (void)proxy_core::ensure_private_dir(options_.icon_dir);
        icon_file_ = options_.icon_dir / (icon_name + ".png");
        if (!write_private(icon_file_, options_.icon_png))
            return std::unexpected("Symbol des Statusbereichs nicht schreibbar: " + icon_file_.string());
        menu_ = GTK_MENU(gtk_menu_new());
        g_object_ref_sink(menu_);
        for (const auto& item : options_.items) {
            GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
            g_object_set_data_full(G_OBJECT(w), "vc-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(w, "activate", G_CALLBACK(&IndicatorTray::on_item), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
            if (!first_item_) first_item_ = w;
        }
        gtk_widget_show_all(GTK_WIDGET(menu_));
        // Where no status-notifier host runs, the library falls back to an XEmbed icon of its own, whose
        // handlers read freed memory (a crash within seconds under AddressSanitizer, after minutes or hours
        // without). Our own fallback icon takes its place.
        auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
        klass->fallback = &IndicatorTray::fallback;
        klass->unfallback = &IndicatorTray::unfallback;
        g_type_class_unref(klass);
        indicator_ = app_indicator_new_with_path(options_.id.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, options_.icon_dir.c_str());
        if (!indicator_) return std::unexpected(std::string("Statussymbol konnte nicht angelegt werden"));
        g_object_set_data(G_OBJECT(indicator_), "vc-tray", this);
        // The item has no tooltip of its own; its title is what hosts show on hover.
        app_indicator_set_title(indicator_, options_.tooltip.c_str());
        app_indicator_set_menu(indicator_, menu_);
        // No click reaches an AppIndicator; a middle click (where the host sends one) opens the first item.
        if (first_item_) app_indicator_set_secondary_activate_target(indicator_, first_item_);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

private:
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // The XEmbed icon: a left click opens the first item, the context click shows the menu.
    static GtkStatusIcon* fallback(AppIndicator* indicator) {
        auto* self = static_cast<IndicatorTray*>(g_object_get_data(G_OBJECT(indicator), "vc-tray"));
        if (!self) return nullptr;
        GtkStatusIcon* icon = gtk_status_icon_new_from_file(self->icon_file_.c_str());
        gtk_status_icon_set_tooltip_text(icon, self->options_.tooltip.c_str());
        gtk_status_icon_set_title(icon, self->options_.tooltip.c_str());
        g_signal_connect(icon, "activate", G_CALLBACK(&IndicatorTray::on_icon_activate), self);
        g_signal_connect(icon, "popup-menu", G_CALLBACK(&IndicatorTray::on_icon_menu), self);
        gtk_status_icon_set_visible(icon, TRUE);
        self->status_icon_ = icon;
        return icon;
    }
    static void unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
        if (auto* self = static_cast<IndicatorTray*>(g_object_get_data(G_OBJECT(indicator), "vc-tray")))
            self->status_icon_ = nullptr;
        g_signal_handlers_disconnect_matched(icon, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(&IndicatorTray::on_icon_activate), nullptr);
        g_signal_handlers_disconnect_matched(icon, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(&IndicatorTray::on_icon_menu), nullptr);
        gtk_status_icon_set_visible(icon, FALSE);
        g_object_unref(icon);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    static void on_icon_activate(GtkStatusIcon*, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        if (self->first_item_) gtk_menu_item_activate(GTK_MENU_ITEM(self->first_item_));
    }
    static void on_icon_menu(GtkStatusIcon*, guint, guint, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        gtk_menu_popup_at_pointer(self->menu_, nullptr);
    }

    static void on_item(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vc-id"));
        if (self->options_.on_menu && id) self->options_.on_menu(id);
    }

    TrayOptions options_;
    std::filesystem::path icon_file_;
    AppIndicator* indicator_ = nullptr;
    GtkStatusIcon* status_icon_ = nullptr;  // our fallback icon while there is one
    GtkMenu* menu_ = nullptr;
    GtkWidget* first_item_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> create_tray(TrayOptions options) {
    auto tray = std::make_unique<IndicatorTray>(std::move(options));
    if (auto ok = tray->build(); !ok) return std::unexpected(ok.error());
    return tray;
}

}  // namespace desktop::shell
