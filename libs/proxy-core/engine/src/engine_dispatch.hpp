// Job dispatch of the relay engine: a job's payload to its device (an examination at the connector, a lab request
// written to the binding's target device), busy retries after the device's interval, the release check, and
// the one way the engine changes a job's state (queue row, in-flight clock, status outbox, poll-loop wake-up).
// Everything here runs on the main loop's task, one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_ctx.hpp"
#include "proxy_core/records/protocol.hpp"

namespace proxy_core::engine {

// Carries the payload to the device side; every outcome is a state change, a log line or a busy retry.
// `payload_json` is the stored text of `payload`; it only travels on into a busy retry.
runtime::Task<void> dispatch_payload(EngineCtx& ctx, BusyRetrySender retries, std::string tenant_id, Uuid job_id,
                                     std::string payload_json, JobPayload payload);

// A stored payload read for a dispatch decision. Unreadable text becomes the invalid payload, with the reader's
// error as its reason, so that such a job fails with that text instead of waiting for ever.
JobPayload read_stored_payload(std::string_view payload_json);

// The busy-retry branch and the start-up recovery: a job still "received" is dispatched again from the payload
// text that came with the call; any other state, or no row, leaves it alone. A job waiting for its device
// offers the device's line instead (offer_waiting).
runtime::Task<void> retry_job(EngineCtx& ctx, BusyRetrySender retries, std::string tenant_id, Uuid job_id,
                              std::string payload_json);

// The device took a file, or a retry of its line came back: the jobs waiting for it are dispatched again, oldest
// first, up to the first that finds it busy (it and those behind keep their places); those no longer
// "received" leave the line untried.
runtime::Task<void> offer_waiting(EngineCtx& ctx, BusyRetrySender retries, std::string device_id);

// The device that receives this binding's lab requests, if any.
std::optional<DeviceConfig> lab_request_target(const EngineCtx& ctx, std::string_view tenant_id);

// The wait before a busy device is tried again.
std::chrono::milliseconds busy_retry_interval(const EngineCtx& ctx, std::string_view device_id);

// Puts the job at the end of its device's line (unless it is in it) and, unless its retry sleeps already, sleeps
// the device's retry interval in a task of the run, then hands the job back to the main loop (waiting for
// room). A stopped run ends the sleeper with everything else; the job then stays "received".
void schedule_busy_retry(std::string tenant_id, Uuid job_id, std::string_view device_id, std::string payload_json,
                         EngineCtx& ctx, const BusyRetrySender& retries);

// Queue row and status report in one transaction (a process killed between the two would leave a state the cloud
// never hears of), then the in-flight clock and the wake-up of the binding's poll loop. A job without a row still
// has its report queued.
runtime::Task<void> report_status(EngineCtx& ctx, std::string_view tenant_id, const Uuid& job_id, JobStatus status,
                                  std::optional<std::string> error);
// The same for two states the job passes at once: the row takes the second, the outbox gets one report each, in
// order.
runtime::Task<void> report_statuses(EngineCtx& ctx, std::string_view tenant_id, const Uuid& job_id, JobStatus first,
                                    JobStatus then, std::optional<std::string> error);
// The queue part of report_statuses without a transaction of its own, for a caller that writes more in the same
// one (Queue::transaction); failures are logged.
QueueResult<void> stage_statuses(Queue& queue, std::string_view tenant_id, const Uuid& job_id,
                                 std::span<const JobStatus> statuses, const std::optional<std::string>& error,
                                 std::int64_t now);
inline QueueResult<void> stage_statuses(Queue& queue, std::string_view tenant_id, const Uuid& job_id,
                                        std::initializer_list<JobStatus> statuses,
                                        const std::optional<std::string>& error, std::int64_t now) {
    return stage_statuses(queue, tenant_id, job_id, std::span<const JobStatus>(statuses.begin(), statuses.size()),
                          error, now);
}
// What follows such a transaction: the in-flight clock by the job's new state, the poll loop woken.
void note_status(EngineCtx& ctx, std::string_view tenant_id, const Uuid& job_id, JobStatus status);

// Reports "failed" for a job refused before any device was touched. While a list is taken in (ctx.refusals
// open) the report waits in that batch: nothing of it reaches the cloud before write_refusals has committed it.
runtime::Task<void> refuse_job(EngineCtx& ctx, std::string_view tenant_id, const Uuid& job_id, std::string error);
// Writes the open batch's reports in one transaction (one by one when that fails), notes each and closes the
// batch; without an open batch nothing happens.
runtime::Task<void> write_refusals(EngineCtx& ctx);
// The same inline on the queue, for a list's handling that ends by its cancellation.
void write_refusals_now(EngineCtx& ctx);

// Whether the job may go to the device; on false the job has been failed already (or waits in ctx.refusals).
runtime::Task<bool> device_released(EngineCtx& ctx, std::string_view tenant_id, std::string_view device_id,
                                    const Uuid& job_id);

// Texts that leave the engine.
inline constexpr std::string_view kNoLabTarget = "Kein Gerät ist als Ziel für Laboranfragen markiert";
inline constexpr std::string_view kUnknownDevice = "Unbekanntes Gerät";
inline constexpr std::string_view kNoConnector = "Kein Rorizaror";
inline constexpr std::string_view kAccountUnknown = "Account dieser Bindung ist noch unbekannt";
inline constexpr std::string_view kNotShared = "Gerät ist für diesen Account nicht freigegeben";
inline constexpr std::string_view kUnreadablePayload = "Payload nicht lesbar: ";

}  // namespace proxy_core::engine
