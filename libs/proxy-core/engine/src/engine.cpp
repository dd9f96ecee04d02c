/*
 * Holds the small parts a run leans on: a locked map of each binding's connection state, lookups
 * over the run's context, the teardown of one binding, and the handle through which callers steer
 * the run. The handle reaches the loops by notifiers, upload channels and the shared hello
 * payloads, so its calls other than stop return without waiting for the work they trigger. stop
 * consumes the handle: it signals the main loop, waits for it, ends the remaining tasks and then
 * drops the channels.
 */
#include "proxy_core/engine/engine.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <random>

#include "engine_ctx.hpp"
#include "log.hpp"
#include "runtime/select.hpp"

namespace proxy_core::engine {

using detail::log;

// A clock set before the epoch gives 0 instead of a negative time. Fractions are cut: 12.9 s gives
// 12.
std::int64_t now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

bool is_blank_device_id(std::string_view id) {
    // An empty id counts as blank too, because all_of holds for an empty range. The unsigned char
    // matters: isspace is undefined for the negative values a plain char can take for non-ASCII
    // bytes.
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// ---- binding status -----------------------------------------------------------------------------------------

std::string_view to_text(BindingExit exit) {
    switch (exit) {
        case BindingExit::Revoked:
            return "revoked";
        case BindingExit::ReonboardingRequired:
            return "reonboarding_required";
    }
    return "revoked";
}

namespace {
// Drawn once on first use, under the thread-safe initialisation of a local static, so every later
// call returns the same value.
std::size_t process_seed() {
    static const std::size_t seed = [] {
        std::random_device rd;
        return (static_cast<std::size_t>(rd()) << 32) ^ rd();
    }();
    return seed;
}
}  // namespace

std::size_t BindingStatusMap::SeededHash::operator()(const std::string& s) const noexcept {
    const std::size_t h = std::hash<std::string>{}(s);
    return h ^ (seed + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

BindingStatusMap::BindingStatusMap() : entries_(0, SeededHash{process_seed()}) {}

// The entry is copied out under the lock, so the caller can read it freely afterwards. nullopt
// means nothing was stored for the tenant yet, which differs from an entry that says disconnected.
std::optional<BindingStatus> BindingStatusMap::get(std::string_view tenant_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(tenant_id));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void BindingStatusMap::set_connected(std::string_view tenant_id, bool connected) {
    std::lock_guard lock(mutex_);
    auto& e = entries_[std::string(tenant_id)];
    e.connected = connected;
    e.known = true;
    // A connection clears the exit reason, a disconnect keeps it: after set_exit(Revoked),
    // set_connected(false) still leaves revoked readable.
    if (connected) e.exit.reset();
}

void BindingStatusMap::set_last_connect(std::string_view tenant_id, std::uint64_t unix_secs) {
    std::lock_guard lock(mutex_);
    // Creates the entry if needed but leaves known alone: a connect time by itself does not make
    // the connection state known.
    entries_[std::string(tenant_id)].last_connect = unix_secs;
}

void BindingStatusMap::set_exit(std::string_view tenant_id, BindingExit exit) {
    std::lock_guard lock(mutex_);
    auto& e = entries_[std::string(tenant_id)];
    // The three fields change under one lock, so no reader sees an exit reason next to connected =
    // true.
    e.connected = false;
    e.known = true;
    e.exit = exit;
}

// ---- context ------------------------------------------------------------------------------------------------

std::map<std::string, DeviceEntry> build_device_map(const std::vector<DeviceConfigEntry>& devices) {
    std::map<std::string, DeviceEntry> out;
    for (const auto& entry : devices) {
        if (is_blank_device_id(entry.device.id)) {
            log().warn("Gerät ohne ID wird nicht betrieben (name=\"{}\")", entry.device.name);
            continue;
        }
        // The settings file is written in order, so the later entry is the newer intent.
        if (!out.insert_or_assign(entry.device.id, DeviceEntry{entry.device, entry.capabilities}).second)
            log().warn("Gerät doppelt konfiguriert, der letzte Eintrag zählt device_id={}", entry.device.id);
    }
    return out;
}

std::vector<std::string> EngineCtx::tenant_ids() const {
    std::vector<std::string> out;
    out.reserve(binding_records.size());
    for (const auto& r : binding_records) out.push_back(r.tenant_id);
    return out;
}

// The pointer leads into the map and goes stale when that entry is removed.
const DeviceEntry* EngineCtx::device(std::string_view id) const {
    if (is_blank_device_id(id)) return nullptr;
    auto it = devices.find(std::string(id));
    return it == devices.end() ? nullptr : &it->second;
}

const TenantRecord* EngineCtx::record(std::string_view tenant_id) const {
    for (const auto& r : binding_records)
        if (r.tenant_id == tenant_id) return &r;
    return nullptr;
}

BindingRuntime* EngineCtx::binding(std::string_view tenant_id) {
    auto it = bindings.find(std::string(tenant_id));
    return it == bindings.end() ? nullptr : &it->second;
}

runtime::Task<void> BindingRuntime::shutdown() && {
    if (link) {
        // The handle is moved out and the member emptied before the wait, so nothing that looks at
        // link meanwhile finds one that is half stopped.
        CloudLinkHandle handle = std::move(*link);
        link.reset();
        co_await std::move(handle).stop();
    }                 // the link's poll-now notifier goes with it
    uploads.reset();  // closes the upload channel
    worker.abort();
    co_await worker.join();
}

// ---- errors and handle --------------------------------------------------------------------------------------

std::string EngineError::message() const {
    switch (kind) {
        case Kind::Queue:
            return "Queue-DB konnte nicht geöffnet werden: " + detail;
        case Kind::Http:
            return "HTTP-Client konnte nicht erstellt werden: " + detail;
        case Kind::Settings:
            return detail;
    }
    return detail;
}

EngineHandle::EngineHandle(runtime::OneshotSender<runtime::Unit> stop, runtime::OneshotReceiver<EngineExit> exit,
                           std::map<std::string, runtime::Notify> poll_now,
                           std::map<std::string, runtime::Sender<Uuid>> uploads, std::shared_ptr<HelloMap> hellos,
                           runtime::TaskHandle main_task, std::shared_ptr<runtime::TaskGroup> tasks)
    : stop_(std::move(stop)),
      exit_(std::move(exit)),
      poll_now_(std::move(poll_now)),
      uploads_(std::move(uploads)),
      hellos_(std::move(hellos)),
      task_(std::move(main_task)),
      tasks_(std::move(tasks)) {}

// Does not wait for room: an unknown tenant and a channel that does not take the id both give
// false, and the id is then not queued.
bool EngineHandle::queue_upload(std::string_view tenant_id, const Uuid& result_id) {
    auto it = uploads_.find(std::string(tenant_id));
    if (it == uploads_.end()) return false;
    return it->second.try_send(result_id) == runtime::TrySend::Sent;
}

void EngineHandle::set_poll_interval(std::uint64_t seconds) {
    if (hellos_) {
        std::lock_guard lock(hellos_->mutex);
        // Written before the wake-ups below, so a loop that is woken and reads its payload finds
        // the new interval.
        for (auto& [tenant, payload] : hellos_->payloads) payload.poll_interval_seconds = seconds;
    }
    for (auto& [tenant, notify] : poll_now_) notify.notify_one();
}

// The count is that of the bindings woken, not of polls that have finished.
std::size_t EngineHandle::poll_now() {
    for (auto& [tenant, notify] : poll_now_) notify.notify_one();
    return poll_now_.size();
}

bool EngineHandle::reconnect(std::string_view tenant_id) {
    auto it = poll_now_.find(std::string(tenant_id));
    if (it == poll_now_.end()) return false;
    it->second.notify_one();
    return true;
}

// Works on the members across its waits, so the handle object has to outlive the returned task.
// Each optional member is emptied before it is waited on.
runtime::Task<void> EngineHandle::stop(std::chrono::steady_clock::duration grace) && {
    if (stop_) {
        stop_->send(runtime::Unit{});  // a loop that has ended already ignores it
        stop_.reset();
    }
    if (task_) {
        runtime::TaskHandle main = std::move(*task_);
        task_.reset();
        // The grace period bounds this wait alone; the shutdown of the task group further down has
        // no limit of its own.
        if (!co_await main.join_for(grace)) {
            log().warn("Engine-Hauptschleife endet nicht rechtzeitig und wird abgebrochen");
            main.abort();
        }
    }
    // Whatever the main loop did not end itself (or could not, when aborted) ends here: links, workers,
    // connector tasks and busy-retry sleepers.
    if (tasks_) co_await tasks_->shutdown();
    exit_.reset();
    // From here on queue_upload and reconnect answer false and poll_now gives 0.
    poll_now_.clear();
    uploads_.clear();
    hellos_.reset();
}

}  // namespace proxy_core::engine
