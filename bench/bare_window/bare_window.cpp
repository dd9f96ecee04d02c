// The anchor of the at-rest comparison: a bare GTK 3 window of the program's size with one WebKitGTK 4.1 view
// showing a static page (a heading, a few lines of text, no script), and nothing else. It runs until it is
// ended (SIGTERM or SIGINT). Built with the benchmarks only.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html lang="de"><head><meta charset="utf-8"><title>Ruhe</title>
<style>
body { font-family: sans-serif; margin: 2rem; color: #1f2933; background: #f7f8fa; }
.card { background: #fff; border: 1px solid #d9dde3; border-radius: 8px; padding: 1rem; margin-bottom: 1rem; }
.row { display: flex; justify-content: space-between; padding: 0.4rem 0; border-bottom: 1px solid #eef0f3; }
</style></head>
<body>
<h1>Übersicht</h1>
<div class="card"><div class="row"><span>Engine</span><span>Läuft</span></div></div>
<div class="card">
<div class="row"><span>Offene Aufträge</span><span>0</span></div>
<div class="row"><span>Nicht hochgeladene Ergebnisse</span><span>0</span></div>
<div class="row"><span>Aufträge (letzte 24 Stunden)</span><span>0</span></div>
<div class="row"><span>Fehler (letzte 24 Stunden)</span><span>0</span></div>
</div>
<p>Eine statische Seite ohne Skript.</p>
</body></html>)";

gboolean quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Ruhe");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 700);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGTERM, &quit, nullptr);
    g_unix_signal_add(SIGINT, &quit, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
