// What a running engine holds: the context its main loop owns and the per-binding runtime. Only the engine's own
// sources and its tests see it; the application core talks to a run through EngineHandle.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proxy_core/engine/engine.hpp"
#include "proxy_core/store/queue_lane.hpp"

namespace proxy_core::engine {

class LookupsAhead;  // engine_upload.hpp

// ---- the running engine -------------------------------------------------------------------------------------

// Job id → monotonic instant of the job's last in-flight report.
struct InFlightMap {
    std::mutex mutex;
    std::unordered_map<Uuid, std::chrono::steady_clock::time_point> since;
};

// What a busy device hands back to the main loop after its retry interval.
struct BusyRetry {
    std::string tenant_id;
    Uuid job_id;
    std::string payload_json;
};
using BusyRetrySender = runtime::Sender<BusyRetry>;
inline constexpr std::size_t kBusyRetryCapacity = 64;

// A job whose device was busy, in its device's line.
struct WaitingJob {
    std::string tenant_id;
    Uuid job_id;
    std::string payload_json;
    bool retry_sleeping = false;  // its busy retry has not come back yet
};
inline constexpr std::size_t kUploadCapacity = 256;
// Link events of all poll loops waiting for the main loop.
inline constexpr std::size_t kLinkCapacity = 64;

// A job failed before any device was touched (unknown device, not released, unreadable payload ...), its
// report not written yet.
struct Refusal {
    std::string tenant_id;
    Uuid job_id;
    std::string error;
};

struct BindingRuntime {
    std::optional<CloudLinkHandle> link;
    runtime::Notify status_notify;
    std::optional<runtime::Sender<Uuid>> uploads;
    // Asks the upload worker for a sweep now: ids were refused by its full channel while the link is up.
    runtime::Notify sweep_now;
    std::shared_ptr<LookupsAhead> ahead;  // lookups begun before a result's commit, shared with the worker
    runtime::TaskHandle worker;
    // The binding's token manager: a set the secret store refused is saved again while the binding runs.
    std::shared_ptr<TokenManager> tokens;

    // Stops the poll loop and waits for its end, closes the upload channel, aborts the worker and waits for it.
    runtime::Task<void> shutdown() &&;
};

// A device of the device map: its record and its connector's capabilities.
struct DeviceEntry {
    DeviceConfig device;
    Capabilities capabilities;
};

// The device map of a run from the configured devices: blank ids are refused (logged), and of two entries with
// one id the first is kept.
std::map<std::string, DeviceEntry> build_device_map(const std::vector<DeviceConfigEntry>& devices);

struct EngineCtx {
    std::shared_ptr<Queue> queue;
    // The run's writer: the loop's calls on `queue` go through it, never inline on an event-loop thread.
    std::shared_ptr<QueueLane> lane;
    std::filesystem::path spool_dir;
    std::filesystem::path archive_dir;
    std::map<std::string, DeviceEntry> devices;
    std::shared_ptr<const ConnectorRegistry> registry;
    std::map<std::string, BindingRuntime> bindings;  // the active bindings
    std::vector<TenantRecord> binding_records;       // stored order
    // Records of a known company without a running binding (re-pairing needed, revoked, another company named):
    // results of their devices are stored for them and wait.
    std::set<std::string> paused_tenants;
    std::shared_ptr<EventBuffer> events;
    std::shared_ptr<BindingStatusMap> binding_status;
    AppSettings settings;
    std::shared_ptr<const std::string> app_version;
    std::vector<DeviceConfigEntry> configured_devices;
    std::shared_ptr<HelloMap> hellos;
    std::shared_ptr<TokenStore> token_store;
    std::shared_ptr<SettingsStore> settings_store;
    std::shared_ptr<InFlightMap> in_flight = std::make_shared<InFlightMap>();
    Seconds timeout_check_interval{30};
    Seconds busy_retry_default{30};
    Seconds retention_interval{3600};
    Seconds upload_sweep_interval{60};
    std::map<std::string, std::chrono::milliseconds> test_job_timeouts;  // EngineConfig's
    std::map<std::string, std::chrono::milliseconds> test_busy_retries;
    // The run's tasks: busy-retry sleepers are spawned here too.
    std::shared_ptr<runtime::TaskGroup> tasks;
    // Events recorded at most once per run.
    std::shared_ptr<std::atomic<bool>> identity_unknown_single_noted = std::make_shared<std::atomic<bool>>(false);
    std::set<std::pair<std::string, std::string>> not_shared_noted;  // (tenant id, device id)
    // Jobs reported failed because another binding holds their id: (tenant id, job id).
    std::set<std::pair<std::string, Uuid>> foreign_jobs_refused;
    // Bindings told of once that their company is held by another binding.
    std::set<std::string> company_taken_noted;
    // The jobs waiting for their busy device, by device id, in the order they came to wait: the oldest is
    // offered first each time the device takes a file or a busy retry comes back.
    std::map<std::string, std::deque<WaitingJob>> waiting;
    // Shared with the save of refused token sets, which runs beside the loop.
    std::shared_ptr<std::atomic<bool>> token_store_failure_noted = std::make_shared<std::atomic<bool>>(false);
    // That save: one at a time, waited for at the stop (finished when none runs).
    runtime::TaskHandle token_save;
    // The devices whose missing folder the event log has told of; a device leaves once a file reaches it again.
    std::set<std::string> absent_noted;
    // While a list of the cloud is taken in: its refused jobs, written together in one commit when the list is
    // done, instead of a synced commit each. None: a refusal is written at once.
    std::optional<std::vector<Refusal>> refusals;

    // The tenant ids of the binding records, in their order.
    std::vector<std::string> tenant_ids() const;
    // The device of the map with this id; none for a blank id.
    const DeviceEntry* device(std::string_view id) const;
    // The first binding record with this tenant id.
    const TenantRecord* record(std::string_view tenant_id) const;
    BindingRuntime* binding(std::string_view tenant_id);
};

}  // namespace proxy_core::engine
