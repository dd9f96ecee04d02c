// A window-less application handle for tests: a registered state (or none), a data directory or the shell's
// failure text, and the platform fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <stdexcept>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/commands/commands.hpp"
#include "desktop/core/lifecycle.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace desktop_test {

class FakeApp final : public desktop::AppHandle {
public:
    std::shared_ptr<desktop::AppState> registered;
    std::expected<std::filesystem::path, std::string> data_dir = std::filesystem::path("/nonexistent");
    platform::FakeOpener fake_opener;
    platform::FakeLoginItem fake_login;
    std::atomic<int> restarts = 0;  // the updater restarts from a runtime thread while the test watches
    std::filesystem::path temp = std::filesystem::temp_directory_path();  // what temp_dir() reports
    std::vector<bool> error_reporting_switches;                           // every switch, in order

    std::shared_ptr<desktop::AppState> state() const override { return registered; }
    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir; }
    platform::Opener& opener() override { return fake_opener; }
    platform::LoginItemService& login_items() override { return fake_login; }
    std::filesystem::path temp_dir() const override { return temp; }
    void restart() override { ++restarts; }
    bool restarting() const override { return restarts > 0; }
    void set_error_reporting(bool enabled) override { error_reporting_switches.push_back(enabled); }
};

// Stops the running engine as logout and reset do: under the lifecycle lock, every task of the run ended.
inline void stop_engine(runtime::Runtime& rt, std::shared_ptr<desktop::AppState> state) {
    rt.block_on([](std::shared_ptr<desktop::AppState> s) -> runtime::Task<void> {
        co_await s->lifecycle->lock();
        runtime::AsyncMutex::Guard g(s->lifecycle);
        co_await desktop::stop_engine_locked(*s);
    }(std::move(state)));
}

// One call through the dispatcher, as the page makes it, and its answer; throws when the name is no command or
// no answer comes within `limit`.
inline desktop::Reply dispatch(const desktop::CommandDispatcher& dispatcher, std::string name,
                               proxy_core::json::Json args, std::shared_ptr<desktop::AppHandle> app,
                               std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto promise = std::make_shared<std::promise<desktop::Reply>>();
    auto answered = promise->get_future();
    bool handled = dispatcher(desktop::Call{std::move(name), std::move(args), std::move(app),
                                            [promise](desktop::Reply r) { promise->set_value(std::move(r)); }});
    if (!handled) throw std::runtime_error("not a command");
    if (answered.wait_for(limit) != std::future_status::ready) throw std::runtime_error("never answered");
    return answered.get();
}

}  // namespace desktop_test
