// Engine start-up: one configuration becomes a running engine (queue, reconciliation of stored state, identity
// lookups, per binding an upload worker and a poll loop, per device a connector task, then the main loop), all
// in one task group that the returned handle stops; and the reconciliation steps themselves.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "proxy_core/engine/engine.hpp"

namespace proxy_core::engine {

struct Engine {
    // Fails when the queue cannot be opened, the HTTP client cannot be made, or the settings file cannot be
    // read; nothing has been started then.
    static runtime::Task<std::expected<EngineHandle, EngineError>> start(EngineConfig config);
};

// The binding's identity and last contact from the cloud's account information, into `records` and the
// settings file; failures are logged.
runtime::Task<void> fetch_binding_info(std::string tenant_id, std::string base_url, std::vector<TenantRecord>& records,
                                       http::Client client, std::shared_ptr<TokenManager> tokens,
                                       const SettingsStore& store);

// ---- start-up reconciliation --------------------------------------------------------------------------------

// Drops the records of tenants without a binding, in memory and in the settings file.
void prune_unbound_tenants(const SettingsStore& store, std::vector<TenantRecord>& records,
                           const std::set<std::string>& bound);
// Gives waiting results without a current binding to the one bound tenant their device is released to.
void rebind_unbound_results(Queue& queue, const std::map<std::string, DeviceEntry>& devices,
                            const std::vector<TenantRecord>& records, const std::set<std::string>& bound,
                            EventBuffer& events);
// Fails the open jobs of tenants without a binding.
void fail_jobs_without_binding(Queue& queue, const std::set<std::string>& bound, EventBuffer& events);
// Deletes the spool folders named by a result UUID that has no row, last changed before `run_started`: a folder
// of this run may belong to a result on its way into the queue.
void sweep_orphan_spool_dirs(Queue& queue, const std::filesystem::path& spool_dir,
                             std::filesystem::file_time_type run_started);

inline constexpr std::string_view kAccountGone = "Account nicht mehr verbunden";

}  // namespace proxy_core::engine
