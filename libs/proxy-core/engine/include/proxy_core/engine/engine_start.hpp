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
// settings file; failures are logged. False when the cloud names another company than the binding's: nothing
// is written then.
runtime::Task<bool> fetch_binding_info(std::string tenant_id, std::string base_url, std::vector<TenantRecord>& records,
                                       http::Client client, std::shared_ptr<TokenManager> tokens,
                                       const SettingsStore& store);

// ---- start-up reconciliation --------------------------------------------------------------------------------

// Drops the records of tenants without a binding that know no company and hold no waiting result, in memory
// and in the settings file; the others wait for a re-pairing or the user.
void prune_unbound_tenants(Queue& queue, const SettingsStore& store, std::vector<TenantRecord>& records,
                           const std::set<std::string>& bound);
// Two records never hold one company: the last bound record of a company (its newest pairing) takes the
// waiting results of every other record of that company, which is then removed with its tokens and rows.
void replace_duplicate_bindings(Queue& queue, const SettingsStore& store, TokenStore& tokens,
                                const std::filesystem::path& spool_dir, std::vector<TenantRecord>& records,
                                std::set<std::string>& bound, EventBuffer& events);
// Gives waiting results without a current binding to the one bound tenant of their own record's company; the
// others wait (an event counts them).
void rebind_unbound_results(Queue& queue, const std::vector<TenantRecord>& records, const std::set<std::string>& bound,
                            EventBuffer& events);
// Fails the open jobs of tenants without a binding.
void fail_jobs_without_binding(Queue& queue, const std::set<std::string>& bound, EventBuffer& events);
// Deletes the spool folders named by a result UUID that has no row, last changed before `run_started`: a folder
// of this run may belong to a result on its way into the queue.
void sweep_orphan_spool_dirs(Queue& queue, const std::filesystem::path& spool_dir,
                             std::filesystem::file_time_type run_started);

inline constexpr std::string_view kAccountGone = "Account nicht mehr verbunden";
inline constexpr std::string_view kCompanyChanged =
    "Die Cloud nennt für diesen Account eine andere Praxis als bei der Aktivierung. Verbindung angehalten, "
    "gepufferte Ergebnisse bleiben erhalten — bitte neu aktivieren";

}  // namespace proxy_core::engine
