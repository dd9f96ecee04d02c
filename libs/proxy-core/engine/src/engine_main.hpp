// The engine's main loop: the one task of a run that owns the engine context and handles, one at a time, the
// stop signal, link events, device results, busy retries, the job time-out tick and the retention tick; and the
// exit sequence that ends the run without losing a result that a device handed over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/devices/connector.hpp"
#include "engine_ctx.hpp"

namespace proxy_core::engine {

// What the main loop is handed at its start.
struct MainLoopParts {
    std::vector<runtime::TaskHandle> connectors;  // device order
    runtime::Receiver<TenantLinkEvent> links;
    runtime::Receiver<IncomingResult> results;
    runtime::OneshotReceiver<runtime::Unit> stop;
    runtime::OneshotSender<EngineExit> exit;
};

runtime::Task<void> engine_main_loop(EngineCtx ctx, MainLoopParts parts);

// A device result routed to its binding whose queue row could not be written yet. It keeps the connector's
// acknowledgement, so the source files stay until the row is written or the result is given up.
struct HeldResult {
    IncomingResult result;
    std::string tenant_id;
    std::optional<Uuid> job_id;
    std::string values_json;
    std::string attachments_json;
    std::optional<std::string> patient_match_json;
    std::optional<std::string> notes_json;
    std::int64_t created_at = 0;
    unsigned attempts = 0;
};

// Attempts at storing one result (one at arrival, then one per time-out tick) before it is given up to the
// next import of its files.
inline constexpr unsigned kStoreAttempts = 5;

// Routes and stores one device result; a result whose row could not be written is handed back to be kept.
runtime::Task<std::optional<HeldResult>> handle_incoming_result(EngineCtx& ctx, IncomingResult result);
// The results the main loop takes from its channel at once and stores in one commit, at most.
inline constexpr std::size_t kStoreBatch = 64;
// Routes the results in their order and stores them together in one commit; should that commit fail, one by
// one, so that a result that cannot be written holds back no other. Those not stored join `held`. Each is
// acknowledged only after the commit that holds it. With `heal_first` the queue is healed just before the
// batch's first look at it (in the same call on the lane), so that the batch never goes into a lost WAL.
runtime::Task<void> handle_incoming_results(EngineCtx& ctx, std::vector<IncomingResult> results,
                                            std::vector<HeldResult>& held, bool heal_first = false);
// One more attempt at a held result: true once it is stored (then acknowledged, reported and handed on).
runtime::Task<bool> store_held_result(EngineCtx& ctx, HeldResult& held);

// The job time-out of the device in milliseconds (30 minutes for an unknown device or no setting).
std::chrono::milliseconds job_timeout(const EngineCtx& ctx, std::string_view device_id);
// Jobs past their time-out become "timeout"; the in-flight clock decides where there is one, else updated_at.
// Returns the jobs it ended. Calls the queue inline: the loop runs it on the queue's lane.
std::vector<JobRow> check_timeouts(EngineCtx& ctx);
// Removes a timed-out job's request from its device's export folder, only while it is still the job's own file.
runtime::Task<void> withdraw_timed_out(EngineCtx& ctx, const JobRow& row);
// Archives and deletes finished jobs, blanks old failed payloads and deletes old uploaded results. Inline, as
// check_timeouts.
void run_retention(EngineCtx& ctx);

}  // namespace proxy_core::engine
