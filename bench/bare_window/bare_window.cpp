// The anchor of the at-rest comparison: a bare GTK 3 window of the program's size with one WebKitGTK 4.1 view
// showing a static page (a heading, a few lines of text, no script), and nothing else. With --poll the page
// also sends one script message every 3 s, answered at once with a fixed text the size of a link status: the
// least any page costs that polls the program as often as ours; with --poll-text each answer moves a text too.
// --frames and --frames-poll time the frames of a moving text instead (see kFrames).
// It runs until it is ended (SIGTERM or SIGINT).
// Built with the benchmarks only.
#include <cstdio>
#include <cstring>
#include <string>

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
<div class="row"><span>Letzte Verbindung</span><span id="age">gerade eben</span></div>
</div>
<p>Eine statische Seite ohne Skript.</p>
</body></html>)";

constexpr const char* kPoll = R"(<script>
setInterval(function () {
  window.webkit.messageHandlers.poll.postMessage({ cmd: 'get_link_status', args: {} }).then(function (t) {
    window.last = JSON.parse(t);
  });
}, 3000);
</script>)";

// With --poll-text each answer also moves a text of the page, as a relative time that counts seconds does: one
// frame drawn per poll.
constexpr const char* kPollText = R"(<script>
var n = 0;
setInterval(function () {
  window.webkit.messageHandlers.poll.postMessage({ cmd: 'get_link_status', args: {} }).then(function (t) {
    window.last = JSON.parse(t);
    n += 3;
    document.getElementById('age').textContent = 'vor ' + (n % 60) + ' Sekunden';
  });
}, 3000);
</script>)";

// With --frames the page marks three spans by a message each, printed as "mark N" on the standard output: 60
// turns of an animation frame and 100 ms, the same 60 turns changing the text each time (one frame drawn each),
// then the end; the benchmark reads the window's CPU between the marks. With --frames-poll each turn first
// sends a poll as above; with --plain-rest after either, the first span is 6 s of nothing.
constexpr const char* kFrames = R"(<script>
function mark(n) { return window.webkit.messageHandlers.mark.postMessage(n); }
function later(ms) { return new Promise(function (res) { setTimeout(res, ms); }); }
function frame() { return new Promise(function (res) { requestAnimationFrame(function () { res(); }); }); }
async function turns(change) {
  if (!change && window.framesPlainRest) return later(6000);
  for (var i = 0; i < 60; ++i) {
    if (window.framesPoll)
      window.last = JSON.parse(await window.webkit.messageHandlers.poll.postMessage({ cmd: 'get_link_status', args: {} }));
    if (change) document.getElementById('age').textContent = 'vor ' + (i % 50 + 10) + ' Sekunden';
    await frame();
    await later(100);
  }
}
(async function () {
  await later(5000);
  await mark(1);
  await turns(false);
  await mark(2);
  await turns(true);
  await mark(3);
})();
</script>)";

gboolean on_mark(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    std::printf("mark %d\n", jsc_value_to_int32(message));
    std::fflush(stdout);
    JSCValue* answer = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

constexpr const char* kAnswer =
    R"({"ok":true,"value":{"paired":true,"engine_running":true,"engine_starting":false,"accounts":[{"tenant_id":)"
    R"("4b1c0d5e-1111-4222-8333-944455556666","company_name":"Praxis Dr. Test","connected":true,"open_jobs":0}],)"
    R"("open_results":0}})";

gboolean on_poll(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), kAnswer);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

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
    const bool text = argc > 1 && std::strcmp(argv[1], "--poll-text") == 0;
    const bool frames_poll = argc > 1 && std::strcmp(argv[1], "--frames-poll") == 0;
    const bool frames = frames_poll || (argc > 1 && std::strcmp(argv[1], "--frames") == 0);
    const bool poll = text || frames_poll || (argc > 1 && std::strcmp(argv[1], "--poll") == 0);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (frames) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "mark", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::mark", G_CALLBACK(&on_mark), nullptr);
    }
    if (poll) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "poll", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::poll", G_CALLBACK(&on_poll), nullptr);
    }
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    std::string page = kPage;
    const bool plain_rest = frames && argc > 2 && std::strcmp(argv[2], "--plain-rest") == 0;
    if (frames)
        page.insert(page.rfind("</body>"),
                    std::string("<script>window.framesPoll = ") + (frames_poll ? "true" : "false") +
                        "; window.framesPlainRest = " + (plain_rest ? "true" : "false") + ";</script>" + kFrames);
    else if (poll)
        page.insert(page.rfind("</body>"), text ? kPollText : kPoll);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGTERM, &quit, nullptr);
    g_unix_signal_add(SIGINT, &quit, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
