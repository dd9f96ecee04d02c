/*
 * Puts an entry with a menu into the desktop's status area through libayatana-appindicator.
 * create_tray makes the object and runs build() once, which writes the icon file, fills the GTK
 * menu and then sets the indicator active. If a step fails, the half-built object is dropped and
 * its destructor releases what exists. Clicks come back through on_item, which hands the item's id
 * to the on_menu callback.
 */
#include "desktop/shell/tray.hpp"

#include <fstream>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace desktop::shell {
namespace {

class IndicatorTray final : public Tray {
public:
    explicit IndicatorTray(TrayOptions options) : options_(std::move(options)) {}

    ~IndicatorTray() override {
        if (indicator_) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
        }
        if (menu_) g_object_unref(menu_);
    }

    std::expected<void, std::string> build() {
        // The name goes to the indicator without its ending: the id "demo" gives the name
        // "demo-tray" and the file "demo-tray.png" in icon_dir.
        const std::string icon_name = options_.id + "-tray";
        std::error_code ec;
        // The error code is not read here; a folder that could not be made shows up below as a
        // stream that failed to open.
        std::filesystem::create_directories(options_.icon_dir, ec);
        const auto icon_file = options_.icon_dir / (icon_name + ".png");
        {
            // The block closes the file before the indicator is told of it.
            std::ofstream out(icon_file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(options_.icon_png.data()),
                      static_cast<std::streamsize>(options_.icon_png.size()));
            if (!out) return std::unexpected("Symbol des Statusbereichs nicht schreibbar: " + icon_file.string());
        }
        menu_ = GTK_MENU(gtk_menu_new());
        // A new menu has a floating reference; sinking it makes this object an owner, which the
        // destructor's unref pairs with.
        g_object_ref_sink(menu_);
        for (const auto& item : options_.items) {
            GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
            // The item keeps its own copy of the id and frees it when it goes.
            g_object_set_data_full(G_OBJECT(w), "vc-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(w, "activate", G_CALLBACK(&IndicatorTray::on_item), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
            if (!first_item_) first_item_ = w;
        }
        gtk_widget_show_all(GTK_WIDGET(menu_));
        indicator_ = app_indicator_new_with_path(options_.id.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 options_.icon_dir.c_str());
        if (!indicator_) return std::unexpected(std::string("Statussymbol konnte nicht angelegt werden"));
        // The item has no tooltip of its own; its title is what hosts show on hover.
        app_indicator_set_title(indicator_, options_.tooltip.c_str());
        app_indicator_set_menu(indicator_, menu_);
        // No click reaches an AppIndicator; a middle click (where the host sends one) opens the first item.
        if (first_item_) app_indicator_set_secondary_activate_target(indicator_, first_item_);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

private:
    static void on_item(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vc-id"));
        if (self->options_.on_menu && id) self->options_.on_menu(id);
    }

    TrayOptions options_;
    AppIndicator* indicator_ = nullptr;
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
