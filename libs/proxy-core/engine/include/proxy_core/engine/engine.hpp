// The relay engine's contract with the application core: the configuration of one run, the control handle and
// the process-wide binding status map. What a run holds inside is in the engine's own engine_ctx.hpp. Every task of a
// run belongs to the run's task group, so that stopping the run ends all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proxy_core/cloud/cloud_poll.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/devices/connector.hpp"
#include "proxy_core/records/device.hpp"
#include "proxy_core/store/events.hpp"
#include "proxy_core/cloud/http.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/store/queue.hpp"
#include "proxy_core/cloud/token_manager.hpp"
#include "proxy_core/store/token_store.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task_group.hpp"

namespace proxy_core::engine {

using Seconds = std::chrono::seconds;

// Whole Unix seconds; 0 while the system clock reads before 1970.
std::int64_t now_secs();

// A device id that is empty or only white space: the "no device" marker of jobs without a target, so never the
// id of a device the engine runs or matches.
bool is_blank_device_id(std::string_view id);

// ---- configuration ------------------------------------------------------------------------------------------

struct DeviceConfigEntry {
    DeviceConfig device;
    std::string kind;  // the connector kind the registry knows it under
    Capabilities capabilities;
};

struct BindingConfig {
    std::string tenant_id;
    std::shared_ptr<TokenManager> tokens;  // the one manager of this binding for start-up, poll loop and uploads
};

class BindingStatusMap;

struct EngineConfig {
    std::filesystem::path queue_path;
    std::filesystem::path spool_dir;
    std::filesystem::path archive_dir;
    std::vector<DeviceConfigEntry> devices;
    std::string base_url;
    std::string app_version;
    std::vector<BindingConfig> bindings;
    AppSettings settings;
    Seconds upload_initial_backoff{5};
    Seconds upload_max_backoff{300};
    std::uint32_t upload_max_attempts = 3;
    double link_jitter = 0.3;
    Seconds link_request_timeout{10};
    Seconds link_initial_backoff{1};
    Seconds link_max_backoff{60};
    Seconds timeout_check_interval{30};
    Seconds busy_retry_default{30};
    Seconds retention_interval{3600};
    Seconds upload_sweep_interval{60};
    // A result whose upload failed waits this long before its next one, twice as long after each further
    // failure, at most upload_retry_max; a cloud's Retry-After is waited out up to that bound too.
    Seconds upload_retry_initial{60};
    Seconds upload_retry_max{3600};
    // Tests only, by device id: the job time-out and the busy retry interval in place of the device's
    // timeout_minuten and retry_intervall_sekunden. The product leaves both empty; never read from a device's
    // stored values, so no form can shorten a real device's waits.
    std::map<std::string, std::chrono::milliseconds> test_job_timeouts;
    std::map<std::string, std::chrono::milliseconds> test_busy_retries;
    std::shared_ptr<TokenStore> token_store;
    std::shared_ptr<SettingsStore> settings_store;
    std::shared_ptr<const ConnectorRegistry> registry;
    std::shared_ptr<EventBuffer> events;
    std::shared_ptr<BindingStatusMap> binding_status;
    // The client of every cloud request of the run (poll loops, uploads, lookups, account information); none:
    // one with the system's certificates is made at start.
    std::optional<http::Client> http_client;
};

// ---- binding status (process-wide, survives engine runs) ----------------------------------------------------

enum class BindingExit { Revoked, ReonboardingRequired };
std::string_view to_text(BindingExit exit);  // "revoked", "reonboarding_required"

struct BindingStatus {
    std::optional<std::uint64_t> last_connect;  // Unix seconds of the last delivered open-job list
    bool connected = false;
    bool known = false;
    std::optional<BindingExit> exit;
    bool operator==(const BindingStatus&) const = default;
};

class BindingStatusMap {
public:
    BindingStatusMap();

    std::optional<BindingStatus> get(std::string_view tenant_id) const;
    void set_connected(std::string_view tenant_id, bool connected);
    void set_last_connect(std::string_view tenant_id, std::uint64_t unix_secs);
    void set_exit(std::string_view tenant_id, BindingExit exit);

private:
    // Keys hashed with a seed drawn once per process.
    struct SeededHash {
        std::size_t seed;
        std::size_t operator()(const std::string& s) const noexcept;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, BindingStatus, SeededHash> entries_;
};

// ---- start failure, exit, handle ----------------------------------------------------------------------------

struct EngineError {
    enum class Kind { Queue, Http, Settings };
    Kind kind = Kind::Queue;
    std::string detail;  // the queue's, the HTTP client's or the settings store's error text

    // "Queue-DB konnte nicht geöffnet werden: {}", "HTTP-Client konnte nicht erstellt werden: {}"; the settings
    // store's text unchanged
    std::string message() const;
};

struct EngineExit {};

inline constexpr std::chrono::seconds kStopGrace{5};

class EngineHandle {
public:
    EngineHandle(runtime::OneshotSender<runtime::Unit> stop, runtime::OneshotReceiver<EngineExit> exit,
                 std::map<std::string, runtime::Notify> poll_now, std::map<std::string, runtime::Sender<Uuid>> uploads,
                 std::shared_ptr<HelloMap> hellos, runtime::TaskHandle main_task,
                 std::shared_ptr<runtime::TaskGroup> tasks);
    EngineHandle(EngineHandle&&) noexcept = default;
    EngineHandle& operator=(EngineHandle&&) noexcept = default;
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;

    // Offers the id to the tenant's upload channel without waiting; false when unknown, full or closed.
    bool queue_upload(std::string_view tenant_id, const Uuid& result_id);
    // Writes the interval into every stored hello payload, then wakes every poll loop.
    void set_poll_interval(std::uint64_t seconds);
    // Wakes every poll loop; the number of bindings of this run.
    std::size_t poll_now();
    // Wakes one poll loop; false for a tenant this run does not know.
    bool reconnect(std::string_view tenant_id);

    // Sends the stop signal, gives the main task `grace` to finish and aborts it after that; then cancels every
    // other task of the run and waits until all have ended, so that nothing of this run is left afterwards.
    runtime::Task<void> stop(std::chrono::steady_clock::duration grace = kStopGrace) &&;

private:
    std::optional<runtime::OneshotSender<runtime::Unit>> stop_;
    std::optional<runtime::OneshotReceiver<EngineExit>> exit_;
    std::map<std::string, runtime::Notify> poll_now_;
    std::map<std::string, runtime::Sender<Uuid>> uploads_;
    std::shared_ptr<HelloMap> hellos_;
    std::optional<runtime::TaskHandle> task_;
    std::shared_ptr<runtime::TaskGroup> tasks_;
};

}  // namespace proxy_core::engine
