// The real window under Xvfb: the page from the program's own scheme, the bridge both ways, the policy header,
// what the page may open, a screenshot that shows something, closing that hides, and the menu bar's entries.
#include "desktop/shell/window.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/shell/bridge.hpp"
#include "desktop/shell/main_loop.hpp"
#include "desktop/shell/opener.hpp"
#include "stand_in_page.hpp"
#include "desktop/shell/menu_bar.hpp"
#include "support/temp_dir.hpp"
#include "window_driving.hpp"

namespace shell = desktop::shell;
using namespace std::chrono_literals;

namespace {

using window_driving::pump_until;

class ShellWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // This session's browser and mail program: they write down what they are given, and nothing else runs.
        launcher_dir_ = std::make_unique<vc_test::TempDir>();
        const auto script = *launcher_dir_ / "launch.sh";
        write_text(script, "#!/bin/sh\necho \"$1\" >> '" + launched_file().string() + "'\n");
        ::chmod(script.c_str(), 0755);
        const std::filesystem::path apps = std::filesystem::path(g_get_user_data_dir()) / "applications";
        std::filesystem::create_directories(apps);
        write_text(apps / "vc-test-launcher.desktop",
                   "[Desktop Entry]\nType=Application\nName=Starter\nExec=" + script.string() +
                       " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n");
        std::filesystem::create_directories(g_get_user_config_dir());
        write_text(std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=vc-test-launcher.desktop\n"
                   "x-scheme-handler/mailto=vc-test-launcher.desktop\n");
        int argc = 1;
        char name[] = "window_test";
        char* args[] = {name, nullptr};
        char** argv = args;
        auto ok = shell::init_toolkit(argc, argv);
        ASSERT_TRUE(ok) << ok.error();
    }
    static void TearDownTestSuite() { launcher_dir_.reset(); }

    void open() {
        shell::WindowOptions o;
        o.mail_addresses = {"mailto:hilfe@example.org"};
        o.assets = &stand_in_page::embedded_assets();
        o.policy = shell::base_policy("https://errors.example.org");
        o.icon_png = stand_in_page::embedded_images().window_icon_png;
        o.dispatcher = [this](const std::string& name, const std::string& args, shell::Respond respond) {
            ++calls;
            if (name == "echo") {
                respond(args);
            } else if (name == "fails") {
                respond(std::unexpected(std::string("Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen")));
            } else if (name == "from_thread") {
                std::thread([respond] { respond(std::string("\"von einem anderen Faden\"")); }).detach();
            } else if (name == "never") {
                // A restart: the call is not answered.
            } else if (name == "held") {
                held = std::move(respond);
            } else {
                return false;
            }
            return true;
        };
        auto w = shell::create_window(std::move(o));
        ASSERT_TRUE(w) << w.error();
        window = std::move(*w);
        window->on_load_finished([this] { ++loads; });
        window->show();
        ASSERT_TRUE(pump_until([this] { return loads > 0; })) << "the page did not load";
    }

    // The JSON of what `body` returns in the page.
    std::string run(const std::string& body) { return window_driving::run_script(*window, body); }

    // What a bridge call settles with: "ok <json>" or "err <typeof> <json>".
    std::string invoke(const std::string& cmd, const std::string& args_js) {
        return nlohmann::json::parse(
                   run("try { const v = await window.vcBridge.invoke(" + cmd + ", " + args_js +
                       "); return 'ok ' + JSON.stringify(v); } catch (e) { return 'err ' + typeof e + ' ' + "
                       "JSON.stringify(e); }"))
            .get<std::string>();
    }

    static void write_text(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    static std::filesystem::path launched_file() { return *launcher_dir_ / "launched.txt"; }
    // What the session's browser and mail program were given, a line each.
    static std::string launched() {
        std::ifstream in(launched_file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static inline std::unique_ptr<vc_test::TempDir> launcher_dir_;
    std::unique_ptr<shell::Window> window;
    int loads = 0;
    std::atomic<int> calls{0};
    shell::Respond held;
};

TEST_F(ShellWindow, ShowsThePageWithItsScriptsUnderThePolicy) {
    open();
    EXPECT_EQ(window->uri(), "vartel://app/index.html");
    // The inline script runs only because its hash is in the page's policy.
    EXPECT_EQ(run("return [window.vcInlineScriptRan === true, window.vcStandInReady === true, "
                  "document.getElementById('status').textContent]"),
              "[true,true,\"Verbindung zur Anwendung bereit.\"]");
    EXPECT_EQ(run("return getComputedStyle(document.querySelector('header')).backgroundColor"), "\"rgb(0, 110, 160)\"");
    const auto& set = stand_in_page::embedded_assets();
    const std::string expected = shell::page_policy(shell::base_policy("https://errors.example.org"), set,
                                                    *shell::lookup_asset(set, "/index.html"));
    EXPECT_EQ(run("const r = await fetch('/index.html'); return r.headers.get('Content-Security-Policy')"),
              "\"" + expected + "\"");
    EXPECT_NE(expected.find("connect-src 'self' ipc: http://ipc.localhost https://errors.example.org"),
              std::string::npos);
    // A script answer carries no policy; an unknown path is answered with the page.
    EXPECT_EQ(run("const r = await fetch('/assets/stand-in.js');"
                  "return [r.headers.get('Content-Security-Policy'), r.headers.get('Content-Type')]"),
              "[null,\"text/javascript\"]");
    EXPECT_EQ(
        run("const r = await fetch('/no/such/file'); return (await r.text()).includes('<h1>Vartel Rorizar</h1>')"),
        "true");
    // A script the policy does not name is refused.
    EXPECT_EQ(run("const s = document.createElement('script'); s.textContent = 'window.injected = 1';"
                  "document.head.appendChild(s); return window.injected === undefined"),
              "true");
}

// The shell's own refusals as the page receives them.
std::string refusal(const std::string& text) { return "err string " + nlohmann::json(text).dump(); }
const std::string unknown = refusal(shell::kUnknownCommand);
const std::string not_allowed = refusal(shell::kCommandNotAllowed);
const std::string refused_url = refusal("Diese Adresse wird nicht geöffnet: nur https-Adressen sind erlaubt");
const std::string refused_path = refusal(shell::kPathRefused);

TEST_F(ShellWindow, BridgeAnswersEveryCallAsTheEnvelopeSays) {
    open();
    struct Case {
        std::string cmd, args, settles;
    } cases[] = {
        {"'echo'", "{tenantId: 'a', n: 2}", "ok {\"tenantId\":\"a\",\"n\":2}"},
        {"'echo'", "undefined", "ok {}"},
        {"'fails'", "{}", "err string \"Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen\""},
        {"'from_thread'", "{}", "ok \"von einem anderen Faden\""},
        {"'nope'", "{}", unknown},
        {"'plugin:updater|check'", "{}", not_allowed},
        {"'plugin:dialog|message'", "{}", not_allowed},
        {"'plugin:autostart|enable'", "{}", not_allowed},
        {"'plugin:opener|open_url'", "{url: 'http://example.org'}", refused_url},
        {"'plugin:opener|open_url'", "{url: 'tel:+431234'}", refused_url},
        {"'plugin:opener|open_url'", "{url: 'file:///etc/passwd'}", refused_url},
        {"'plugin:opener|reveal_item_in_dir'", "{paths: ['/tmp/a', '/home/u/.ssh/id']}", refused_path},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke(c.cmd, c.args), c.settles) << c.cmd << " " << c.args;

    // A call that is never answered stays pending; later calls are answered all the same.
    EXPECT_EQ(run("window.pending = 'open'; window.vcBridge.invoke('never', {}).then(() => window.pending = 'settled',"
                  " () => window.pending = 'settled'); return 1"),
              "1");
    EXPECT_EQ(invoke("'echo'", "{a: 1}"), "ok {\"a\":1}");
    EXPECT_EQ(run("return window.pending"), "\"open\"");
}

TEST_F(ShellWindow, CallsMadeTogetherTravelAsOneMessageAndSettleEachAsAlone) {
    open();
    const std::string settle_all =
        "const out = []; const ps = []; window.vcBridge.together(() => { for (const [c, a] of list) ps.push("
        "window.vcBridge.invoke(c, a).then(v => 'ok ' + JSON.stringify(v), e => 'err ' + typeof e + ' ' + "
        "JSON.stringify(e))); }); return await Promise.all(ps);";
    EXPECT_EQ(
        run("const list = [['echo', {n: 1}], ['fails', {}], ['nope', {}], ['plugin:updater|check', {}],"
            "['echo', undefined]];" +
            settle_all),
        "[\"ok {\\\"n\\\":1}\",\"err string \\\"Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen\\\"\"," +
            nlohmann::json(unknown).dump() + "," + nlohmann::json(not_allowed).dump() + ",\"ok {}\"]");
    // More calls than one message holds go in several, each answered in its place.
    EXPECT_EQ(run("const list = Array.from({length: 40}, (_, i) => ['echo', {i}]);" +
                  settle_all.substr(0, settle_all.rfind("return")) +
                  "return (await Promise.all(ps)).every((r, i) => r === 'ok {\"i\":' + i + '}')"),
              "true");

    // One message: its first call is answered only with the last. A call sent alone afterwards is answered
    // while the batch still waits, which it could not be if the two had gone apart.
    held = nullptr;
    EXPECT_EQ(run("window.first = 'open'; window.vcBridge.together(() => {"
                  " window.vcBridge.invoke('echo', {a: 1}).then(v => window.first = JSON.stringify(v));"
                  " window.vcBridge.invoke('held', {}); }); return 1"),
              "1");
    ASSERT_TRUE(pump_until([this] { return static_cast<bool>(held); }));
    EXPECT_EQ(invoke("'echo'", "{b: 2}"), "ok {\"b\":2}");
    EXPECT_EQ(run("return window.first"), "\"open\"");
    held(std::string("null"));
    EXPECT_TRUE(pump_until([this] { return run("return window.first") == "\"{\\\"a\\\":1}\""; }));

    // A message with no calls or more than it may hold runs none of them and is refused as a whole.
    for (int n : {0, 17}) {
        const int before = calls;
        EXPECT_EQ(run("return await new Promise(done => { document.addEventListener('vc-bridge-answer', e => {"
                      " if (e.detail.startsWith('999 ')) done(e.detail.slice(4)); });"
                      " document.dispatchEvent(new CustomEvent('vc-bridge-call', {detail: JSON.stringify("
                      "{id: 999, calls: Array(" +
                      std::to_string(n) + ").fill({cmd: 'echo', args: {}})})})); })"),
                  "\"{\\\"ok\\\":false,\\\"error\\\":\\\"Ungültige Anzahl von Befehlen in einer Nachricht\\\"}\"")
            << n;
        EXPECT_EQ(calls, before) << n;
    }
}

// Arguments JSON cannot hold refuse their own call, never the others of its message; and what the shell refuses
// is said in German, with nothing of the page's text in it, however long that is.
TEST_F(ShellWindow, EveryCallIsAnsweredAndTheShellsRefusalsAreShortAndGerman) {
    open();
    const std::string not_sent = refusal(shell::kCallNotSent);
    const auto js = [](const std::string& text) { return nlohmann::json(text).dump(); };
    EXPECT_EQ(run("const cyclic = {}; cyclic.self = cyclic; const ps = []; window.vcBridge.together(() => {"
                  " for (const a of [{n: 1}, {big: 1n}, cyclic, {n: 4}, {toJSON() { throw new Error('no') }}])"
                  " ps.push(window.vcBridge.invoke('echo', a).then(v => 'ok ' + JSON.stringify(v),"
                  " e => 'err ' + typeof e + ' ' + JSON.stringify(e))); });"
                  " return await Promise.all(ps);"),
              "[" + js("ok {\"n\":1}") + "," + js(not_sent) + "," + js(not_sent) + "," + js("ok {\"n\":4}") + "," +
                  js(not_sent) + "]");
    EXPECT_EQ(invoke("'echo'", "{big: 2n}"), not_sent);
    EXPECT_EQ(invoke("{toString() { throw new Error('kein Name') }}", "{}"), not_sent);
    // The bridge still answers afterwards.
    EXPECT_EQ(invoke("'echo'", "{a: 1}"), "ok {\"a\":1}");

    const struct {
        std::string cmd, args, settles;
    } cases[] = {
        {"'x'.repeat(100000)", "{}", unknown},
        {"'plugin:' + 'x'.repeat(100000)", "{}", not_allowed},
        {"'plugin:opener|open_url'", "{url: 'https://kunden.example.org/' + 'a'.repeat(100000)}", refused_url},
        {"'plugin:opener|reveal_item_in_dir'", "{paths: ['/home/u/.' + 'x'.repeat(100000)]}", refused_path},
        {"'x'.repeat(100000)", "JSON.parse('['.repeat(70) + ']'.repeat(70))",
         refusal("Ungültige Angaben: zu groß oder zu tief verschachtelt")},
        {"'plugin:opener|open_url'", "{}", refusal("Ungültige Angaben: die Adresse fehlt")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args.substr(0, 60));
        const std::string settled = invoke(c.cmd, c.args);
        EXPECT_EQ(settled, c.settles);
        EXPECT_LE(settled.size(), 1000u);
    }
}

// What the bridge holds is bounded: a call too large, or beyond the calls and the text waiting for answers, is
// refused at once in German and never reaches the program, in the page's script and in the bridge's world alike.
TEST_F(ShellWindow, TheBridgeHoldsABoundedNumberOfCallsAndBytes) {
    open();
    const int before = calls;
    EXPECT_EQ(invoke("'echo'", "{t: 'x'.repeat(7900000)}"), refusal(shell::kCallTooLarge));
    EXPECT_EQ(calls, before);
    // A page script sending the bridge world's event itself meets the same bound.
    EXPECT_EQ(run("return await new Promise(r => { document.addEventListener('" + std::string(shell::kAnswerEvent) +
                  "', e => { if (e.detail.startsWith('777 ')) r(JSON.parse(e.detail.slice(4)).error); });"
                  " document.dispatchEvent(new CustomEvent('" +
                  std::string(shell::kCallEvent) +
                  "', {detail: '{\"id\":777,\"cmd\":\"echo\",\"args\":{\"t\":\"' + 'x'.repeat(2000000) + '\"}}'}));"
                  " })"),
              nlohmann::json(shell::kCallTooLarge).dump());
    EXPECT_EQ(calls, before);

    // 200 large calls at once: those beyond the text in flight are refused, the others answered whole.
    const auto settled = nlohmann::json::parse(
        run("const ps = []; for (let i = 0; i < 200; i++) ps.push(window.vcBridge.invoke('echo', {t: 'y'.repeat("
            "900000)}).then(v => v.t.length === 900000 ? 'ok' : 'cut', e => e)); return await Promise.all(ps);"));
    std::map<std::string, int> seen;
    for (const auto& s : settled) ++seen[s.get<std::string>()];
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_GT(seen["ok"], 0);
    EXPECT_LE(seen["ok"], static_cast<int>(shell::kMaxTextInFlight / 900000));
    EXPECT_EQ(seen["ok"] + seen[shell::kTooManyCalls], 200);

    // Calls that are never answered fill the calls in flight: the next is refused, and nothing reaches the program.
    EXPECT_EQ(run("for (let i = 0; i < " + std::to_string(shell::kMaxCallsInFlight) +
                  "; i++) window.vcBridge.invoke('never', {}); return 1"),
              "1");
    ASSERT_TRUE(pump_until([&] { return calls >= before + seen["ok"] + static_cast<int>(shell::kMaxCallsInFlight); }));
    const int filled = calls;
    EXPECT_EQ(invoke("'echo'", "{a: 1}"), refusal(shell::kTooManyCalls));
    EXPECT_EQ(calls, filled);
}

// What the opener is handed must pass the program's strict check: https alone, mail only to the address the
// program names and without anything more; nothing else reaches a handler (this session's browser and mail
// program only write down what they are given).
TEST_F(ShellWindow, TheOpenerTakesOnlyWhatTheStrictCheckPasses) {
    open();
    const std::string cases[] = {
        "'mailto:a@example.org?attach=/etc/passwd'",
        "'mailto:hilfe@example.org?attach=/etc/passwd'",
        "'mailto:hilfe@example.org,fremd@example.org'",
        "'mailto:fremd@example.org'",
        "'https://kunden.example.org\\\\@bank.example/akte'",
        "'https://kunden.example.org/ak te'",
        "'https://kunden.example.org/akte\\n'",
        "'https://kunde:geheim@kunden.example.org/akte'",
        "'https://kunden.example.org/' + 'a'.repeat(10 * 1024)",
        "'HTTPS://kunden.example.org/'",
        "'http://127.0.0.1/'",
        "'javascript:alert(1)'",
    };
    for (const auto& url : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(invoke("'plugin:opener|open_url'", "{url: " + url + "}"), refused_url);
    }
    // A link the user clicks goes the same way: refused, not launched.
    run("const a = document.createElement('a'); a.href = 'https://kunde:geheim@kunden.example.org/';"
        "document.body.appendChild(a); a.click(); return 1");
    EXPECT_EQ(window->uri(), "vartel://app/index.html");
    // Launches arrive in order: once a later one of the test's own is written down, an earlier one would be too.
    bool sent = false;
    shell::open_uri_async("https://zuletzt.example.org/", [&](std::expected<void, std::string>) { sent = true; });
    ASSERT_TRUE(pump_until([&] { return sent && !launched().empty(); })) << launched();
    EXPECT_EQ(launched(), "https://zuletzt.example.org/\n");
}

// Whatever the save dialog picks (a bundle's name may name a patient) stays out of the recent files, which
// other programs show.
TEST_F(ShellWindow, TheSaveDialogLeavesNothingInTheRecentFiles) {
    open();
    vc_test::TempDir dir;
    const auto target = dir / "vartel-diagnose-Muster.zip";
    run("window.saved = 'offen'; window.vcBridge.invoke('plugin:dialog|save', {options: {defaultPath: " +
        nlohmann::json(target.string()).dump() +
        "}}).then(v => window.saved = v, e => window.saved = 'err ' + e);"
        "return 1");
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(pump_until([&] {
        for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                chooser = GTK_WIDGET(l->data);
        }
        if (!chooser) return false;
        // A chooser that has not taken the default name yet refuses the answer below without a word.
        g_autofree char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        return name != nullptr;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return run("return window.saved") != "\"offen\""; }));
    EXPECT_EQ(run("return window.saved"), nlohmann::json(target.string()).dump());
    // The chooser records a choice once it has asked for the file's type; the same question asked now comes
    // back after that one.
    bool asked = false;
    GFile* file = g_file_new_for_path(target.c_str());
    g_file_query_info_async(
        file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            if (GFileInfo* info = g_file_query_info_finish(G_FILE(source), res, nullptr)) g_object_unref(info);
            *static_cast<bool*>(data) = true;
        },
        &asked);
    ASSERT_TRUE(pump_until([&] { return asked; }));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_object_unref(file);
    char* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    EXPECT_FALSE(gtk_recent_manager_has_item(gtk_recent_manager_get_default(), uri)) << uri;
    g_free(uri);
    const auto list = std::filesystem::path(g_get_user_data_dir()) / "recently-used.xbel";
    std::string recorded;
    if (std::ifstream in{list}) recorded.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(recorded.find("vartel-diagnose-Muster"), std::string::npos) << recorded;
}

TEST_F(ShellWindow, NoPageScriptSeesTheHandlerAndNoOtherAddressReplacesThePage) {
    open();
    const int before = calls;
    // The handler lives in the bridge's own script world: neither the page nor a frame of it can post to it.
    const std::string direct =
        "const h = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.vcBridge;"
        "if (!h) return 'none'; const r = await h.postMessage({cmd: 'echo', args: {}});"
        "return r === undefined ? 'none' : r;";
    EXPECT_EQ(run("const w = window;" + direct), "\"none\"");
    EXPECT_EQ(run("const f = document.createElement('iframe'); document.body.appendChild(f);"
                  "const w = f.contentWindow;" +
                  direct),
              "\"none\"");
    EXPECT_EQ(run("const f = document.querySelector('iframe'); return typeof f.contentWindow.vcBridge"),
              "\"undefined\"");
    EXPECT_EQ(calls, before);
    // The bridge itself still answers, and its answer events reach no call twice.
    EXPECT_EQ(invoke("'echo'", "{a: 1}"), "ok {\"a\":1}");
    EXPECT_EQ(calls, before + 1);
    // An address of another origin is not loaded: the next own address is.
    window->load_uri("data:text/html,<p>fremd</p>");
    window->load_uri("https://example.org/");
    window->load_uri("vartel://app/index.html?wieder");
    ASSERT_TRUE(pump_until([this] { return loads > 1; }));
    EXPECT_EQ(window->uri(), "vartel://app/index.html?wieder");
    EXPECT_EQ(run("return typeof window.vcBridge"), "\"object\"");
}

TEST_F(ShellWindow, ScreenshotShowsThePage) {
    open();
    vc_test::TempDir dir;
    const auto png = dir / "window.png";
    std::optional<std::expected<void, std::string>> done;
    window->snapshot(png, [&](std::expected<void, std::string> r) { done = r; });
    ASSERT_TRUE(pump_until([&] { return done.has_value(); }));
    ASSERT_TRUE(*done) << done->error();
    // VC_SHELL_SCREENSHOT names a file to keep the picture in, for a person to look at.
    if (const char* keep = std::getenv("VC_SHELL_SCREENSHOT"))
        std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    std::set<std::uint32_t> colours;
    bool header_blue = false;
    for (int y = 0; y < h; y += 2) {
        for (int x = 0; x < w; x += 2) {
            std::uint32_t px;
            std::memcpy(&px, data + y * stride + x * 4, 4);
            colours.insert(px & 0xffffff);
            // The header's blue (#006ea0), give or take the rendering's rounding.
            const int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
            if (r < 16 && std::abs(g - 0x6e) < 16 && std::abs(b - 0xa0) < 16) header_blue = true;
        }
    }
    cairo_surface_destroy(image);
    EXPECT_GE(w, 600);
    EXPECT_GT(colours.size(), 3u) << "the screenshot is blank";
    EXPECT_TRUE(header_blue) << "the page's header is not in the screenshot";
}

TEST_F(ShellWindow, ClosingHidesAndShowBringsItBack) {
    open();
    ASSERT_TRUE(pump_until([this] { return window->visible(); }));
    GdkEvent* close = gdk_event_new(GDK_DELETE);
    GtkWindow* toplevel = nullptr;
    for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) toplevel = GTK_WINDOW(l->data);
    }
    ASSERT_NE(toplevel, nullptr);
    close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(toplevel))));
    gtk_main_do_event(close);
    gdk_event_free(close);
    EXPECT_FALSE(window->visible());
    // The page lives on: the bridge still answers.
    EXPECT_EQ(invoke("'echo'", "{}"), "ok {}");
    window->show();
    window->focus();
    EXPECT_TRUE(window->visible());
}

TEST_F(ShellWindow, MenuBarHasTheProgramsSectionsAndTheirActions) {
    open();
    std::vector<std::string> custom;
    int quits = 0, abouts = 0;
    auto sections = shell::application_menu(
        "Vartel Rorizar", *window,
        {[&] { ++abouts; }, [&] { ++quits; }, [&](const std::string& id) { custom.push_back(id); }});
    std::vector<std::string> titles, labels;
    for (const auto& s : sections) {
        titles.push_back(s.title);
        for (const auto& e : s.entries) labels.push_back(e.label.empty() ? "-" : e.label);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Vartel Rorizar", "Bearbeiten", "Ansicht", "Fenster", "Hilfe"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"Über Vartel Rorizar", "-", "Vartel Rorizar beenden", "Widerrufen",
                                                "Wiederholen", "-", "Ausschneiden", "Kopieren", "Einfügen",
                                                "Alles auswählen", "Vollbild ein/aus", "Im Dock ablegen", "Zoomen", "-",
                                                "Fenster schließen", "Hilfe öffnen", "Support kontaktieren"}));
    for (const auto& s : sections) {
        for (const auto& e : s.entries) {
            if (e.label == "Über Vartel Rorizar" || e.label == "Vartel Rorizar beenden" || !e.id.empty()) e.activate();
        }
    }
    EXPECT_EQ(abouts, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(custom, (std::vector<std::string>{"help_open", "help_support"}));

    // Select all through the web view's editing command, seen by the page.
    window->set_menu_bar(sections);
    run("document.body.contentEditable = 'true'; document.body.focus(); return 1");
    sections[1].entries[6].activate();
    EXPECT_TRUE(pump_until([&] { return run("return String(window.getSelection()).includes('Vartel')") == "true"; }));
    // Fenster schließen hides.
    sections[3].entries[3].activate();
    EXPECT_FALSE(window->visible());
}

}  // namespace
