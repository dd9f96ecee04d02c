// The engine in a process of its own, for the crash test and the idle benchmark: its settings file, queue, spool
// and device folders in the data folder the parent made, its tokens in the Secret Service of the parent's session
// bus, the cloud at the address given. Runs until SIGTERM (then stops the engine the regular way) or until it is
// killed. "fast" shortens the engine's back-off and sweep intervals, as the crash test wants; "defaults" keeps
// the engine's own.
//
//     vc_engine_child <data folder> <cloud base address> fast|defaults
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/spdlog.h>

#include "platform/secret_store.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/engine/engine_start.hpp"
#include "proxy_core/cloud/token_manager.hpp"
#include "proxy_core/store/token_store.hpp"
#include "runtime/runtime.hpp"
#include "support/engine_harness.hpp"

namespace fs = std::filesystem;
using namespace proxy_core;
using namespace proxy_core::engine;

int main(int argc, char** argv) {
    if (argc != 4 || (std::string_view(argv[3]) != "fast" && std::string_view(argv[3]) != "defaults")) {
        std::fprintf(stderr, "usage: %s <data folder> <cloud base address> fast|defaults\n", argv[0]);
        return 2;
    }
    const fs::path data = argv[1];
    const std::string base = argv[2];
    const bool fast = std::string_view(argv[3]) == "fast";
    // SIGTERM is taken by sigwait below; blocked before any thread starts, so none of them takes it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    spdlog::set_level(fast ? spdlog::level::debug : spdlog::level::info);
    spdlog::set_pattern("[%H:%M:%S.%e] [%n] [%l] %v");

    // As the program keeps them: each new set in the journal beside the settings before the keyring, the journal
    // sealed with the key of the same keyring, so that a keyring the parent stops or restarts meets both.
    auto secrets = platform::system_secret_store();
    auto tokens =
        std::make_shared<JournaledTokenStore>(std::make_shared<KeyringTokenStore>(secrets), data / "tokens.journal",
                                              std::make_shared<KeyringKeyProvider>(secrets));
    // The crash test's marks: each set as it arrives from the cloud and once it is durable, on the monotonic clock
    // the parent shares ("<ns> received|durable <refresh token>").
    // VC_CRASH_SLOW_JOURNAL_MS widens the window between the two by a pause after the arrival, so that kills
    // land in it (a check of the test's own counting).
    const char* slow = std::getenv("VC_CRASH_SLOW_JOURNAL_MS");
    const auto pause = std::chrono::milliseconds(slow ? std::strtoul(slow, nullptr, 10) : 0);
    const int marks = ::open((data / "token-marks").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (marks >= 0)
        tokens->observe([marks, pause](JournaledTokenStore::Mark m, std::string_view, const TokenSet& set) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
            const std::string line = std::to_string(ns) +
                                     (m == JournaledTokenStore::Mark::received ? " received " : " durable ") +
                                     set.refresh_token + "\n";
            if (::write(marks, line.data(), line.size()) < 0) std::perror("token-marks");
            if (m == JournaledTokenStore::Mark::received && pause.count() > 0) std::this_thread::sleep_for(pause);
        });
    auto store = std::make_shared<SettingsStore>(data / "config.bin", std::make_shared<vc_test::FixedKeyProvider>());
    auto file = store->read();
    if (!file) {
        std::fprintf(stderr, "settings: %s\n", file.error().message().c_str());
        return 1;
    }
    auto client = http::Client::create();
    if (!client) return 1;
    auto gdt = std::make_shared<GdtConnector>(data / "spool");
    auto registry = std::make_shared<ConnectorRegistry>();
    registry->register_connector(gdt);

    EngineConfig c;
    c.queue_path = data / "queue.sqlite";
    c.spool_dir = data / "spool";
    c.archive_dir = data / "archiv";
    for (const auto& d : file->devices) c.devices.push_back(DeviceConfigEntry{d, d.connector, gdt->capabilities()});
    c.base_url = base;
    c.app_version = "1.0.0";
    for (const auto& t : file->tenants) {
        auto set = tokens->load_tokens(t.tenant_id);
        if (!set || !*set) {
            std::fprintf(stderr, "no tokens for %s\n", t.tenant_id.c_str());
            return 1;
        }
        c.bindings.push_back(BindingConfig{
            t.tenant_id, TokenManager::create(base, *client, tokens, t.tenant_id, **set, std::chrono::seconds(60))});
    }
    c.settings = file->settings;
    if (fast) {
        c.link_request_timeout = std::chrono::seconds(2);
        c.link_max_backoff = std::chrono::seconds(1);
        c.upload_initial_backoff = std::chrono::seconds(0);
        c.upload_retry_initial = std::chrono::seconds(0);
        c.upload_sweep_interval = std::chrono::seconds(2);
    }
    c.token_store = tokens;
    c.settings_store = store;
    c.registry = registry;
    c.events = std::make_shared<EventBuffer>();
    c.binding_status = std::make_shared<BindingStatusMap>();
    c.http_client = *client;

    runtime::Runtime rt{2};
    using Started = std::expected<EngineHandle, EngineError>;
    std::optional<Started> started;
    auto run = [](EngineConfig c, std::optional<Started>& out) -> runtime::Task<void> {
        out.emplace(co_await Engine::start(std::move(c)));
    };
    rt.block_on(run(std::move(c), started));
    if (!*started) {
        std::fprintf(stderr, "start: %s\n", (*started).error().message().c_str());
        return 1;
    }
    spdlog::info("engine child: running");
    // The parent's sign that SIGTERM is now taken and the engine started.
    { std::ofstream(data / ("running." + std::to_string(getpid()))); }
    int sig = 0;
    sigwait(&term, &sig);
    rt.block_on(std::move(**started).stop());
    spdlog::info("engine child: stopped");
    // The logger is left in place: a file read on the blocking pool may still log until the runtime is destroyed
    // on return, and a log call after spdlog::shutdown() dereferences no logger. Every line is flushed as written.
    return 0;
}
