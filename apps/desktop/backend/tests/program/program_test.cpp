// The whole program as a user starts it: a child process on the virtual display with its own HOME and XDG
// folders, its window with the embedded page, the bridge, the single instance, the tray's choices, the signals
// that end it, the autostart file and the daily log files. The driven build (driven_main.cpp) lets the test
// look into the window; the second start and the signal runs use the shipped executable itself.
#include <cairo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/secret_store.hpp"
#include "proxy_core/store/token_store.hpp"
#include "driver_client.hpp"
#include "support/child_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/gdt_fixtures.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kLimit = 90s;  // generous: a loaded machine and software rendering

template <class P>
bool wait_until(P done, std::chrono::seconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Lines of the log that tell of a start of the program (its product name, its version, "gestartet").
std::size_t starts_in(const std::string& log) {
    std::size_t n = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find(": Vartel Rorizar ") != std::string::npos && line.ends_with(" gestartet")) ++n;
    return n;
}

// "YYYY-MM-DD" of today (UTC) moved by `days`.
std::string utc_day(int days) {
    std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Distinct colours in a PNG (every other pixel), and whether it could be read; a blank picture has one.
struct Picture {
    int width = 0, height = 0;
    std::size_t colours = 0;
};
Picture look_at(const fs::path& png) {
    Picture p;
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
        p.width = cairo_image_surface_get_width(image);
        p.height = cairo_image_surface_get_height(image);
        const int stride = cairo_image_surface_get_stride(image);
        const unsigned char* data = cairo_image_surface_get_data(image);
        std::set<std::uint32_t> colours;
        for (int y = 0; y < p.height; y += 2)
            for (int x = 0; x < p.width; x += 2) {
                std::uint32_t px;
                std::memcpy(&px, data + y * stride + x * 4, 4);
                colours.insert(px & 0xffffff);
            }
        p.colours = colours.size();
    }
    cairo_surface_destroy(image);
    return p;
}

// Where screenshots are kept for a person to look at (the build tree), else nowhere.
fs::path screenshot_dir() {
    const char* dir = std::getenv("VC_SCREENSHOT_DIR");
    if (!dir || !*dir) return {};
    fs::create_directories(dir);
    return dir;
}

// A file manager on the session bus that only records what it is asked to show.
class FakeFileManager {
public:
    FakeFileManager() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            static const char* xml =
                "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
                "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
                "</method><method name='ShowFolders'><arg type='as' name='uris' direction='in'/>"
                "<arg type='s' name='startup' direction='in'/></method></interface></node>";
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
            GError* error = nullptr;
            bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (bus_) {
                static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
                g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                                  this, nullptr, nullptr);
                owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                      &FakeFileManager::on_name, nullptr, this, nullptr);
            }
            g_clear_error(&error);
            g_dbus_node_info_unref(info);
            g_main_loop_run(loop_);
            if (owner_) g_bus_unown_name(owner_);
            if (bus_) g_object_unref(bus_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~FakeFileManager() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool owned() const {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    std::vector<std::string> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    static void on_name(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        std::lock_guard lock(self->mutex_);
        self->owned_ = true;
    }
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        const gchar* uri = nullptr;
        {
            std::lock_guard lock(self->mutex_);
            while (g_variant_iter_next(uris, "&s", &uri)) self->shown_.emplace_back(uri);
        }
        g_variant_iter_free(uris);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint owner_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    bool owned_ = false;
    std::vector<std::string> shown_;
};

class Program : public ::testing::Test {
protected:
    // One keyring for the whole test program (a process can have only one); each start gets its own folders.
    static void SetUpTestSuite() { keyring_ = std::make_unique<vc_test::SecretServiceSession>(); }
    static void TearDownTestSuite() { keyring_.reset(); }

    ~Program() override {
        child.reset();
        // The keyring outlives each test: no binding may pass to the next.
        (void)proxy_core::KeyringTokenStore(platform::system_secret_store()).clear_all();
    }
    Program() : env_(vc_program::program_env(home(), socket_path(), cloud.base_url())) {}

    fs::path home() const { return tmp / "home"; }
    fs::path data_dir() const { return home() / ".local/share/de.vartel.connect"; }
    fs::path log_dir() const { return data_dir() / "logs"; }
    fs::path log_file() const { return log_dir() / ("vartel-connect." + utc_day(0) + ".log"); }
    std::string socket_path() const { return (tmp / "driver.sock").string(); }
    fs::path output() const { return tmp / "output.log"; }

    std::unique_ptr<vc_test::ChildProcess> start(const char* program = VC_DRIVEN_PROGRAM) {
        return std::make_unique<vc_test::ChildProcess>(program, std::vector<std::string>{}, output(), env_);
    }
    // Starts the driven program and waits until its window has drawn the page.
    void start_and_wait_for_paint() {
        child = start();
        ASSERT_TRUE(wait_until([&] {
            return request({{"op", "painted"}}).value("value", json(0)) != 0;
        })) << "no first paint; output:\n"
            << slurp(output());
    }

    json request(const json& what) { return vc_program::driver_request(socket_path(), what, kLimit); }
    // The JSON text of what `body` returns in the page.
    std::string script(const std::string& body) {
        json r = request({{"op", "script"}, {"body", body}});
        return r.value("ok", false) ? r.value("value", "") : "<failed> " + r.value("error", "");
    }
    // What a bridge call settles with: "ok <json>" or "err <typeof> <json>".
    std::string invoke(const std::string& cmd, const std::string& args_js = "{}") {
        const std::string text =
            script("try { const v = await window.vcBridge.invoke('" + cmd + "', " + args_js +
                   "); return 'ok ' + JSON.stringify(v); } catch (e) { return 'err ' + typeof e + ' ' + "
                   "JSON.stringify(e); }");
        json parsed = json::parse(text, nullptr, false);
        return parsed.is_string() ? parsed.get<std::string>() : text;
    }
    bool visible() { return request({{"op", "visible"}}).value("value", false); }
    // A picture of the window, kept as `name` in the screenshot folder when there is one.
    Picture snapshot(const std::string& name) {
        const fs::path png = tmp / name;
        json r = request({{"op", "snapshot"}, {"png", png.string()}});
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        if (auto keep = screenshot_dir(); !keep.empty() && fs::exists(png))
            fs::copy_file(png, keep / name, fs::copy_options::overwrite_existing);
        return look_at(png);
    }
    // Pairs the agent through its own commands against the fake cloud (which approves at once).
    void pair() {
        ASSERT_EQ(invoke("start_device_authorization").rfind("ok ", 0), 0u);
        ASSERT_EQ(invoke("poll_activation"), "ok {\"status\":\"approved\"}");
        ASSERT_TRUE(cloud.wait_for("GET", vc_test::FakeCloud::resource("jobs"), 1, kLimit))
            << "the engine does not poll";
    }
    // Ends the program through the tray's "Beenden"; its wait status.
    int quit() {
        EXPECT_TRUE(request({{"op", "tray"}, {"id", "quit"}}).value("ok", false));
        auto status = child->wait_for_exit(kLimit);
        // The program's own words (a sanitizer's report among them) say why it did not end cleanly.
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
            std::printf("wait status %d; output:\n%s\n", status ? *status : -1, slurp(output()).c_str());
        return status ? *status : -1;
    }

    static inline std::unique_ptr<vc_test::SecretServiceSession> keyring_;
    vc_test::TempDir tmp;
    vc_test::FakeCloud cloud;
    std::vector<std::pair<std::string, std::string>> env_;
    std::unique_ptr<vc_test::ChildProcess> child;
};

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST_F(Program, ShowsThePageFromItsSchemeAndAnswersThroughTheBridge) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    EXPECT_EQ(request({{"op", "uri"}}).value("value", "").rfind("vartel://app/", 0), 0u);
    EXPECT_TRUE(visible());
    // The page's own policy: its scripts by hash, the bridge's origin under connect-src.
    const std::string policy =
        script("const r = await fetch('/index.html'); return r.headers.get('Content-Security-Policy')");
    EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self' ipc: http://ipc.localhost"), std::string::npos) << policy;
    // The page rendered itself: scripts ran under that policy.
    EXPECT_EQ(script("return document.body.innerText.trim().length > 20"), "true");

    const std::string info = invoke("get_app_info");
    ASSERT_EQ(info.rfind("ok ", 0), 0u) << info;
    EXPECT_EQ(json::parse(info.substr(3)).value("data_dir", ""), data_dir().string());
    EXPECT_EQ(invoke("set_retention_hours", "{hours: 0}"),
              "err string \"Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: 0)\"");
    EXPECT_EQ(invoke("no_such_command"), "err string \"Die Anwendung kennt diesen Befehl nicht\"");
    // Arguments nested deeper than the bridge reads are refused, not parsed.
    EXPECT_EQ(invoke("get_app_info", "JSON.parse('['.repeat(70) + ']'.repeat(70))").rfind("err string", 0), 0u);

    const Picture p = snapshot("program-window.png");
    EXPECT_GE(p.width, 600);
    EXPECT_GT(p.colours, 3u) << "the screenshot is blank";
    EXPECT_TRUE(exited_zero(quit()));
}

// Everything a page script or a drop tries to put in place of the program's own page: each attempt is refused
// (a line in the log, or the page's policy refuses it), the server never hears of it, and the address stays.
TEST_F(Program, TheWindowKeepsShowingItsOwnPage) {
    vc_test::FakeCloud outside;
    const std::string away = outside.base_url();
    const fs::path dropped = tmp / "abgelegt.html";
    vc_test::write_file(dropped, "<script>document.title = 'fremd'</script>");
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    // The page's router may change the fragment; the document stays.
    const auto document_of = [this] {
        const std::string u = request({{"op", "uri"}}).value("value", "");
        return u.substr(0, u.find('#'));
    };
    const std::string own = document_of();
    ASSERT_EQ(own.rfind("vartel://app/", 0), 0u) << own;
    ASSERT_EQ(script("window.refusedByPolicy = []; document.addEventListener('securitypolicyviolation',"
                     " e => window.refusedByPolicy.push(e.effectiveDirective)); return null;"),
              "null");
    const json targets = request({{"op", "drop_targets"}}).value("value", json());
    ASSERT_TRUE(targets.is_array()) << targets.dump();
    for (const auto& t : targets) EXPECT_NE(t, "WebKitWebView") << "the view takes drops";

    const auto js = [](const std::string& text) { return json(text).dump(); };
    struct Attempt {
        std::string name, body, logged, directive;  // refused by the program (its log line) or by the policy
    } attempts[] = {
        {"location", "location.href = " + js(away + "/ort") + ";", "Navigation abgelehnt: " + away + "/ort", ""},
        {"link",
         "const a = document.createElement('a'); a.href = " + js(away + "/link") +
             "; document.body.appendChild(a); a.click();",
         "Navigation abgelehnt: " + away + "/link", ""},
        {"new window", "window.open(" + js(away + "/fenster") + ");", "Neues Fenster abgelehnt: " + away + "/fenster",
         ""},
        {"form",
         "const f = document.createElement('form'); f.method = 'post'; f.action = " + js(away + "/formular") +
             "; const i = document.createElement('input'); i.name = 'patient'; i.value = 'Muster';"
             "f.appendChild(i); document.body.appendChild(f); f.submit();",
         "", "form-action"},
        {"data frame",
         "const f = document.createElement('iframe'); f.src = " +
             js("data:text/html,<form method=post action=" + away + "/daten></form>") +
             "; document.body.appendChild(f);",
         "", "frame-src"},
        {"blob frame",
         "const f = document.createElement('iframe'); f.src = URL.createObjectURL(new Blob(["
         "'<img src=" +
             away + "/blob>'], {type: 'text/html'})); document.body.appendChild(f);",
         "", "frame-src"},
    };
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.name);
        ASSERT_EQ(script(a.body + " return null;"), "null");
        if (!a.logged.empty()) {
            EXPECT_TRUE(wait_until([&] { return slurp(log_file()).find(a.logged) != std::string::npos; }))
                << slurp(log_file());
        } else {
            EXPECT_TRUE(wait_until([&] {
                return script("return window.refusedByPolicy").find(js(a.directive)) != std::string::npos;
            })) << script("return window.refusedByPolicy");
        }
    }
    // A file dropped on the window reaches it, if at all, as an address to load: refused as well.
    ASSERT_TRUE(request({{"op", "load"}, {"uri", "file://" + dropped.string()}}).value("ok", false));
    const std::string refused_file = "Navigation abgelehnt: file://" + dropped.string();
    EXPECT_TRUE(wait_until([&] { return slurp(log_file()).find(refused_file) != std::string::npos; }))
        << slurp(log_file());

    EXPECT_EQ(document_of(), own);
    EXPECT_EQ(script("return document.title"), json("Vartel Rorizar").dump());
    EXPECT_TRUE(outside.requests().empty()) << outside.requests().front().path;
    // Each refused address is in the log once, as a line of its own.
    const std::string log = slurp(log_file());
    EXPECT_EQ(count_of(log, "Navigation abgelehnt: " + away + "/ort\n"), 1u) << log;
    // The page's calls are still answered.
    EXPECT_EQ(invoke("get_app_info").rfind("ok ", 0), 0u);
    EXPECT_TRUE(exited_zero(quit()));
}

// A link to an outside https address that the user follows opens in the system's browser, not in the window.
TEST_F(Program, AClickedHttpsLinkOpensInTheBrowser) {
    const fs::path opened = tmp / "opened.txt";
    const fs::path browser = tmp / "browser.sh";
    vc_test::write_file(browser, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
    ::chmod(browser.c_str(), 0755);
    fs::create_directories(home() / ".local/share/applications");
    vc_test::write_file(home() / ".local/share/applications/vc-test-browser.desktop",
                        "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + browser.string() +
                            " %u\nMimeType=x-scheme-handler/https;\n");
    vc_test::write_file(home() / ".config/mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/https=vc-test-browser.desktop\n");
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    // The page's router may change the fragment meanwhile (to the pairing page); the document stays.
    const auto document_of = [this] {
        const std::string u = request({{"op", "uri"}}).value("value", "");
        return u.substr(0, u.find('#'));
    };
    const std::string own = document_of();
    ASSERT_EQ(script("const a = document.createElement('a'); a.href = 'https://hilfe.example.org/seite';"
                     "a.textContent = 'Hilfe'; document.body.appendChild(a); a.click(); return null;"),
              "null");
    EXPECT_TRUE(wait_until([&] { return slurp(opened) == "https://hilfe.example.org/seite\n"; }))
        << slurp(opened) << slurp(log_file());
    EXPECT_EQ(document_of(), own);
    EXPECT_TRUE(exited_zero(quit()));
}

// The bridge answers only the page's own top document: no frame's scripts see its handler.
TEST_F(Program, NoFrameButThePagesOwnReachesTheBridge) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    const std::string direct =
        "const h = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.vcBridge;"
        "if (!h) return 'none'; const r = await h.postMessage({cmd: 'get_app_info', args: {}});"
        "return r === undefined ? 'none' : r;";
    EXPECT_EQ(script("const w = window;" + direct), "\"none\"");
    EXPECT_EQ(script("const f = document.createElement('iframe'); document.body.appendChild(f);"
                     "const w = f.contentWindow;" +
                     direct),
              "\"none\"");
    EXPECT_EQ(invoke("get_app_info").rfind("ok ", 0), 0u);
    EXPECT_TRUE(exited_zero(quit()));
}

// The web engine keeps nothing of its own beside the data folder.
TEST_F(Program, TheWebEngineLeavesNoFolderOutsideTheDataFolder) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    EXPECT_EQ(invoke("get_app_info").rfind("ok ", 0), 0u);
    EXPECT_TRUE(exited_zero(quit()));
    std::vector<std::string> found;
    for (const fs::path& base : {home() / ".local/share", home() / ".cache", home() / ".config"}) {
        for (const auto& e : fs::directory_iterator(base)) {
            const std::string name = e.path().filename().string();
            if (name != "de.vartel.connect" && name != "mimeapps.list" && name != "fontconfig" &&
                name != "mesa_shader_cache" && name != "mesa_shader_cache_db" && name != "autostart")
                found.push_back(e.path().string());
        }
    }
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST_F(Program, ASecondStartHandsOverAndTheFirstShowsItsWindow) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    ASSERT_TRUE(request({{"op", "close"}}).value("ok", false));
    ASSERT_TRUE(wait_until([&] { return !visible(); }));
    auto second = start(VC_PROGRAM);
    auto status = second->wait_for_exit(kLimit);
    ASSERT_TRUE(status.has_value()) << "the second start did not end";
    EXPECT_TRUE(exited_zero(*status)) << *status;
    EXPECT_TRUE(wait_until([&] { return visible(); })) << "the first did not show its window";
    EXPECT_TRUE(exited_zero(quit()));
    // One program ran: one start line in the log.
    EXPECT_EQ(starts_in(slurp(log_file())), 1u);
}

TEST_F(Program, AStartBesideAHungProgramEndsAndAfterItsDeathTheNextRuns) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    ::kill(child->pid(), SIGSTOP);
    // The stopped program cannot acknowledge: the second start says so and ends without an engine of its own.
    const fs::path second_output = tmp / "second.log";
    vc_test::ChildProcess second(VC_PROGRAM, {}, second_output, env_);
    auto status = second.wait_for_exit(kLimit);
    ASSERT_TRUE(status.has_value()) << "the second start runs beside the first:\n" << slurp(second_output);
    EXPECT_TRUE(exited_zero(*status)) << *status;
    const std::string said = slurp(second_output);
    EXPECT_NE(said.find("Vartel Rorizar läuft bereits für diesen Datenordner; dieser Start endet."), std::string::npos)
        << said;
    EXPECT_EQ(starts_in(slurp(log_file())), 1u) << slurp(log_file());
    // A killed holder leaves its lock file behind, but no lock: the next start runs.
    const int killed = child->end(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
    EXPECT_TRUE(fs::exists(data_dir() / "instance.lock"));
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    EXPECT_EQ(starts_in(slurp(log_file())), 2u);
    EXPECT_TRUE(exited_zero(quit()));
}

// Whether the program has its signal handling in place: its thread that hears of signals runs.
bool hears_signals(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        if (slurp(task.path() / "comm") == "vc-signals\n") return true;
    return false;
}

// Connections to a stopped program are never accepted, so they fill its queue; every start beside it still
// ends by itself, and a signal ends one that is handing over.
TEST_F(Program, StartsBesideAStoppedProgramEndWhenItsQueueIsFullAndOnASignal) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    ::kill(child->pid(), SIGSTOP);
    std::vector<std::unique_ptr<vc_test::ChildProcess>> starts;
    const auto said_by = [&](std::size_t i) { return slurp(tmp / ("start-" + std::to_string(i) + ".log")); };
    for (std::size_t i = 0; i < 12; ++i)
        starts.push_back(std::make_unique<vc_test::ChildProcess>(VC_PROGRAM, std::vector<std::string>{},
                                                                 tmp / ("start-" + std::to_string(i) + ".log"), env_));
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        auto status = starts[i]->wait_for_exit(kLimit);
        ASSERT_TRUE(status.has_value()) << "the start hangs:\n" << said_by(i);
        EXPECT_TRUE(exited_zero(*status)) << *status;
        EXPECT_NE(said_by(i).find("läuft bereits für diesen Datenordner; dieser Start endet."), std::string::npos)
            << said_by(i);
    }
    // The queue is full now: the next start waits to hand over until SIGTERM ends it (a signal that comes
    // before the hand-over has begun ends it as it begins).
    const fs::path last_output = tmp / "signalled.log";
    vc_test::ChildProcess last(VC_PROGRAM, {}, last_output, env_);
    ASSERT_TRUE(wait_until([&] { return hears_signals(last.pid()); })) << slurp(last_output);
    ::kill(last.pid(), SIGTERM);
    auto status = last.wait_for_exit(kLimit);
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the start:\n" << slurp(last_output);
    EXPECT_TRUE(exited_zero(*status)) << *status;
    EXPECT_NE(slurp(last_output).find("dieser Start endet. Die Übergabe wurde abgebrochen"), std::string::npos)
        << slurp(last_output);
    EXPECT_EQ(starts_in(slurp(log_file())), 1u) << slurp(log_file());
    child->end(SIGKILL);
}

// What the program makes inside its private data folder stays private, even under a mask that takes nothing.
TEST_F(Program, ItsFoldersAndTrayIconArePrivateWhateverTheUmask) {
    {
        vc_test::ScopedUmask takes_nothing(0);
        ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    }
    // The engine's start makes the spool and the archive.
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_TRUE(
        wait_until([&] { return fs::is_directory(data_dir() / "spool") && fs::is_directory(data_dir() / "archiv"); }));
    for (const char* dir : {"logs", "icons", "spool", "archiv"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(vc_test::mode_of(data_dir() / dir), 0700u);
    }
    EXPECT_EQ(vc_test::mode_of(data_dir() / "icons/de.vartel.connect-tray.png"), 0600u);
    EXPECT_TRUE(exited_zero(quit()));
}

TEST_F(Program, ClosingHidesTheWindowAndTheEngineGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_EQ(invoke("set_poll_interval_seconds", "{seconds: 15}"), "ok null");
    ASSERT_TRUE(request({{"op", "close"}}).value("ok", false));
    EXPECT_TRUE(wait_until([&] { return !visible(); }));
    // Hidden, the engine still asks the cloud for jobs, and the bridge still answers.
    const auto polls = cloud.requests("GET", vc_test::FakeCloud::resource("jobs")).size();
    EXPECT_TRUE(cloud.wait_for("GET", vc_test::FakeCloud::resource("jobs"), polls + 1, kLimit));
    const std::string link = invoke("get_link_status");
    EXPECT_NE(link.find("\"paired\":true"), std::string::npos) << link;
    EXPECT_EQ(child->wait_for_exit(0ms), std::nullopt) << "the program ended with its window:\n" << slurp(output());
    // The tray's "Status öffnen" brings it back.
    ASSERT_TRUE(request({{"op", "tray"}, {"id", "open"}}).value("ok", false));
    EXPECT_TRUE(wait_until([&] { return visible(); }));
    EXPECT_TRUE(exited_zero(quit()));
}

TEST_F(Program, QuitEndsWithStatusZeroAfterOneShutdownOfErrorReports) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    EXPECT_TRUE(exited_zero(quit()));
    const std::string log = slurp(log_file());
    EXPECT_EQ(count_of(log, "Fehlerberichte abgeschlossen"), 1u) << log;
    EXPECT_EQ(count_of(log, "Anwendung beendet"), 1u) << log;
    // Nothing is left behind that would stop the next start: it runs and ends the same way.
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    EXPECT_TRUE(exited_zero(quit()));
    EXPECT_EQ(count_of(slurp(log_file()), "Fehlerberichte abgeschlossen"), 2u);
}

TEST_F(Program, TermAndInterruptSignalsQuitThroughTheExitSequence) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        // The shipped program itself: a start is complete once its log says so.
        child = start(VC_PROGRAM);
        ASSERT_TRUE(wait_until([&] { return starts_in(slurp(log_file())) > 0; })) << slurp(output());
        ::kill(child->pid(), signal);
        auto status = child->wait_for_exit(kLimit);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(exited_zero(*status)) << "wait status " << *status;
        const std::string log = slurp(log_file());
        EXPECT_EQ(count_of(log, "Fehlerberichte abgeschlossen"), 1u) << log;
        EXPECT_EQ(count_of(log, "Anwendung beendet"), 1u) << log;
        fs::remove(log_file());
    }
}

// The hand-over socket of the running program, while it listens.
bool listening(const fs::path& runtime_dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(runtime_dir / "de.vartel.connect.instance", ec))
        if (e.path().filename().string().starts_with("socket-")) return true;
    return false;
}

// A double click on the icon: starts that come while the first one is still starting hand over and end, and the
// first lives on with its window.
TEST_F(Program, StartsDuringTheFirstOnesStartUpHandOverAndTheFirstLivesOn) {
    const fs::path seconds_output = tmp / "seconds.log";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        child = start();
        ASSERT_TRUE(wait_until([&] { return listening(home() / "run"); })) << slurp(output());
        // From its claim until its page is drawn, a few starts at a time, one after another.
        std::vector<std::unique_ptr<vc_test::ChildProcess>> running;
        std::size_t started = 0;
        const auto reap = [&](std::chrono::milliseconds limit) {
            for (auto it = running.begin(); it != running.end();) {
                auto status = (*it)->wait_for_exit(limit);
                if (!status) {
                    ++it;
                    continue;
                }
                EXPECT_TRUE(exited_zero(*status)) << *status << "\n" << slurp(seconds_output);
                it = running.erase(it);
            }
        };
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (request({{"op", "painted"}}).value("value", json(0)) == 0) {
            ASSERT_EQ(child->wait_for_exit(0ms), std::nullopt) << "the first start ended during its start-up:\n"
                                                               << slurp(output());
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no first paint:\n" << slurp(output());
            reap(0ms);
            while (running.size() < 6) {
                running.push_back(std::make_unique<vc_test::ChildProcess>(VC_PROGRAM, std::vector<std::string>{},
                                                                          seconds_output, env_));
                ++started;
            }
            std::this_thread::sleep_for(20ms);
        }
        for (const auto& r : running) {
            auto status = r->wait_for_exit(kLimit);
            ASSERT_TRUE(status.has_value()) << "a start hangs:\n" << slurp(seconds_output);
            EXPECT_TRUE(exited_zero(*status)) << *status;
        }
        running.clear();
        EXPECT_GT(started, 0u);
        EXPECT_EQ(child->wait_for_exit(0ms), std::nullopt) << slurp(output());
        EXPECT_TRUE(wait_until([&] { return visible(); }));
        EXPECT_TRUE(exited_zero(quit()));
        EXPECT_EQ(starts_in(slurp(log_file())), static_cast<std::size_t>(round + 1)) << slurp(log_file());
    }
}

// The display goes away under the running program (the X server killed, the session over): it ends through its
// exit sequence, says why in its log, and leaves no hand-over socket behind.
TEST_F(Program, LosingTheDisplayEndsThroughTheExitSequence) {
    const fs::path said = tmp / "xvfb.log";
    vc_test::ChildProcess xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                               said);
    std::string display;
    ASSERT_TRUE(wait_until([&] {
        std::istringstream lines(slurp(said));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos && lines.good())
                display = line;
        return !display.empty();
    })) << slurp(said);
    env_.push_back({"DISPLAY", ":" + display});
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_TRUE(listening(home() / "run"));

    xvfb.end(SIGKILL);
    auto status = child->wait_for_exit(kLimit);
    ASSERT_TRUE(status.has_value()) << "the program lives on without its display:\n" << slurp(output());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
    const std::string log = slurp(log_file());
    EXPECT_EQ(count_of(log, "Verbindung zur Anzeige verloren: Anwendung wird beendet"), 1u) << log;
    EXPECT_EQ(count_of(log, "Fehlerberichte abgeschlossen"), 1u) << log;
    EXPECT_EQ(count_of(log, "Anwendung beendet"), 1u) << log;
    EXPECT_FALSE(listening(home() / "run"));
}

// A closed terminal and the signals a user or a script may send by mistake end the program the way "Beenden"
// does, its hand-over socket removed.
TEST_F(Program, HangUpQuitAndUserSignalsEndThroughTheExitSequence) {
    for (int signal : {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
        SCOPED_TRACE(strsignal(signal));
        child = start(VC_PROGRAM);
        ASSERT_TRUE(wait_until([&] { return starts_in(slurp(log_file())) > 0 && hears_signals(child->pid()); }))
            << slurp(output());
        ASSERT_TRUE(listening(home() / "run"));
        ::kill(child->pid(), signal);
        auto status = child->wait_for_exit(kLimit);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(exited_zero(*status)) << "wait status " << *status;
        const std::string log = slurp(log_file());
        EXPECT_EQ(count_of(log, "(SIG" + std::string(sigabbrev_np(signal)) + ") empfangen: Anwendung wird beendet"), 1u)
            << log;
        EXPECT_EQ(count_of(log, "Fehlerberichte abgeschlossen"), 1u) << log;
        EXPECT_EQ(count_of(log, "Anwendung beendet"), 1u) << log;
        EXPECT_FALSE(listening(home() / "run"));
        fs::remove(log_file());
    }
}

std::size_t stored_bindings() {
    auto all = proxy_core::KeyringTokenStore(platform::system_secret_store()).load_all();
    return all ? all->size() : 0;
}

// The page polls twice at once (two of its timers, a reload): one approval is one token exchange and one binding.
TEST_F(Program, TwoPollsAtOnceMakeOneBinding) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    // The cloud holds its answer to the first token request a while: a second one would come meanwhile.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    cloud.on("POST", std::string(vc_test::FakeCloud::kToken), [released](const vc_test::RecordedRequest&) {
        released.wait_for(kLimit);
        return vc_test::FakeResponse::json(200, json{{"access_token", "access-1"},
                                                     {"refresh_token", "refresh-1"},
                                                     {"expires_in", 3600},
                                                     {"token_type", "Bearer"},
                                                     {"client_id", "device-client-1"}});
    });
    ASSERT_EQ(invoke("start_device_authorization").rfind("ok ", 0), 0u);
    ASSERT_EQ(script("const poll = () => window.vcBridge.invoke('poll_activation').then(v => 'ok ' + JSON.stringify(v),"
                     " e => 'err ' + JSON.stringify(e)); window.polled = Promise.all([poll(), poll(), poll()]);"
                     " return null;"),
              "null");
    ASSERT_TRUE(cloud.wait_for("POST", vc_test::FakeCloud::kToken, 1, kLimit));
    // Not a condition the program meets: a bounded look for the second exchange it must not make.
    EXPECT_FALSE(cloud.wait_for("POST", vc_test::FakeCloud::kToken, 2, 3s));
    release.set_value();
    const std::string both = script("return await window.polled");
    EXPECT_EQ(count_of(both, "approved"), 1u) << both;
    EXPECT_EQ(count_of(both, "Kein aktiver Aktivierungsvorgang"), 2u) << both;
    EXPECT_EQ(cloud.requests("POST", vc_test::FakeCloud::kToken).size(), 1u);
    EXPECT_EQ(stored_bindings(), 1u);
    EXPECT_TRUE(exited_zero(quit()));
}

// A reset while a pairing is open ends it: a poll after the reset finds none, and one in flight when the reset
// comes leaves no binding behind.
TEST_F(Program, AResetEndsAnOpenPairing) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    cloud.push("POST", std::string(vc_test::FakeCloud::kToken),
               vc_test::FakeResponse::oauth_error(400, "authorization_pending"));
    ASSERT_EQ(invoke("start_device_authorization").rfind("ok ", 0), 0u);
    EXPECT_EQ(invoke("poll_activation"), "ok {\"status\":\"pending\"}");
    EXPECT_EQ(invoke("reset_all_local_data"), "ok null");
    EXPECT_EQ(invoke("poll_activation"), "err string \"Kein aktiver Aktivierungsvorgang\"");
    EXPECT_EQ(cloud.requests("POST", vc_test::FakeCloud::kToken).size(), 1u);

    // The cloud answers the next poll's token request only once the reset has been asked for.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    cloud.on("POST", std::string(vc_test::FakeCloud::kToken), [released](const vc_test::RecordedRequest&) {
        released.wait_for(kLimit);
        return vc_test::FakeResponse::json(200, json{{"access_token", "access-9"},
                                                     {"refresh_token", "refresh-9"},
                                                     {"expires_in", 3600},
                                                     {"token_type", "Bearer"},
                                                     {"client_id", "device-client-1"}});
    });
    ASSERT_EQ(invoke("start_device_authorization").rfind("ok ", 0), 0u);
    ASSERT_EQ(script("window.pollDone = window.vcBridge.invoke('poll_activation').then(v => JSON.stringify(v),"
                     " e => 'err ' + JSON.stringify(e)); window.resetDone = null; return null;"),
              "null");
    ASSERT_TRUE(cloud.wait_for("POST", vc_test::FakeCloud::kToken, 2, kLimit));
    ASSERT_EQ(script("window.vcBridge.invoke('reset_all_local_data').then(v => window.resetDone = 'ok ' +"
                     " JSON.stringify(v), e => window.resetDone = 'err ' + JSON.stringify(e)); return null;"),
              "null");
    release.set_value();
    EXPECT_TRUE(wait_until([&] { return script("return window.resetDone") == json("ok null").dump(); }))
        << script("return window.resetDone");
    EXPECT_EQ(stored_bindings(), 0u);
    EXPECT_EQ(invoke("poll_activation"), "err string \"Kein aktiver Aktivierungsvorgang\"");
    const std::string link = invoke("get_link_status");
    EXPECT_NE(link.find("\"paired\":false"), std::string::npos) << link;
    EXPECT_TRUE(exited_zero(quit()));
}

// A start that cannot go on says why in German: on stderr, in a message window and, where the data folder exists,
// in its log.
TEST_F(Program, AFailedStartSaysWhyInGerman) {
    struct Case {
        std::string name, said;
        bool logged;
    };
    // A lock file that is a link to somewhere else is never followed.
    fs::create_directories(data_dir());
    fs::create_symlink(tmp / "anderswo", data_dir() / "instance.lock");
    const Case cases[] = {
        {"a data folder name too long",
         "Start der Anwendung fehlgeschlagen: App-Daten-Verzeichnis konnte nicht angelegt werden: Name oder Pfad "
         "zu lang",
         false},
        {"an odd lock file", "Start der Anwendung fehlgeschlagen: Datenordner kann nicht gesperrt werden: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = env_;
        for (auto& [name, value] : env)
            if (name == "XDG_DATA_HOME" && !c.logged) value = (tmp / std::string(300, 'x')).string();
        const fs::path said = tmp / (c.name + ".log");
        vc_test::ChildProcess failed(VC_PROGRAM, {}, said, env);
        ASSERT_TRUE(wait_until([&] { return slurp(said).find(c.said) != std::string::npos; })) << slurp(said);
        // Its message window waits for the user; a signal that ends the program closes it.
        EXPECT_EQ(failed.wait_for_exit(0ms), std::nullopt) << "no message window:\n" << slurp(said);
        ::kill(failed.pid(), SIGTERM);
        auto status = failed.wait_for_exit(kLimit);
        ASSERT_TRUE(status.has_value()) << slurp(said);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        if (c.logged) {
            const std::string log = slurp(log_file());
            EXPECT_NE(log.find(c.said), std::string::npos) << log;
            EXPECT_NE(log.find("Verweis statt Datei (symbolischer Link)"), std::string::npos) << log;
        }
    }
    EXPECT_FALSE(fs::exists(tmp / "anderswo"));
}

// Started on a display nobody sees, the program says so, and its log names the pairing's address and code.
TEST_F(Program, WithoutAVisibleDisplayTheLogNamesThePairing) {
    env_.push_back({"VC_NO_VISIBLE_DISPLAY", "1"});
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    EXPECT_NE(slurp(output()).find("Keine sichtbare Anzeige: das Fenster ist nicht zu sehen."), std::string::npos)
        << slurp(output());
    ASSERT_EQ(invoke("start_device_authorization").rfind("ok ", 0), 0u);
    const std::string line = "Aktivierung: " + cloud.base_url() +
                             "/aktivieren?code=WDJB-MJHT öffnen und den Code "
                             "WDJB-MJHT bestätigen";
    EXPECT_TRUE(wait_until([&] { return slurp(log_file()).find(line) != std::string::npos; })) << slurp(log_file());
    EXPECT_TRUE(exited_zero(quit()));
}

TEST_F(Program, AutostartFileComesAndGoesThroughTheCommands) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    const fs::path file = home() / ".config/autostart/de.vartel.connect.desktop";
    EXPECT_EQ(invoke("get_autostart"), "ok false");
    EXPECT_EQ(invoke("set_autostart", "{enabled: true}"), "ok null");
    ASSERT_TRUE(fs::exists(file));
    const std::string entry = slurp(file);
    EXPECT_NE(entry.find("[Desktop Entry]"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Exec="), std::string::npos) << entry;
    EXPECT_EQ(invoke("get_autostart"), "ok true");
    EXPECT_EQ(invoke("set_autostart", "{enabled: false}"), "ok null");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(invoke("get_autostart"), "ok false");
    EXPECT_TRUE(exited_zero(quit()));
}

TEST_F(Program, LogFilesAreNamedByDayAndTheNewestSevenKept) {
    // Seven earlier days on disk; today's start makes eight, of which the oldest goes.
    fs::create_directories(log_dir());
    for (int d = 1; d <= 7; ++d) vc_test::write_file(log_dir() / ("vartel-connect." + utc_day(-d) + ".log"), "alt\n");
    vc_test::write_file(log_dir() / "notizen.txt", "bleibt\n");
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    std::set<std::string> expected;
    for (int d = 0; d <= 6; ++d) expected.insert("vartel-connect." + utc_day(-d) + ".log");
    expected.insert("notizen.txt");
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(log_dir())) out.insert(e.path().filename().string());
        return out;
    };
    EXPECT_TRUE(wait_until([&] { return names() == expected; })) << ::testing::PrintToString(names());
    EXPECT_EQ(starts_in(slurp(log_file())), 1u);
    EXPECT_TRUE(exited_zero(quit()));
}

TEST_F(Program, RevealsItsDataDirectoryButNoHiddenPathThePageNames) {
    FakeFileManager files;
    ASSERT_TRUE(wait_until([&] { return files.owned(); }));
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    // The data directory lies below ".local": the program names it, so it may be shown.
    const std::string dir = data_dir().string();
    EXPECT_EQ(invoke("plugin:opener|reveal_item_in_dir", "{paths: [" + json(dir).dump() + "]}"), "ok null");
    EXPECT_TRUE(wait_until([&] { return !files.shown().empty(); }));
    EXPECT_EQ(files.shown(), std::vector<std::string>{"file://" + dir});
    // Hidden paths the page hands in stay refused, below the data directory too.
    for (const std::string& path : {home().string() + "/.ssh/id_ed25519", dir + "/../../.ssh", dir + "/.secret"}) {
        EXPECT_EQ(invoke("plugin:opener|reveal_item_in_dir", "{paths: [" + json(path).dump() + "]}"),
                  "err string " +
                      json("Dieser Pfad wird nicht angezeigt: versteckte Ordner und Dateien sind ausgenommen").dump());
    }
    EXPECT_EQ(files.shown().size(), 1u);
    EXPECT_TRUE(exited_zero(quit()));
}

#ifdef VC_REAL_PAGE
// Every route of the page in the real window, paired, each kept as a picture.
TEST_F(Program, EveryPageShowsInTheWindow) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    ASSERT_NO_FATAL_FAILURE(pair());
    const std::pair<const char*, const char*> pages[] = {
        {"/", "status"},
        {"/jobs", "jobs"},
        {"/results", "results"},
        {"/devices", "devices"},
        {"/accounts", "accounts"},
        {"/settings/general", "settings-general"},
        {"/settings/lab", "settings-lab"},
        {"/settings/retention", "settings-retention"},
        {"/settings/diagnostics", "settings-diagnostics"},
        {"/settings/danger", "settings-danger"},
        {"/about/general", "about-general"},
        {"/about/libraries", "about-libraries"},
    };
    // The page learns of the pairing by polling; a reload shows it at once.
    script("location.reload(); return null;");
    ASSERT_TRUE(wait_until([&] { return script("return location.hash") == "\"#/\""; }))
        << script("return location.hash");
    for (const auto& [path, name] : pages) {
        SCOPED_TRACE(path);
        script("location.hash = '#" + std::string(path) + "'; return null;");
        ASSERT_TRUE(wait_until([&] { return script("return location.hash") == json("#" + std::string(path)).dump(); }));
        // Drawn after two frames, once what the page loads has come (no request of it in flight).
        script(
            "await new Promise(r => setTimeout(r, 0));"
            "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
        EXPECT_EQ(script("return document.body.innerText.trim().length > 20"), "true");
        const Picture p = snapshot(std::string("page-") + name + ".png");
        EXPECT_GT(p.colours, 3u) << name << " is blank";
    }
    EXPECT_TRUE(exited_zero(quit()));
}

// Long names (a hundred characters, umlauts) in the window's own engine at 600×400, 800×600 and 1280×800, as
// the page's browser tests check them in Chromium: the page's layout check finds nothing on the results page and
// on Settings → Laboranfragen, the results table reads time, patient and status whole from 800 px on, and the
// long device name in the lab request's choice widens nothing (WebKit sizes a choice by its longest entry).
TEST_F(Program, LongNamesKeepTheResultsAndTheLabSettingsInTheWindow) {
    const std::string device_name =
        "Elektrokardiograf im Übungsraum Nord für Belastungs- und Langzeitmessungen, Gebäude Süd, Raum Ö-1234";
    const std::string surname = "Müller-Lüdenscheidt";
    const std::string first = "Maximiliane Anneliese Jösefine Bärbel Dörte Ursula Hannelore Friederike Gräfine";
    // The page's own checks, as its browser tests run them.
    std::string checks = slurp(fs::path(VC_PAGE_SOURCE) / "e2e/layout.mjs");
    ASSERT_NE(checks.find("function readsWhole"), std::string::npos);
    for (auto at = checks.find("export "); at != std::string::npos; at = checks.find("export ", at))
        checks.erase(at, 7);

    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    ASSERT_NO_FATAL_FAILURE(pair());
    const fs::path exports = tmp / "lang" / "export", imports = tmp / "lang" / "import";
    fs::create_directories(exports);
    fs::create_directories(imports);
    const json device = {{"id", "lang"},
                         {"name", device_name},
                         {"connector", "gdt"},
                         {"shared_with", {"5b1f4e0a-3c2d-4e8f-9a7b-1c2d3e4f5a6b"}},
                         {"values",
                          {{"export_dir", exports.string()},
                           {"import_dir", imports.string()},
                           {"gdt_id_geraet", "EKGGERAT"},
                           {"gdt_id_edv", "VIVEDEZE"}}}};
    ASSERT_EQ(invoke("save_device", "{device: " + device.dump() + "}"), "ok null");
    auto result = vc_test::sample_result();
    result.patient.name = surname;
    result.patient.vorname = first;
    result.attachments.clear();
    {
        std::ofstream out(imports / ".lang.gdt.part", std::ios::binary);
        out << vc_test::gdt_record("6310", vc_test::result_fields(result), gdt::Charset::Cp437);
    }
    fs::rename(imports / ".lang.gdt.part", imports / "lang.gdt");
    const std::string label = surname + ", " + first;
    ASSERT_TRUE(wait_until([&] {
        return invoke("list_results", "{limit: 100}").find(json(label).dump()) != std::string::npos;
    })) << invoke("list_results", "{limit: 100}");

    const std::pair<int, int> sizes[] = {{600, 400}, {800, 600}, {1280, 800}};
    for (const auto& [w, h] : sizes) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        SCOPED_TRACE(size);
        ASSERT_TRUE(request({{"op", "resize"}, {"width", w}, {"height", h}}).value("ok", false));
        // The page's width is the window's; its height is less by the menu bar's.
        ASSERT_TRUE(wait_until([&] { return script("return innerWidth") == std::to_string(w); }))
            << script("return [innerWidth, innerHeight].join('x')");

        script("location.hash = '#/results'; return null;");
        ASSERT_TRUE(wait_until([&] {
            return script("return [...document.querySelectorAll('tbody tr')].some(r => r.innerText.includes(" +
                          json(surname).dump() + "))") == "true";
        }));
        script("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
        snapshot("long-results-" + size + ".png");
        EXPECT_EQ(script(checks + "\nreturn findFaults()"), "[]");
        if (w >= 800) {
            EXPECT_EQ(script(checks +
                             "\nconst tr = [...document.querySelectorAll('tbody tr')].find(r => "
                             "r.innerText.includes(" +
                             json(surname).dump() + "));\nreturn readsWhole(tr)"),
                      "[]");
        }

        script("location.hash = '#/settings/lab'; return null;");
        ASSERT_TRUE(wait_until([&] {
            return script("return [...document.querySelectorAll('option')].some(o => o.textContent === " +
                          json(device_name).dump() + ")") == "true";
        })) << script("return document.body.innerText");
        script("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
        snapshot("long-settings-lab-" + size + ".png");
        EXPECT_EQ(script(checks + "\nreturn findFaults()"), "[]");
        EXPECT_EQ(script("const c = document.querySelector('.content');"
                         "return [document.scrollingElement.scrollWidth - innerWidth, c.scrollWidth - c.clientWidth]"),
                  "[0,0]");
    }
    EXPECT_TRUE(exited_zero(quit()));
}
#endif

// An update from the page to the restart into the new program: this build installed by `cmake --install` with
// the driven program in its place, a 1.1.0 package of such a tree signed with minisign (its program a stand-in
// that prints its version: one build makes only one real program), feed and package over https with the test's
// own authority. The page stages it from "beta" and asks for the restart; the restarted program installs it at
// its start and restarts again, now into the stand-in.
// A quit while a package download waits for the server ends the download and the process within seconds,
// not when the download's own limits would.
TEST_F(Program, AQuitEndsAPackageDownloadUnderWay) {
    auto sh = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
    const fs::path keys = tmp / "keys";
    fs::create_directories(keys);
    sh("cd '" + keys.string() + "' && printf x > p && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1 && " +
       "minisign -S -s k.key -m p -x p.minisig -t version:1.1.0 >/dev/null 2>&1 && base64 -w0 k.pub > k.b64 && " +
       "base64 -w0 p.minisig > p.b64");
    vc_test::FakeCloud feed{vc_test::FakeCloudTls{}};
    const fs::path ca = feed.write_ca_file(tmp.path());
    std::atomic<bool> released{false};
    feed.set("GET", "/pkg/1.1.0.tar.gz",
             vc_test::FakeResponse::make(200, "x", "application/octet-stream").until([&] { return released.load(); }));
    struct utsname machine {};
    ASSERT_EQ(::uname(&machine), 0);
    const json latest{{"version", "1.1.0"},
                      {"platforms",
                       {{std::string("linux-") + machine.machine + "-tar",
                         {{"url", feed.base_url() + "/pkg/1.1.0.tar.gz"}, {"signature", slurp(keys / "p.b64")}}}}}};
    feed.set("GET", "/rorizar/pointer-stable-linux-" + std::string(machine.machine) + "/current/latest.json",
             vc_test::FakeResponse::json(200, latest));
    env_.push_back({"VC_DRIVER_UPDATE_BASE", feed.base_url()});
    env_.push_back({"VC_DRIVER_UPDATE_KEY", slurp(keys / "k.b64")});
    env_.push_back({"VC_DRIVER_UPDATE_CA", ca.string()});
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_paint());
    // The start-up task's first check downloads the package: the server holds its answer.
    ASSERT_TRUE(feed.wait_for("GET", "/pkg/1.1.0.tar.gz", 1, kLimit));
    ::kill(child->pid(), SIGTERM);
    auto status = child->wait_for_exit(30s);
    released = true;
    ASSERT_TRUE(status.has_value()) << "the download held the process";
    EXPECT_TRUE(exited_zero(*status)) << *status;
}

TEST_F(Program, StagesAnUpdateFromThePageAndRestartsIntoIt) {
    auto sh = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
    const fs::path prefix = tmp / "opt/vartel-connect";
    sh("'" VC_CMAKE "' --install '" VC_BUILD_ROOT "' --prefix '" + prefix.string() + "' >/dev/null");
    fs::copy_file(VC_DRIVEN_PROGRAM, prefix / "bin/vartel-connect", fs::copy_options::overwrite_existing);
    const fs::path tree = tmp / "pkg";
    fs::create_directories(tree / "bin");
    fs::copy(prefix / "share", tree / "share", fs::copy_options::recursive);
    { std::ofstream(tree / "bin/vartel-connect") << "#!/bin/sh\necho \"stand-in 1.1.0\"\n"; }
    ::chmod((tree / "bin/vartel-connect").c_str(), 0755);
    const fs::path package = tmp / "1.1.0.tar.gz", keys = tmp / "keys";
    fs::create_directories(keys);
    sh("tar -C '" + tree.string() + "' -czf '" + package.string() + "' .");
    sh("cd '" + keys.string() + "' && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1 && minisign -S -s k.key -m '" +
       package.string() +
       "' -x p.minisig -t version:1.1.0 >/dev/null 2>&1 && base64 -w0 k.pub > k.b64 && "
       "base64 -w0 p.minisig > p.b64");

    vc_test::FakeCloud feed{vc_test::FakeCloudTls{}};
    const fs::path ca = feed.write_ca_file(tmp.path());
    feed.set("GET", "/pkg/1.1.0.tar.gz", vc_test::FakeResponse::make(200, slurp(package), "application/octet-stream"));
    struct utsname machine {};
    ASSERT_EQ(::uname(&machine), 0);
    const std::string platform = std::string("linux-") + machine.machine + "-tar";
    const json latest{
        {"version", "1.1.0"},
        {"platforms",
         {{platform, {{"url", feed.base_url() + "/pkg/1.1.0.tar.gz"}, {"signature", slurp(keys / "p.b64")}}}}}};
    feed.set("GET", "/rorizar/pointer-beta-linux-" + std::string(machine.machine) + "/current/latest.json",
             vc_test::FakeResponse::json(200, latest));
    env_.push_back({"VC_DRIVER_UPDATE_BASE", feed.base_url()});
    env_.push_back({"VC_DRIVER_UPDATE_KEY", slurp(keys / "k.b64")});
    env_.push_back({"VC_DRIVER_UPDATE_CA", ca.string()});

    child = std::make_unique<vc_test::ChildProcess>((prefix / "bin/vartel-connect").string(),
                                                    std::vector<std::string>{}, output(), env_);
    ASSERT_TRUE(wait_until([&] {
        return request({{"op", "painted"}}).value("value", json(0)) != 0;
    })) << slurp(output());
    ASSERT_EQ(invoke("set_update_channel", "{channel: 'beta'}"), "ok null");
    const std::string ready = R"(ok {"state":"ready","version":"1.1.0","message":null})";
    std::string checked;
    // The start-up task's own first check may still run: this one then answers null at once.
    ASSERT_TRUE(
        wait_until([&] { return (checked = invoke("check_for_update_now", "{download: true}")) != "ok null"; }));
    EXPECT_EQ(checked, ready);
    EXPECT_EQ(invoke("get_update_status"), ready);
    EXPECT_TRUE(fs::is_regular_file(data_dir() / "updates/staged.bin"));

    script("window.vcBridge.invoke('restart_app'); return null;");
    auto status = child->wait_for_exit(kLimit);
    ASSERT_TRUE(status) << "no restart into the new program; status " << invoke("get_update_status") << ", events "
                        << invoke("recent_events", "{limit: 20}") << ", swapped "
                        << fs::exists(tmp / "opt/vartel-connect.old") << "; output:\n"
                        << slurp(output());
    EXPECT_TRUE(exited_zero(*status));
    const std::string out = slurp(output());
    EXPECT_NE(out.find("stand-in 1.1.0"), std::string::npos) << out;
    EXPECT_EQ(starts_in(slurp(log_file())), 2u) << "the first start and the one that installed";
    EXPECT_FALSE(fs::exists(data_dir() / "updates"));
    EXPECT_EQ(slurp(prefix / "bin/vartel-connect"), slurp(tree / "bin/vartel-connect"));
    EXPECT_EQ(fs::file_size(tmp / "opt/vartel-connect.old/bin/vartel-connect"), fs::file_size(VC_DRIVEN_PROGRAM))
        << "the way back";
}

}  // namespace
