// What the relay engine does with each report of a binding's poll loop: link state, the reconciliation of the
// binding's open jobs against the cloud's list (missing jobs are withdrawn), new jobs stored and dispatched,
// identity updates, and the end of a binding. The main loop calls handle_link_event once per event, in order,
// leaving out the lists that a newer waiting list of the same binding replaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/cloud/cloud_poll.hpp"
#include "engine_ctx.hpp"
#include "proxy_core/records/protocol.hpp"

namespace proxy_core::engine {

// Link events taken together, in order, less every open list that a later list of the same binding among them
// replaces: each list names every job the cloud has open at its time, so only the newest needs taking in.
std::vector<TenantLinkEvent> without_superseded_lists(std::vector<TenantLinkEvent> events);

runtime::Task<void> handle_link_event(EngineCtx& ctx, BusyRetrySender retries, std::string tenant_id, LinkEvent event);

// Cancels every local open job of the binding that the list does not name; runs before the list's jobs are made.
runtime::Task<void> handle_snapshot(EngineCtx& ctx, std::string tenant_id, const std::vector<JobCreate>& jobs);
// Withdraws one job at its device (where the connector can) and reports it "cancelled".
runtime::Task<void> cancel_job(EngineCtx& ctx, Uuid job_id);
// Stores a new job in "received", checks the release and dispatches it; a known job is left as it is.
runtime::Task<void> handle_job_create(EngineCtx& ctx, BusyRetrySender retries, std::string tenant_id, JobCreate job);
// The jobs of a list, in its order and in steps of up to a hundred: the new ones of a step stored in "received"
// in one transaction (known ones left as they are), then each released and dispatched; the failures decided
// without a device are written together at the end of the step (ctx.refusals).
runtime::Task<void> handle_listed_jobs(EngineCtx& ctx, BusyRetrySender retries, std::string tenant_id,
                                       const std::vector<JobCreate>& jobs);
// Ends a binding for the rest of the run: its tokens go, its record and results stay (paused). `reason`: the
// German event text when the cloud named another company.
runtime::Task<void> teardown_binding(EngineCtx& ctx, std::string tenant_id, BindingExit kind,
                                     std::optional<std::string_view> reason = std::nullopt);

}  // namespace proxy_core::engine
