#include "desktop/shell/dialogs.hpp"

#include <gtk/gtk.h>

#include "gtk_window.hpp"

namespace desktop::shell {
namespace {

struct DialogJob {
    PathChosen chosen;
};

void responded(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* job = static_cast<DialogJob*>(data);
    std::optional<std::filesystem::path> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = std::filesystem::path(file);
            g_free(file);
        }
    }
    PathChosen chosen = std::move(job->chosen);
    delete job;
    // The dialog was kept alive by its own reference until now.
    g_object_unref(dialog);
    if (chosen) chosen(std::move(path));
}

void run(Window* parent, GtkFileChooserAction action, const char* accept, DialogOptions options, PathChosen chosen) {
    // The chooser writes what it picks into the user's recent files, which other programs show; a bundle's
    // name may name a patient. This program keeps no such list, so the toolkit records nothing at all.
    g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                    parent ? native_window(parent) : nullptr, action, accept, "Abbrechen");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    const auto& start = options.default_path;
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!start.empty()) {
            if (start.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
        }
    } else if (!start.empty()) {
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
    }
    for (const auto& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(responded), new DialogJob{std::move(chosen)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void choose_folder(Window* parent, DialogOptions options, PathChosen chosen) {
    run(parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Auswählen", std::move(options), std::move(chosen));
}

void choose_open_file(Window* parent, DialogOptions options, PathChosen chosen) {
    run(parent, GTK_FILE_CHOOSER_ACTION_OPEN, "Öffnen", std::move(options), std::move(chosen));
}

void choose_save_file(Window* parent, DialogOptions options, PathChosen chosen) {
    run(parent, GTK_FILE_CHOOSER_ACTION_SAVE, "Speichern", std::move(options), std::move(chosen));
}

}  // namespace desktop::shell

namespace desktop::shell {
namespace {

gboolean quit_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

gboolean cancelled(GIOChannel*, GIOCondition, gpointer loop) { return quit_loop(loop); }

void closed(GtkDialog*, gint, gpointer loop) { quit_loop(loop); }

}  // namespace

void show_start_failure(const std::string& title, const std::string& text, int cancel_fd) {
    // Before the toolkit runs (a data folder that cannot be locked) it is opened here; without a display the
    // text is on stderr and in the log only.
    if (!gdk_display_get_default() && !gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect(dialog, "response", G_CALLBACK(closed), loop);
    // Nobody may be there to close it (a start at login on a screen not yet looked at): it goes by itself, and
    // at once on a signal that ends the program.
    GSource* timer = g_timeout_source_new_seconds(120);
    g_source_set_callback(timer, quit_loop, loop, nullptr);
    g_source_attach(timer, nullptr);
    GSource* watch = nullptr;
    if (cancel_fd >= 0) {
        GIOChannel* channel = g_io_channel_unix_new(cancel_fd);
        watch = g_io_create_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
        g_io_channel_unref(channel);
        g_source_set_callback(watch, G_SOURCE_FUNC(cancelled), loop, nullptr);
        g_source_attach(watch, nullptr);
    }
    gtk_widget_show_all(dialog);
    g_main_loop_run(loop);
    for (GSource* source : {timer, watch}) {
        if (!source) continue;
        g_source_destroy(source);
        g_source_unref(source);
    }
    gtk_widget_destroy(dialog);
    g_main_loop_unref(loop);
}

}  // namespace desktop::shell
