// The one application state of the process: the data directory's paths, the shared stores, the engine slot and
// the pairing slot, the start time and the updater's status. Built once at start-up, never replaced; only the
// locks and atomics inside it change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/secret_store.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/store/events.hpp"
#include "proxy_core/cloud/http.hpp"
#include "proxy_core/records/json.hpp"
#include "proxy_core/store/token_store.hpp"
#include "runtime/core.hpp"
#include "runtime/mutex.hpp"

namespace desktop {

// How long before a token runs out it is refreshed: every holder of a binding refreshes with the same margin.
inline constexpr std::chrono::seconds kTokenRefreshSkew{60};

// The text of a failure of the settings file for the page, logged with `operation`.
std::string store_failure(std::string_view operation, const proxy_core::ConfigError& error);

// A value behind a fair asynchronous lock with one holder; a holder may keep it across waits.
template <class T>
class AsyncSlot {
public:
    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class AsyncSlot;
        using Held = std::optional<runtime::AsyncMutex::Guard>;
        Guard(std::unique_ptr<Held> held, T* value) : held_(std::move(held)), value_(value) {}
        std::unique_ptr<Held> held_;
        T* value_;
    };

    // Completes once the caller holds the slot, in the order of asking; throws when the wait is cancelled.
    runtime::Task<Guard> lock() {
        // Allocated before the wait so that nothing can fail between taking the lock and owning it.
        auto held = std::make_unique<typename Guard::Held>();
        co_await mutex_->lock();
        held->emplace(mutex_);
        co_return Guard(std::move(held), &value_);
    }

private:
    std::shared_ptr<runtime::AsyncMutex> mutex_ = std::make_shared<runtime::AsyncMutex>();
    T value_{};
};

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// A blocking mutex over a value that remembers a holder which failed half-way: after that the value may be torn,
// so every later access reports the failure instead of handing it out.
template <class T>
class PoisonMutex {
public:
    explicit PoisonMutex(T value = {}) : value_(std::move(value)) {}

    // Runs `fn` on the value under the lock. An exception escaping `fn` poisons the value and passes on.
    template <class F>
    auto with(F&& fn) -> std::expected<std::invoke_result_t<F&, T&>, std::string> {
        using R = std::invoke_result_t<F&, T&>;
        std::lock_guard guard(mutex_);
        if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
        try {
            if constexpr (std::is_void_v<R>) {
                fn(value_);
                return {};
            } else {
                return fn(value_);
            }
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

// The updater's state as the user sees it.
// Where the updater stands.
enum class UpdateState : std::uint8_t { idle, available, ready, failed };
// The state's name for the page: "idle", "available", "ready" or "failed".
std::string_view update_state_text(UpdateState state);

struct UpdateStatus {
    UpdateState state = UpdateState::idle;
    std::optional<std::string> version;
    std::optional<std::string> message;

    // {"state","version","message"}, absent values as null.
    proxy_core::json::OJson to_json() const;
    bool operator==(const UpdateStatus&) const = default;
};

// Whole seconds since the Unix epoch, fractions cut off; "Startzeit liegt vor der Unix-Epoche" before it.
std::expected<std::uint64_t, std::string> unix_seconds(std::chrono::system_clock::time_point t);

// The one HTTP client of the application, made on first use and shared by the engine, the pairing, the
// customer search and every token manager.
class SharedHttpClient {
public:
    explicit SharedHttpClient(proxy_core::http::ClientOptions options = {}) : options_(std::move(options)) {}

    // Takes effect only before the first get() (tests trust their own certificate authority).
    void configure(proxy_core::http::ClientOptions options);
    // The client, or the German reason it could not be made.
    std::expected<proxy_core::http::Client, std::string> get();
    // Closes the client (http::Client::close); a later get() gives the closed client, whose sends end at once.
    // The exit sequence calls it while the runtime still runs.
    void close();

private:
    std::mutex mutex_;
    bool closed_ = false;
    proxy_core::http::ClientOptions options_;
    std::optional<proxy_core::http::Client> client_;
};

class AppState {
public:
    // The state of the running program: Keychain-backed token store and settings key. Touches neither the disk
    // nor the secret store.
    static std::shared_ptr<AppState> new_production(std::filesystem::path data_dir, std::filesystem::path log_dir,
                                                    std::string version);

    // The same over the given secret store, which holds the token item and the settings key.
    AppState(std::filesystem::path data_dir, std::filesystem::path log_dir, std::string version,
             std::shared_ptr<platform::SecretStore> secrets);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::string base_url;
    const std::filesystem::path data_dir;
    const std::string app_version;
    const std::shared_ptr<proxy_core::TokenStore> token_store;
    const std::shared_ptr<proxy_core::SettingsStore> settings_store;
    AsyncSlot<std::optional<proxy_core::engine::EngineHandle>> engine;  // empty while no engine runs
    // Held by every start, stop, logout and reset from taking the old engine out of the slot to putting the
    // new one in (or to the end of the purge), so two engines never run at once and no run outlives a purge.
    const std::shared_ptr<runtime::AsyncMutex> lifecycle = std::make_shared<runtime::AsyncMutex>();
    const std::shared_ptr<SharedHttpClient> http_client = std::make_shared<SharedHttpClient>();
    const std::shared_ptr<std::atomic<bool>> engine_starting;
    const std::shared_ptr<proxy_core::engine::BindingStatusMap> binding_status;
    AsyncSlot<std::optional<std::string>> activation;  // the device code of the pairing in progress
    // Held by a token poll from before its request to the end of the binding it makes, and by a reset: two
    // polls at once turn one grant into one binding, and a reset ends the pairing it meets.
    const std::shared_ptr<runtime::AsyncMutex> pairing_poll = std::make_shared<runtime::AsyncMutex>();
    const std::shared_ptr<proxy_core::EventBuffer> events;
    const std::filesystem::path queue_path;
    const std::filesystem::path spool_dir;
    const std::filesystem::path archive_dir;
    const std::filesystem::path log_dir;
    const std::filesystem::path config_path;
    const std::chrono::system_clock::time_point started_at;
    PoisonMutex<UpdateStatus> update_status;
    std::atomic<bool> update_check_running{false};
    std::atomic<bool> update_unconfigured_told{false};  // a build without a key said so once
};

}  // namespace desktop
