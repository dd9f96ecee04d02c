/*
 * Builds the application's menu bar as data: titled sections whose entries carry an id, a German
 * label, an action and a shortcut. Nothing runs while the sections are built; each action runs
 * only when it is called later. Handler actions own copies of their functions, while the editing
 * and window actions keep a reference to the window, so it must outlive the returned sections.
 */
#include "desktop/shell/menu_bar.hpp"

#include "desktop/shell/window.hpp"

namespace desktop::shell {

std::vector<MenuSection> application_menu(const std::string& app_name, Window& window, MenuHandlers handlers) {
    // An unset handler gives an entry that does nothing; calling an empty std::function would
    // throw.
    auto call = [](std::function<void()> fn) {
        return [fn = std::move(fn)] {
            if (fn) fn();
        };
    };
    // Binds the entry's id to the shared handler: custom("help_open") later calls h("help_open"),
    // so one function can tell the help entries apart.
    auto custom = [h = handlers.custom](std::string id) {
        return [h, id] {
            if (h) h(id);
        };
    };
    auto edit = [&window](EditCommand c) { return [&window, c] { window.edit(c); }; };
    MenuEntry separator{};
    return {
        {app_name,
         {
             {"", "Über " + app_name, call(handlers.about), ""},
             separator,
             {"", app_name + " beenden", call(handlers.quit), "<Control>q"},
         }},
        {"Bearbeiten",
         {
             {"", "Widerrufen", edit(EditCommand::undo), "<Control>z"},
             {"", "Wiederholen", edit(EditCommand::redo), "<Control><Shift>z"},
             separator,
             {"", "Ausschneiden", edit(EditCommand::cut), "<Control>x"},
             {"", "Kopieren", edit(EditCommand::copy), "<Control>c"},
             {"", "Einfügen", edit(EditCommand::paste), "<Control>v"},
             {"", "Alles auswählen", edit(EditCommand::select_all), "<Control>a"},
         }},
        {"Ansicht", {{"", "Vollbild ein/aus", [&window] { window.toggle_fullscreen(); }, "F11"}}},
        {"Fenster",
         {
             {"", "Im Dock ablegen", [&window] { window.minimize(); }, "<Control>m"},
             {"", "Zoomen", [&window] { window.toggle_maximized(); }, ""},
             separator,
             {"", "Fenster schließen", [&window] { window.hide(); }, "<Control>w"},
         }},
        {"Hilfe",
         {
             {"help_open", "Hilfe öffnen", custom("help_open"), ""},
             {"help_support", "Support kontaktieren", custom("help_support"), ""},
         }},
    };
}

}  // namespace desktop::shell
