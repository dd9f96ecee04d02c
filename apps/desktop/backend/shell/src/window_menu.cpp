/*
 * Builds the window's GTK menu bar from a list of sections and runs an entry's callback when its
 * item is activated. The callbacks live in actions_, and the signal of an item carries a raw
 * pointer to its callback. A rebuild therefore destroys the old widgets first and clears the
 * callbacks after them.
 */
#include <functional>
#include <memory>
#include <vector>

#include "gtk_shell_window.hpp"

namespace desktop::shell {

void GtkShellWindow::set_menu_bar(std::vector<MenuSection> sections) {
    if (menu_bar_) gtk_widget_destroy(menu_bar_);
    actions_.clear();
    menu_bar_ = gtk_menu_bar_new();
    for (auto& section : sections) {
        GtkWidget* top = gtk_menu_item_new_with_label(section.title.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accel_);
        for (auto& entry : section.entries) {
            if (entry.label.empty()) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
            if (!entry.id.empty()) gtk_widget_set_name(item, entry.id.c_str());
            if (!entry.accelerator.empty()) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(entry.accelerator.c_str(), &key, &mods);
                // A text that does not parse leaves key at 0, and the item then works without a
                // shortcut.
                if (key != 0) gtk_widget_add_accelerator(item, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
            }
            // The vector may move its elements when it grows, so each function has its own heap
            // allocation and the pointer given to the signal stays valid.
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

void GtkShellWindow::on_item(GtkMenuItem*, gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    if (*fn) (*fn)();
}

}  // namespace desktop::shell
