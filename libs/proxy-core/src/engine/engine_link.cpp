/*
 * Applies what a tenant's cloud link reports to the local job queue and binding state.
 * handle_link_event picks the reaction: a list of open jobs first goes to handle_snapshot, which
 * cancels local jobs absent from it, and then job by job to handle_job_create, which stores and
 * dispatches new ones. Loss of the link changes the connection flag alone, while a revocation or a
 * refused refresh ends in teardown_binding. The functions share EngineCtx and suspend at their
 * awaits, so they take copies of what must survive one.
 */
#include "proxy_core/engine_link.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "log.hpp"
#include "proxy_core/config.hpp"
#include "proxy_core/engine_dispatch.hpp"
#include "proxy_core/engine_routing.hpp"
#include "proxy_core/engine_upload.hpp"

namespace proxy_core::engine {

using detail::log;

// Tenant and event are taken by value: they live in the coroutine frame, and the `jobs` reference
// further down points into that event across several awaits.
runtime::Task<void> handle_link_event(EngineCtx& ctx, BusyRetrySender retries, std::string tenant_id,
                                      LinkEvent event) {
    auto& status = *ctx.binding_status;
    if (event.is<LinkEvent::Connected>()) {
        log().debug("Cloud-Link verbunden tenant_id={}", tenant_id);
        status.set_connected(tenant_id, true);
        co_await enqueue_pending_uploads(ctx, tenant_id);
        // The cloud is back: the worker sweeps now rather than at its next tick, so that what an outage held
        // back (attachments refused for now included) goes at once.
        request_sweep(ctx, tenant_id);
    } else if (event.is<LinkEvent::Disconnected>()) {
        log().debug("Cloud-Link getrennt tenant_id={}", tenant_id);
        // Open jobs stay as they are; the next list of open jobs settles them.
        status.set_connected(tenant_id, false);
    } else if (event.is<LinkEvent::ConnectFailed>()) {
        log().debug("Cloud-Link: Verbindungsversuch fehlgeschlagen tenant_id={}", tenant_id);
        status.set_connected(tenant_id, false);
    } else if (event.is<LinkEvent::OpenJobs>()) {
        // The time of the last connect is set when the list of open jobs arrives, not at the
        // Connected event.
        status.set_last_connect(tenant_id, static_cast<std::uint64_t>(now_secs()));
        const auto& jobs = event.as<LinkEvent::OpenJobs>().jobs;
        co_await handle_snapshot(ctx, tenant_id, jobs);
        // An unreadable job is not stored, but its id was in the list given to handle_snapshot, so
        // a local row for it is not cancelled.
        for (const auto& job : jobs)
            if (!job.unreadable) co_await handle_job_create(ctx, retries, tenant_id, job);
    } else if (event.is<LinkEvent::Identity>()) {
        apply_identity(*ctx.settings_store, ctx.binding_records, tenant_id, event.as<LinkEvent::Identity>().identity);
        refresh_hello_payload(ctx, tenant_id);
    } else if (event.is<LinkEvent::Revoked>()) {
        log().debug("Widerruf durch die Cloud gemeldet tenant_id={}", tenant_id);
        co_await teardown_binding(ctx, tenant_id, BindingExit::Revoked);
    } else if (event.is<LinkEvent::ReonboardingRequired>()) {
        log().debug("Re-Onboarding erforderlich (Refresh terminal abgelehnt) tenant_id={}", tenant_id);
        co_await teardown_binding(ctx, tenant_id, BindingExit::ReonboardingRequired);
    }
}

// With A and B listed and B and C open locally, C is cancelled and B is left alone; A is stored
// later by handle_job_create. An empty list cancels all open jobs of the tenant. `jobs` is a
// reference and has to outlive the awaits in here.
runtime::Task<void> handle_snapshot(EngineCtx& ctx, std::string tenant_id, const std::vector<JobCreate>& jobs) {
    std::set<Uuid> listed;
    for (const auto& j : jobs) listed.insert(j.job_id);
    const std::vector<JobStatus> open(open_job_statuses.begin(), open_job_statuses.end());
    auto local = ctx.queue->jobs_by_status({tenant_id}, open);
    // A failed query counts as no rows, so nothing is cancelled on the strength of an error. The
    // rows are a snapshot in memory, which cancel_job can change in the queue without disturbing
    // the loop.
    std::vector<JobRow> rows = local ? std::move(*local) : std::vector<JobRow>{};
    std::size_t cancelled = 0;
    for (const auto& row : rows) {
        if (listed.contains(row.uuid)) continue;
        log().debug("Job {} nicht mehr in der offenen Liste → abgebrochen", row.uuid.to_string());
        co_await cancel_job(ctx, row.uuid);
        ++cancelled;
    }
    log().debug("Abgleich der offenen Aufträge tenant_id={} offene_liste={} lokal_offen={} abgebrochen={}", tenant_id,
                listed.size(), rows.size(), cancelled);
}

// Chooses between three ways: report the cancellation alone, report the earlier state with it, or
// have the connector withdraw the request first. A job that cannot be read or has no tenant is
// logged and not reported.
runtime::Task<void> cancel_job(EngineCtx& ctx, Uuid job_id) {
    auto got = ctx.queue->get_job(job_id);
    if (!got || !*got) {
        log().warn("Abbruch für unbekannten Job {}", job_id.to_string());
        co_return;
    }
    const JobRow row = std::move(**got);
    if (!row.tenant_id) {
        log().warn("Abbruch für Job {} ohne Bindung", job_id.to_string());
        co_return;
    }
    const std::string& tenant = *row.tenant_id;
    const DeviceEntry* entry = ctx.device(row.device_id);
    // A received job may have its request in the export folder already (written just before a kill): the
    // connector withdraws it only when the file there is exactly this job's request.
    if (!entry || (row.status == JobStatus::received && !entry->capabilities.supports_cancel)) {
        // Either the device is no longer known or the job is still `received` on a device without
        // cancel support, so there is no request to withdraw through a connector.
        report_status(ctx, tenant, job_id, JobStatus::cancelled, std::nullopt);
        co_return;
    }
    if (!entry->capabilities.supports_cancel) {  // sent_to_device or awaiting_result here
        // The cloud hears the state the job was left in before it hears of the cancellation.
        report_statuses(ctx, tenant, job_id, {row.status, JobStatus::cancelled}, std::nullopt);
        co_return;
    }
    // Without a registry or a matching connector the withdrawal is skipped and the job is still
    // reported as cancelled below.
    auto connector = ctx.registry ? ctx.registry->get(entry->device.connector) : nullptr;
    if (connector) {
        // The stored order goes along so that the connector can tell its request from a file in its place.
        Job job;
        job.job_id = job_id;
        job.device_id = row.device_id;
        job.status = row.status;
        const JobPayload stored = read_stored_payload(row.payload_json);
        // A stored payload that holds no exam order leaves these fields at their defaults.
        if (const auto* order = stored.exam_order()) {
            job.untersuchungsart = order->untersuchungsart;
            job.patient = order->patient;
        }
        // Copied, because `entry` points into the context, which may change while the connector
        // call is suspended.
        const DeviceConfig device = entry->device;
        auto withdrawn = co_await connector->cancel_exam(job, device);
        if (!withdrawn)
            log().warn("cancel_exam fehlgeschlagen für Job {}: {}", job_id.to_string(), withdrawn.error().message());
    }
    // Reached after a failed withdrawal as well: that is logged, and the cancellation stands.
    report_status(ctx, tenant, job_id, JobStatus::cancelled, std::nullopt);
}

// Safe to repeat: a job id already stored ends early, without a second report or dispatch. A new
// job is stored, reported as received and then dispatched if its device is released.
runtime::Task<void> handle_job_create(EngineCtx& ctx, BusyRetrySender retries, std::string tenant_id, JobCreate job) {
    std::string payload_json;
    try {
        payload_json = job.payload.to_json_text();
    } catch (const std::exception&) {
        payload_json.clear();  // e.g. text that is no UTF-8: stored empty, read back as invalid
    }
    // Stays empty when the payload is neither kind or no lab target is found; the job is stored
    // all the same.
    std::string device_id;
    if (const auto* order = job.payload.exam_order()) {
        device_id = order->device_id;
    } else if (job.payload.gdt_file()) {
        if (auto target = lab_request_target(ctx, tenant_id)) device_id = target->id;
    }
    // The row and its "received" report in one transaction: a known job is never reported again.
    bool known = false;
    const std::int64_t now = now_secs();
    auto inserted = ctx.queue->transaction([&]() -> QueueResult<void> {
        auto fresh = ctx.queue->insert_job(job.job_id, tenant_id, device_id, payload_json, now);
        if (!fresh) return std::unexpected(fresh.error());
        // insert_job yields true when the row was there already.
        known = *fresh;
        if (known) return {};
        // An error here fails the whole transaction, so no job is left stored without its report.
        return stage_statuses(*ctx.queue, tenant_id, job.job_id, {JobStatus::received}, std::nullopt, now);
    });
    if (!inserted) {
        log().warn("Job {} konnte nicht eingefügt werden: {}", job.job_id.to_string(), inserted.error().message());
        co_return;
    }
    if (known) {
        log().debug("Job {} bereits bekannt (idempotent)", job.job_id.to_string());
        co_return;
    }
    // Comes after the commit, so a status that was rolled back is never noted.
    note_status(ctx, tenant_id, job.job_id, JobStatus::received);
    // The job stays stored as received and is not dispatched in this call.
    if (!device_released(ctx, tenant_id, device_id, job.job_id)) co_return;
    co_await dispatch_payload(ctx, std::move(retries), tenant_id, job.job_id, std::move(payload_json),
                              std::move(job.payload));
}

// Both exits shut the running binding down before touching stored data. ReonboardingRequired then
// drops the tokens alone, so that buffered results survive until the next activation; Revoked
// removes the data of the binding and its record.
runtime::Task<void> teardown_binding(EngineCtx& ctx, std::string tenant_id, BindingExit kind) {
    if (auto it = ctx.bindings.find(tenant_id); it != ctx.bindings.end()) {
        // Taken out of the map before the await: while the shutdown is suspended nobody else can
        // find this entry, and the iterator is not used afterwards. A tenant without a running
        // binding skips this and is cleaned up all the same.
        BindingRuntime ending = std::move(it->second);
        ctx.bindings.erase(it);
        co_await std::move(ending).shutdown();
    }
    ctx.binding_status->set_exit(tenant_id, kind);
    if (kind == BindingExit::ReonboardingRequired) {
        if (auto purged = purge_tokens_only(*ctx.token_store, tenant_id); !purged)
            log().warn("purge_tokens_only fehlgeschlagen: {} tenant_id={}", purged.error().message(), tenant_id);
        ctx.events->push_for_tenant(tenant_id, EventLevel::warn, "binding_reonboarding_required",
                                    "Neu-Aktivierung nötig, gepufferte Ergebnisse bleiben erhalten");
    } else {
        // A failed purge is logged, and the record still leaves the list in memory.
        if (auto purged = purge_binding(*ctx.queue, *ctx.settings_store, *ctx.token_store, ctx.spool_dir, tenant_id);
            !purged)
            log().warn("Abräumen der widerrufenen Bindung fehlgeschlagen: {} tenant_id={}", purged.error().message(),
                       tenant_id);
        std::erase_if(ctx.binding_records, [&](const TenantRecord& r) { return r.tenant_id == tenant_id; });
        ctx.events->push_for_tenant(tenant_id, EventLevel::warn, "binding_revoked",
                                    "Verbindung in der Cloud widerrufen, Daten dieser Bindung entfernt");
    }
    log().info("Bindung abgebaut tenant_id={}", tenant_id);
}

}  // namespace proxy_core::engine
