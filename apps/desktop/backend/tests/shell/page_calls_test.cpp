// The page's calls through the command dispatcher in the real window under Xvfb: a handler that blocks (a slow
// file) never holds up the window's main loop.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/core/dispatcher.hpp"
#include "desktop/core/open_address.hpp"
#include "desktop/shell/bridge.hpp"
#include "desktop/shell/main_loop.hpp"
#include "desktop/shell/opener.hpp"
#include "desktop/shell/window.hpp"
#include "runtime/runtime.hpp"
#include "stand_in_page.hpp"
#include "support/temp_dir.hpp"
#include "window_driving.hpp"

namespace shell = desktop::shell;
using namespace std::chrono_literals;

namespace {

using window_driving::pump_until;

// A handler that blocks its thread, as reading a file on a stalled disk does, until the test lets it go (or a
// long while has passed, so that a handler run on the window's own thread ends the test instead of hanging it).
struct SlowFile {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, let_go = false, done = false, on_main = false;
};
SlowFile* slow = nullptr;

desktop::Reply slow_read(const desktop::Ctx&) {
    std::unique_lock lock(slow->mu);
    slow->started = true;
    slow->on_main = shell::on_main_thread();
    slow->cv.wait_for(lock, 20s, [] { return slow->let_go; });
    slow->done = true;
    return proxy_core::json::OJson("gelesen");
}

// The file to reveal and the program's opener, as the reveal command uses it.
std::filesystem::path reveal_target;

runtime::Task<desktop::Reply> reveal_file(desktop::Ctx) {
    static auto opener = shell::desktop_opener();
    auto shown = co_await desktop::opened([](platform::OpenDone done) { opener->reveal(reveal_target, done); });
    co_return proxy_core::json::OJson(shown ? "gezeigt" : "nicht gezeigt");
}

// A file manager on the session bus that takes every ShowItems call and never answers it.
class SilentFileManager {
public:
    SilentFileManager() {
        GError* error = nullptr;
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) throw std::runtime_error(error->message);
        bus_ =
            g_dbus_connection_new_for_address_sync(address,
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
        g_free(address);
        if (!bus_) throw std::runtime_error(error->message);
        info_ = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {&SilentFileManager::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info_->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              &SilentFileManager::on_acquired, nullptr, this, nullptr);
    }
    ~SilentFileManager() {
        for (auto* call : calls) g_object_unref(call);
        g_bus_unown_name(owner_);
        g_dbus_node_info_unref(info_);
        g_object_unref(bus_);
    }
    bool acquired = false;
    std::vector<GDBusMethodInvocation*> calls;

private:
    static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<SilentFileManager*>(self)->acquired = true;
    }
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<SilentFileManager*>(self)->calls.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
    }
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint owner_ = 0;
};

class PageCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        int argc = 1;
        char name[] = "page_calls_test";
        char* args[] = {name, nullptr};
        char** argv = args;
        auto ok = shell::init_toolkit(argc, argv);
        ASSERT_TRUE(ok) << ok.error();
    }

    void open(std::vector<desktop::Command> table) {
        commands = std::make_shared<desktop::CommandDispatcher>(rt.executor(), std::move(table));
        shell::WindowOptions o;
        o.assets = &stand_in_page::embedded_assets();
        o.policy = shell::base_policy("https://errors.example.org");
        o.icon_png = stand_in_page::embedded_images().window_icon_png;
        o.dispatcher = [this](const std::string& name, const std::string& args, shell::Respond respond) {
            if (name == "echo") {
                respond(args);
                return true;
            }
            auto parsed = proxy_core::json::parse(args.empty() ? "{}" : args);
            auto answer = [respond](desktop::Reply reply) {
                if (reply)
                    respond(shell::BridgeResult(reply->dump()));
                else
                    respond(std::unexpected(std::move(reply.error())));
            };
            return (*commands)(desktop::Call{name, parsed ? std::move(*parsed) : proxy_core::json::Json(), nullptr,
                                             std::move(answer)});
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

    runtime::Runtime rt{2};
    std::shared_ptr<desktop::CommandDispatcher> commands;
    std::unique_ptr<shell::Window> window;
    int loads = 0;
};

TEST_F(PageCalls, AHandlerThatBlocksLeavesTheWindowFree) {
    SlowFile file;
    slow = &file;
    open({desktop::sync_command("slow_read", desktop::kNothing, &slow_read)});
    EXPECT_EQ(run("window.slow = 'offen'; window.vcBridge.invoke('slow_read', {}).then(v => window.slow = v);"
                  "return 1"),
              "1");
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(file.mu);
        return file.started;
    }));
    // While the handler still blocks, the page's other calls are answered and its scripts run.
    EXPECT_EQ(run("return JSON.stringify(await window.vcBridge.invoke('echo', {n: 1}))"), "\"{\\\"n\\\":1}\"");
    {
        std::lock_guard lock(file.mu);
        EXPECT_FALSE(file.done);
        EXPECT_FALSE(file.on_main);
        file.let_go = true;
        file.cv.notify_all();
    }
    EXPECT_TRUE(pump_until([&] { return run("return window.slow") == "\"gelesen\""; }));
    slow = nullptr;
}

// A file manager that never answers keeps only the reveal waiting: the window answers the page meanwhile.
TEST_F(PageCalls, ARevealThatTheFileManagerNeverAnswersLeavesTheWindowFree) {
    vc_test::TempDir dir;
    reveal_target = dir / "EXPORT.GDT";
    std::ofstream(reveal_target) << "8000 6302\r\n";
    SilentFileManager manager;
    ASSERT_TRUE(pump_until([&] { return manager.acquired; }));
    open({desktop::async_command("reveal_job_file", desktop::kNothing, &reveal_file)});
    EXPECT_EQ(run("window.shown = 'offen'; window.vcBridge.invoke('reveal_job_file', {}).then(v => window.shown = v,"
                  " e => window.shown = e); return 1"),
              "1");
    ASSERT_TRUE(pump_until([&] { return !manager.calls.empty(); }));
    EXPECT_EQ(run("return JSON.stringify(await window.vcBridge.invoke('echo', {n: 2}))"), "\"{\\\"n\\\":2}\"");
    EXPECT_EQ(run("return window.shown"), "\"offen\"");
    // Once the call times out, the folder is opened in its place and the page gets its answer.
    EXPECT_TRUE(pump_until([&] { return run("return window.shown") != "\"offen\""; }));
}

}  // namespace
