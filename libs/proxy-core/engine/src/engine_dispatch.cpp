/*
 * Brings jobs to their devices and records what became of them. A payload is routed to a refusal,
 * a lab request file or an exam start, and the outcome is written as job statuses, after which the
 * in-flight map is updated and the binding's status notifier woken. A job whose device is busy or
 * absent joins that device's line in the context, and a sleeping task later sends it back to
 * retry_job, which offers the line from its oldest job on. Refusals can be collected while a list
 * is taken in; write_refusals or write_refusals_now must then follow, or they stay unwritten.
 */
#include "engine_dispatch.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "device_values.hpp"
#include "log.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/records/saturating.hpp"
#include "runtime/blocking.hpp"
#include "runtime/select.hpp"

namespace proxy_core::engine {

using detail::log;
using detail::non_negative;

namespace {

// Searches every line, because a returning retry knows its job id but not its device. The pointer
// must not be kept across a dispatch or forget_waiting, both of which can change the line.
WaitingJob* waiting_job(EngineCtx& ctx, const Uuid& job_id, std::string* device_id = nullptr) {
    for (auto& [device, line] : ctx.waiting)
        for (auto& w : line)
            if (w.job_id == job_id) {
                if (device_id) *device_id = device;
                return &w;
            }
    return nullptr;
}

// While older jobs wait for the device, a job new to it queues behind them instead of taking a place that
// has just come free.
bool behind_others(EngineCtx& ctx, const Uuid& job_id, const std::string& device_id) {
    auto it = ctx.waiting.find(device_id);
    if (it == ctx.waiting.end()) return false;
    // A job already in the line is not held back, or offer_waiting could never get one through.
    // With A and B waiting, a new job C gives true and queues, while A and B give false; their
    // order among themselves is kept by offer_waiting.
    return !it->second.empty() &&
           std::none_of(it->second.begin(), it->second.end(), [&](const WaitingJob& w) { return w.job_id == job_id; });
}

void forget_waiting(EngineCtx& ctx, const std::string& device_id, const Uuid& job_id) {
    auto it = ctx.waiting.find(device_id);
    if (it == ctx.waiting.end()) return;
    std::erase_if(it->second, [&](const WaitingJob& w) { return w.job_id == job_id; });
    // An emptied line is removed from the map as well, which ends any iterator or reference to it.
    if (it->second.empty()) ctx.waiting.erase(it);
}

// A device whose folder is not there is a device not there yet: its jobs wait in its line as for a busy one.
// The event log tells once, until a file reaches the folder again.
void note_absent(EngineCtx& ctx, const DeviceConfig& device, const ConnectorError& error) {
    // The insert doubles as the test: it fails while the device is already noted, and then nothing
    // is logged.
    if (!ctx.absent_noted.insert(device.id).second) return;
    log().warn("Ordner des Geräts nicht erreichbar, Aufträge warten device_id={}: {}", device.id, error.detail);
    ctx.events->push_entry(std::nullopt, EventLevel::warn, "device_folder_missing",
                           fmt::format("Exportordner von Gerät \u201E{}\" fehlt, Aufträge warten, bis er wieder "
                                       "erreichbar ist",
                                       device.name));
}

// Called after a delivery that worked. Taking the id out also arms note_absent again, so the next
// outage is reported anew.
void note_present(EngineCtx& ctx, const DeviceConfig& device) {
    if (ctx.absent_noted.erase(device.id) > 0)
        log().info("Ordner des Geräts wieder erreichbar device_id={}", device.id);
}

// These two kinds pass by themselves, so the job stays received and is tried again. Any other kind
// ends it as failed.
bool waits_for_device(ConnectorError::Kind kind) {
    return kind == ConnectorError::Kind::Busy || kind == ConnectorError::Kind::Absent;
}

// The dispatches below answer true when the job waits for its busy or absent device.

runtime::Task<bool> deliver_lab_request(EngineCtx& ctx, const BusyRetrySender& retries, const std::string& tenant_id,
                                        const Uuid& job_id, const std::string& payload_json,
                                        const GdtFileOrder& order) {
    // Looked up on each attempt, so a waiting job follows the settings the context holds at that
    // moment.
    auto target = lab_request_target(ctx, tenant_id);
    if (!target) {
        log().warn("Job {} ohne Zielgerät für Laboranfragen tenant_id={}", job_id.to_string(), tenant_id);
        co_await refuse_job(ctx, tenant_id, job_id, std::string(kNoLabTarget));
        co_return false;
    }
    // Has to come before the write: once the file is out, the job has overtaken the older ones.
    if (behind_others(ctx, job_id, target->id)) {
        log().debug("Laboranfrage {} wartet hinter älteren Aufträgen des Geräts", job_id.to_string());
        schedule_busy_retry(tenant_id, job_id, target->id, payload_json, ctx, retries);
        co_return true;
    }
    // File access can block, so it runs off the event loop. The captured references hold because
    // this coroutine and its callers stay suspended until the write has answered.
    auto write = [&target, &order, &job_id] { return write_lab_request(*target, order.file, job_id); };
    auto written = co_await runtime::spawn_blocking(std::move(write));
    if (written) {
        note_present(ctx, *target);
        log().debug("Laboranfrage geschrieben job_id={}", job_id.to_string());
        // A lab request is finished once its file is written, so it goes straight on to
        // result_processed. An exam stops at awaiting_result instead.
        co_await report_statuses(ctx, tenant_id, job_id, JobStatus::sent_to_device, JobStatus::result_processed,
                                 std::nullopt);
    } else if (waits_for_device(written.error().kind)) {
        if (written.error().kind == ConnectorError::Kind::Absent) note_absent(ctx, *target, written.error());
        log().debug("Laboranfrage-Ziel busy für Job {}", job_id.to_string());
        schedule_busy_retry(tenant_id, job_id, target->id, payload_json, ctx, retries);
        co_return true;
    } else {
        // The message becomes the job's stored error; the detail goes to the log alone.
        const std::string text = written.error().message();
        log().warn("Laboranfrage für Job {} konnte nicht geschrieben werden: {} ({})", job_id.to_string(), text,
                   written.error().detail);
        co_await report_status(ctx, tenant_id, job_id, JobStatus::failed, text);
    }
    co_return false;
}

runtime::Task<bool> start_exam_for_job(EngineCtx& ctx, const BusyRetrySender& retries, const std::string& tenant_id,
                                       const Uuid& job_id, const std::string& payload_json, const ExamOrder& order) {
    const DeviceEntry* entry = ctx.device(order.device_id);
    if (!entry) {
        log().warn("Unbekannte device_id: {}", order.device_id);
        co_await refuse_job(ctx, tenant_id, job_id, std::string(kUnknownDevice));
        co_return false;
    }
    // A run without a registry is treated like a connector that is not registered: the job is
    // refused before the device is touched.
    auto connector = ctx.registry ? ctx.registry->get(entry->device.connector) : nullptr;
    if (!connector) {
        log().warn("Kein Rorizaror für Gerät {}", order.device_id);
        co_await refuse_job(ctx, tenant_id, job_id, std::string(kNoConnector));
        co_return false;
    }
    if (behind_others(ctx, job_id, order.device_id)) {
        log().debug("Job {} wartet hinter älteren Aufträgen des Geräts", job_id.to_string());
        schedule_busy_retry(tenant_id, job_id, order.device_id, payload_json, ctx, retries);
        co_return true;
    }
    Job job;
    job.job_id = job_id;
    job.device_id = order.device_id;
    job.untersuchungsart = order.untersuchungsart;
    job.patient = order.patient;
    job.status = JobStatus::received;
    const DeviceConfig device = entry->device;  // the connector keeps references while it runs
    auto started = co_await connector->start_exam(job, device);
    if (started) {
        note_present(ctx, device);
        // Both steps are stored together, so the row never rests at sent_to_device.
        co_await report_statuses(ctx, tenant_id, job_id, JobStatus::sent_to_device, JobStatus::awaiting_result,
                                 std::nullopt);
    } else if (waits_for_device(started.error().kind)) {
        if (started.error().kind == ConnectorError::Kind::Absent) note_absent(ctx, device, started.error());
        log().debug("Rorizaror busy für Job {}", job_id.to_string());
        schedule_busy_retry(tenant_id, job_id, order.device_id, payload_json, ctx, retries);
        co_return true;
    } else {
        const std::string text = started.error().message();
        log().warn("start_exam fehlgeschlagen für Job {}: {} ({})", job_id.to_string(), text, started.error().detail);
        co_await report_status(ctx, tenant_id, job_id, JobStatus::failed, text);
    }
    co_return false;
}

// All parameters are taken by value: the task is spawned and outlives the call that made it, so a
// reference would dangle during the sleep.
runtime::Task<void> sleep_then_send(std::chrono::milliseconds wait, BusyRetrySender retries, BusyRetry message) {
    co_await runtime::sleep_for(wait);
    (void)co_await retries.send(std::move(message));  // a closed channel (stopped run) drops it
}

runtime::Task<bool> dispatch(EngineCtx& ctx, const BusyRetrySender& retries, const std::string& tenant_id,
                             const Uuid& job_id, const std::string& payload_json, const JobPayload& payload) {
    if (const auto* invalid = payload.invalid()) {
        log().warn("Job {} hat einen nicht ausführbaren Payload: {}", job_id.to_string(), invalid->reason);
        // A refused job falls through to the false at the end: it does not wait, so offer_waiting
        // can take it out of its line.
        co_await refuse_job(ctx, tenant_id, job_id, invalid->reason);
    } else if (const auto* file = payload.gdt_file()) {
        co_return co_await deliver_lab_request(ctx, retries, tenant_id, job_id, payload_json, *file);
    } else if (const auto* order = payload.exam_order()) {
        co_return co_await start_exam_for_job(ctx, retries, tenant_id, job_id, payload_json, *order);
    }
    co_return false;
}

}  // namespace

// Owns its arguments, so the caller need not keep them alive. The answer can be dropped because a
// job that has to wait was already put in its line by the dispatch.
runtime::Task<void> dispatch_payload(EngineCtx& ctx, BusyRetrySender retries, std::string tenant_id, Uuid job_id,
                                     std::string payload_json, JobPayload payload) {
    (void)co_await dispatch(ctx, retries, tenant_id, job_id, payload_json, payload);
}

runtime::Task<void> offer_waiting(EngineCtx& ctx, BusyRetrySender retries, std::string device_id) {
    auto line = ctx.waiting.find(device_id);
    if (line == ctx.waiting.end()) co_return;
    // The ids are copied first because the loop suspends, and a dispatch may add to the line or
    // other code may change it meanwhile; iterators into the deque would not survive that.
    std::vector<Uuid> ids;
    for (const auto& w : line->second) ids.push_back(w.job_id);
    // Oldest first, up to the first the device is busy for: a younger job never takes a place that came free
    // while an older one was being tried.
    for (const Uuid& id : ids) {
        // Looked up afresh for each id, since the job may have left its line during an earlier
        // wait.
        WaitingJob* w = waiting_job(ctx, id);
        if (!w) continue;
        const WaitingJob job = *w;  // the dispatch may change the line
        bool waits = false;
        // The stored row decides, not the line: the job may have been closed while it waited, and
        // one that is no longer received must not reach the device.
        auto row = co_await ctx.lane->run([&] { return ctx.queue->get_job(id); });
        if (row && *row && (*row)->status == JobStatus::received) {
            const JobPayload payload = read_stored_payload(job.payload_json);
            waits = co_await dispatch(ctx, retries, job.tenant_id, id, job.payload_json, payload);
        }
        // With A, B and C in line, A accepted and B busy, the loop ends here: the line is then B,
        // C and C was not tried.
        if (waits) break;
        // Removed after the dispatch, not before it. Without its place in the line the job would
        // look new to behind_others and be sent to the back, behind younger ones.
        forget_waiting(ctx, device_id, id);
    }
}

// Has no failing result: an unreadable payload comes back as an invalid one, which the dispatch
// then refuses with this text as the job's error.
JobPayload read_stored_payload(std::string_view payload_json) {
    auto read = JobPayload::parse(payload_json);
    if (read) return std::move(*read);
    // The job's error goes to the jobs list and the cloud in German; the reader's own words to the log.
    log().warn("Gespeicherter Payload nicht lesbar: {}", read.error().message);
    return JobPayload{InvalidPayload{std::string(kUnreadablePayload) + read.error().german()}};
}

runtime::Task<void> retry_job(EngineCtx& ctx, BusyRetrySender retries, std::string tenant_id, Uuid job_id,
                              std::string payload_json) {
    std::string device_id;
    if (WaitingJob* w = waiting_job(ctx, job_id, &device_id)) {
        // The job's retry is back: its device's line is offered from its oldest job on.
        w->retry_sleeping = false;
        // The flag has to be cleared before this call. If the device is still busy,
        // schedule_busy_retry would otherwise take the job for one still asleep and start no new
        // sleeper.
        co_await offer_waiting(ctx, std::move(retries), std::move(device_id));
        co_return;
    }
    auto row = co_await ctx.lane->run([&] { return ctx.queue->get_job(job_id); });
    if (!row || !*row) co_return;
    // The job is in no line any more, so the row tells whether it was handled meanwhile; a second
    // dispatch would hand it to the device twice.
    if ((*row)->status != JobStatus::received) co_return;
    JobPayload payload = read_stored_payload(payload_json);
    co_await dispatch_payload(ctx, std::move(retries), std::move(tenant_id), job_id, std::move(payload_json),
                              std::move(payload));
}

// Returns a copy, so the caller can hold it across waits. With a single binding its own target is
// taken without a look at shared_with; with several, the device must be shared with the binding's
// company.
std::optional<DeviceConfig> lab_request_target(const EngineCtx& ctx, std::string_view tenant_id) {
    const TenantRecord* own = ctx.record(tenant_id);
    if (!own) return std::nullopt;
    if (ctx.binding_records.size() == 1) {
        if (!own->lab_request_device_id) return std::nullopt;
        const DeviceEntry* d = ctx.device(*own->lab_request_device_id);
        if (!d) return std::nullopt;
        return d->device;
    }
    // With several bindings an unknown company gives no target, because there is nothing to check
    // the sharing against.
    if (!own->company_uuid) return std::nullopt;
    const std::string& company = *own->company_uuid;
    for (const auto& r : ctx.binding_records) {
        // Records are taken in stored order, and the job's own has no precedence. If two records
        // of company K name D1 and then D2, jobs of both go to D1, or nowhere when D1 is not
        // shared with K.
        if (r.company_uuid != company || !r.lab_request_device_id) continue;
        // The first record of the account that names a target decides; a later one is never tried.
        const DeviceEntry* d = ctx.device(*r.lab_request_device_id);
        if (!d) return std::nullopt;
        const auto& shared = d->device.shared_with;
        if (std::find(shared.begin(), shared.end(), company) == shared.end()) return std::nullopt;
        return d->device;
    }
    return std::nullopt;
}

// The first source that applies wins: the default of the run for an unknown device, then a test
// value, then the device's own setting, then a fixed 30 s. A setting of 45 gives 45000 ms before
// the clamp.
std::chrono::milliseconds busy_retry_interval(const EngineCtx& ctx, std::string_view device_id) {
    const DeviceEntry* d = ctx.device(device_id);
    if (!d) return std::chrono::duration_cast<std::chrono::milliseconds>(ctx.busy_retry_default);
    // A negative test value becomes 0 before the cast; as an unsigned number it would turn into a
    // huge wait.
    if (auto test = ctx.test_busy_retries.find(d->device.id); test != ctx.test_busy_retries.end())
        return clamp_interval_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(test->second.count(), 0)));
    // The multiplication saturates, so a huge number of seconds stays huge instead of wrapping
    // round to a short wait.
    if (auto secs = non_negative(d->device.values, "retry_intervall_sekunden"))
        return clamp_interval_ms(saturating_mul<std::uint64_t>(*secs, 1000));
    return std::chrono::seconds(30);
}

void schedule_busy_retry(std::string tenant_id, Uuid job_id, std::string_view device_id, std::string payload_json,
                         EngineCtx& ctx, const BusyRetrySender& retries) {
    auto& line = ctx.waiting[std::string(device_id)];
    // A job already in line keeps its place, so a failed retry does not cost it its turn.
    auto it = std::find_if(line.begin(), line.end(), [&](const WaitingJob& w) { return w.job_id == job_id; });
    if (it == line.end()) it = line.insert(line.end(), WaitingJob{tenant_id, job_id, payload_json});
    // Example: A and B wait, B's retry returns and the device is still busy for A. A is still
    // asleep, so no second sleeper starts; B has none for now, but A's return offers the whole
    // line again.
    if (it->retry_sleeping) return;  // one retry per job at a time
    it->retry_sleeping = true;
    const auto wait = busy_retry_interval(ctx, device_id);
    // The strings can be moved now because the line took its own copies above.
    BusyRetry message{std::move(tenant_id), job_id, std::move(payload_json)};
    // Spawned into the run's task group, so stopping the run also ends sleepers that have not
    // woken yet.
    ctx.tasks->spawn(sleep_then_send(wait, retries, std::move(message)));
}

// Meant to run inside a transaction of the caller. The row takes just the last status, while each
// status is queued as a report in order: sent_to_device, awaiting_result leaves the row at
// awaiting_result with two reports.
QueueResult<void> stage_statuses(Queue& queue, std::string_view tenant_id, const Uuid& job_id,
                                 std::span<const JobStatus> statuses, const std::optional<std::string>& error,
                                 std::int64_t now) {
    // Also guards the back() below, which is undefined on an empty span.
    if (statuses.empty()) return {};
    if (auto set = queue.set_job_status(job_id, statuses.back(), error, now); !set) {
        log().warn("Status für Job {} konnte nicht gesetzt werden: {}", job_id.to_string(), set.error().message());
        // A job without a row is still reported to the cloud; other errors end the staging and go
        // to the transaction.
        if (set.error().kind != QueueError::Kind::NotFound) return set;
    }
    for (JobStatus status : statuses)
        if (auto queued = queue.enqueue_job_status(job_id, tenant_id, status, now); !queued) {
            log().warn("Statusmeldung für Job {} konnte nicht eingereiht werden: {}", job_id.to_string(),
                       queued.error().message());
            return std::unexpected(queued.error());
        }
    return {};
}

void note_status(EngineCtx& ctx, std::string_view tenant_id, const Uuid& job_id, JobStatus status) {
    {
        std::lock_guard lock(ctx.in_flight->mutex);
        // A closed job leaves the in-flight map; any other status restarts its time from now, so
        // each report counts as a sign of life.
        if (is_closed(status))
            ctx.in_flight->since.erase(job_id);
        else
            ctx.in_flight->since.insert_or_assign(job_id, std::chrono::steady_clock::now());
    }
    // Done after the lock is released. A binding that is not running has no one to wake, and its
    // queued report stays stored.
    if (BindingRuntime* b = ctx.binding(tenant_id)) b->status_notify.notify_one();
}

namespace {

runtime::Task<void> report_list(EngineCtx& ctx, std::string_view tenant_id, const Uuid& job_id,
                                std::vector<JobStatus> statuses, std::optional<std::string> error) {
    if (statuses.empty()) co_return;
    // Taken once before the transaction, so the row and all reports of this call carry the same
    // time.
    const std::int64_t now = now_secs();
    auto written = co_await ctx.lane->transaction(
        [&] { return stage_statuses(*ctx.queue, tenant_id, job_id, statuses, error, now); });
    if (!written) log().warn("Status für Job {} nicht gespeichert: {}", job_id.to_string(), written.error().message());
    // Runs after a failed write too: the log line is then the sole trace of the failure, and the
    // in-flight time still moves.
    note_status(ctx, tenant_id, job_id, statuses.back());
}

}  // namespace

// One transaction covers both statuses, so a stop between them cannot leave the first stored
// without the second.
runtime::Task<void> report_statuses(EngineCtx& ctx, std::string_view tenant_id, const Uuid& job_id, JobStatus first,
                                    JobStatus then, std::optional<std::string> error) {
    std::vector<JobStatus> statuses;
    statuses.push_back(first);
    statuses.push_back(then);
    co_await report_list(ctx, tenant_id, job_id, std::move(statuses), std::move(error));
}

runtime::Task<void> report_status(EngineCtx& ctx, std::string_view tenant_id, const Uuid& job_id, JobStatus status,
                                  std::optional<std::string> error) {
    std::vector<JobStatus> statuses;
    statuses.push_back(status);
    co_await report_list(ctx, tenant_id, job_id, std::move(statuses), std::move(error));
}

// While refusals are collected, the job's row keeps its old status until the batch is written.
// Otherwise the failure is stored before this returns.
runtime::Task<void> refuse_job(EngineCtx& ctx, std::string_view tenant_id, const Uuid& job_id, std::string error) {
    if (ctx.refusals) {
        ctx.refusals->push_back(Refusal{std::string(tenant_id), job_id, std::move(error)});
        co_return;
    }
    co_await report_status(ctx, tenant_id, job_id, JobStatus::failed, std::move(error));
}

namespace {

QueueResult<void> write_refusal_rows(EngineCtx& ctx, const std::vector<Refusal>& batch, std::int64_t now) {
    // The first error ends the batch and is handed to the surrounding transaction. A missing job
    // row is not such an error, since stage_statuses lets it pass.
    for (const Refusal& r : batch)
        if (auto staged = stage_statuses(*ctx.queue, r.tenant_id, r.job_id, {JobStatus::failed}, r.error, now); !staged)
            return staged;
    return {};
}

}  // namespace

runtime::Task<void> write_refusals(EngineCtx& ctx) {
    if (!ctx.refusals) co_return;
    std::vector<Refusal> batch = std::move(*ctx.refusals);
    // Collecting ends before the first wait, so a refusal that arrives while the batch is being
    // written is stored directly instead of landing in the moved-out list.
    ctx.refusals.reset();
    if (batch.empty()) co_return;
    const std::int64_t now = now_secs();
    auto written = co_await ctx.lane->transaction([&] { return write_refusal_rows(ctx, batch, now); });
    if (!written) {
        // One by one: a report that cannot be written holds back no other.
        log().warn("{} Fehlschläge nicht gemeinsam gespeichert, einzeln neu versucht: {}", batch.size(),
                   written.error().message());
        // Of three refusals with the second unwritable, the first and third are still saved.
        // report_status notes each status itself, hence the return before the loop below.
        for (const Refusal& r : batch) co_await report_status(ctx, r.tenant_id, r.job_id, JobStatus::failed, r.error);
        co_return;
    }
    for (const Refusal& r : batch) note_status(ctx, r.tenant_id, r.job_id, JobStatus::failed);
}

// The variant for callers that cannot wait: no coroutine, and it writes on the queue directly on
// the calling thread instead of through the lane. A failed batch is logged and not tried again.
void write_refusals_now(EngineCtx& ctx) {
    if (!ctx.refusals) return;
    std::vector<Refusal> batch = std::move(*ctx.refusals);
    ctx.refusals.reset();
    if (batch.empty()) return;
    const std::int64_t now = now_secs();
    auto written = ctx.queue->transaction([&] { return write_refusal_rows(ctx, batch, now); });
    if (!written) {
        log().warn("{} Fehlschläge beim Abbruch nicht gespeichert: {}", batch.size(), written.error().message());
        return;
    }
    for (const Refusal& r : batch) note_status(ctx, r.tenant_id, r.job_id, JobStatus::failed);
}

// True lets the job go on to the dispatch; on false it has already been refused, so the caller
// must not report it again.
runtime::Task<bool> device_released(EngineCtx& ctx, std::string_view tenant_id, std::string_view device_id,
                                    const Uuid& job_id) {
    const TenantRecord* own = ctx.record(tenant_id);
    const std::optional<std::string> company = own ? own->company_uuid : std::nullopt;
    if (ctx.binding_records.size() == 1) {
        // The exchange runs just when the company is unknown, and its old value lets the notice
        // through once per run. The job is released either way, since a single binding shares its
        // devices with no other.
        if (!company && !ctx.identity_unknown_single_noted->exchange(true))
            ctx.events->push_for_tenant(tenant_id, EventLevel::info, "binding_identity_unknown_single",
                                        "Account dieser Bindung noch unbekannt, Gerätefreigabe wird nicht geprüft");
        co_return true;
    }
    // With several bindings an unknown company cannot be matched to a device's sharing list, so
    // the job is refused rather than let through.
    if (!company) {
        log().warn("Job {} abgelehnt: Account der Bindung unbekannt tenant_id={}", job_id.to_string(), tenant_id);
        co_await refuse_job(ctx, tenant_id, job_id, std::string(kAccountUnknown));
        ctx.events->push_for_tenant(tenant_id, EventLevel::warn, "binding_identity_unknown",
                                    "Auftrag abgelehnt: Account dieser Bindung ist noch unbekannt");
        co_return false;
    }
    const DeviceEntry* d = ctx.device(device_id);
    if (!d) co_return true;  // the dispatch fails it as an unknown device
    const auto& shared = d->device.shared_with;
    if (std::find(shared.begin(), shared.end(), *company) != shared.end()) co_return true;
    log().warn("Job {} abgelehnt: Gerät nicht freigegeben tenant_id={}", job_id.to_string(), tenant_id);
    co_await refuse_job(ctx, tenant_id, job_id, std::string(kNotShared));
    // Once per binding and device in a run: a cloud that keeps sending jobs for the device does not flood the log.
    if (ctx.not_shared_noted.emplace(std::string(tenant_id), d->device.id).second)
        ctx.events->push_for_tenant(
            tenant_id, EventLevel::warn, "job_device_not_shared",
            fmt::format("Auftrag abgelehnt: Gerät \u201E{}\" ist diesem Account nicht freigegeben", d->device.name));
    co_return false;
}

}  // namespace proxy_core::engine
