// The life of the relay engine inside the application: build its configuration from the stored settings,
// devices and bindings, stop the running engine, start the new one and keep its handle in the engine slot.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/core/dispatcher.hpp"
#include "desktop/core/state.hpp"
#include "proxy_core/devices/connector.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/store/token_store.hpp"
#include "runtime/core.hpp"

namespace desktop {

// A new registry holding exactly one GDT connector whose result attachments go below `spool_dir` and which tells
// `events` (when given) of result files it sets aside. No I/O.
std::shared_ptr<proxy_core::ConnectorRegistry> build_registry_with_spool(
    const std::filesystem::path& spool_dir, std::shared_ptr<proxy_core::EventBuffer> events = nullptr);

// The engine's view of one stored device, or none (with a warning and an event) when its kind is unknown.
std::optional<proxy_core::engine::DeviceConfigEntry> device_config_entry(const proxy_core::ConnectorRegistry& registry,
                                                                         proxy_core::EventBuffer& events,
                                                                         const proxy_core::DeviceConfig& device);

// One binding with the process's token manager of its tenant.
std::expected<proxy_core::engine::BindingConfig, std::string> binding_config_for(
    AppState& state, const proxy_core::StoredBinding& binding);

// Stops the running engine and starts one from what is stored; the German error text on failure. Runs under
// the lifecycle lock from taking the old handle out to putting the new one in, so two engines never run at
// once; a failure before that leaves the running engine alone.
runtime::Task<std::expected<void, std::string>> start_engine_internal(std::shared_ptr<AppState> state);

// Raises `engine_starting` for the lifetime of the guard.
class EngineStartingFlag {
public:
    explicit EngineStartingFlag(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {
        flag_->store(true);
    }
    ~EngineStartingFlag() { flag_->store(false); }
    EngineStartingFlag(const EngineStartingFlag&) = delete;
    EngineStartingFlag& operator=(const EngineStartingFlag&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// The same with `engine_starting` raised while it runs.
runtime::Task<std::expected<void, std::string>> start_engine_tracked(std::shared_ptr<AppState> state);

// Restarts the engine after a change of devices, targets or bindings when a binding is stored; a failure
// becomes the event "engine_restart_failed".
runtime::Task<void> restart_engine_if_paired(std::shared_ptr<AppState> state);

// Takes the running engine out of its slot and stops it; the caller holds the lifecycle lock. Every task of
// that run has ended when this completes.
runtime::Task<void> stop_engine_locked(AppState& state);

// Command handler: wakes every poll loop of the running engine.
runtime::Task<Reply> poll_jobs_now(Ctx ctx);

}  // namespace desktop
