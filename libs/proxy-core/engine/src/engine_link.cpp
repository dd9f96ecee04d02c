#include "engine_link.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "log.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/engine/engine_start.hpp"
#include "engine_dispatch.hpp"
#include "engine_routing.hpp"
#include "proxy_core/engine/engine_upload.hpp"

namespace proxy_core::engine {

using detail::log;

namespace {

// A binding that learns its company only now, naming one another record holds already.
bool company_held_elsewhere(const EngineCtx& ctx, const std::string& tenant_id, const BindingIdentity& identity) {
    const TenantRecord* own = ctx.record(tenant_id);
    if (!own || own->company_uuid || !identity.company || !identity.company->uuid) return false;
    return std::any_of(ctx.binding_records.begin(), ctx.binding_records.end(), [&](const TenantRecord& r) {
        return r.tenant_id != tenant_id && r.company_uuid == identity.company->uuid;
    });
}

}  // namespace

std::vector<TenantLinkEvent> without_superseded_lists(std::vector<TenantLinkEvent> events) {
    std::set<std::string> newer;  // bindings with a list later in the batch
    std::vector<bool> keep(events.size(), true);
    for (std::size_t i = events.size(); i-- > 0;) {
        const auto& [tenant, event] = events[i];
        if (!event.is<LinkEvent::OpenJobs>()) continue;
        if (!newer.insert(tenant).second) {
            keep[i] = false;
            log().debug("Offene Liste durch eine neuere ersetzt tenant_id={} jobs={}", tenant,
                        event.as<LinkEvent::OpenJobs>().jobs.size());
        }
    }
    std::vector<TenantLinkEvent> out;
    out.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i)
        if (keep[i]) out.push_back(std::move(events[i]));
    return out;
}

runtime::Task<void> handle_link_event(EngineCtx& ctx, BusyRetrySender retries, std::string tenant_id, LinkEvent event) {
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
        status.set_connected(tenant_id, false);
    } else if (event.is<LinkEvent::ConnectFailed>()) {
        log().debug("Cloud-Link: Verbindungsversuch fehlgeschlagen tenant_id={}", tenant_id);
        status.set_connected(tenant_id, false);
    } else if (event.is<LinkEvent::OpenJobs>()) {
        status.set_last_connect(tenant_id, static_cast<std::uint64_t>(now_secs()));
        const auto& jobs = event.as<LinkEvent::OpenJobs>().jobs;
        co_await handle_snapshot(ctx, tenant_id, jobs);
        co_await handle_listed_jobs(ctx, retries, tenant_id, jobs);
    } else if (event.is<LinkEvent::Identity>()) {
        if (company_held_elsewhere(ctx, tenant_id, event.as<LinkEvent::Identity>().identity)) {
            // Two running bindings never hold one company: this one stays without it (no device, no result)
            // until the next start gives the company's waiting results to its newest pairing.
            log().warn("Cloud-Auskunft nennt eine Praxis, die eine andere Bindung hält tenant_id={}", tenant_id);
            if (ctx.company_taken_noted.insert(tenant_id).second)
                ctx.events->push_for_tenant(
                    tenant_id, EventLevel::warn, "binding_company_taken",
                    "Diese Praxis ist bereits mit einem anderen Account verbunden — die Verbindungen "
                    "werden beim nächsten Start zusammengeführt");
            co_return;
        }
        if (!apply_identity(*ctx.settings_store, ctx.binding_records, tenant_id,
                            event.as<LinkEvent::Identity>().identity)) {
            co_await teardown_binding(ctx, tenant_id, BindingExit::ReonboardingRequired, kCompanyChanged);
            co_return;
        }
        refresh_hello_payload(ctx, tenant_id);
    } else if (event.is<LinkEvent::Revoked>()) {
        log().debug("Widerruf durch die Cloud gemeldet tenant_id={}", tenant_id);
        co_await teardown_binding(ctx, tenant_id, BindingExit::Revoked);
    } else if (event.is<LinkEvent::ReonboardingRequired>()) {
        log().debug("Re-Onboarding erforderlich (Refresh terminal abgelehnt) tenant_id={}", tenant_id);
        co_await teardown_binding(ctx, tenant_id, BindingExit::ReonboardingRequired);
    }
}

runtime::Task<void> handle_snapshot(EngineCtx& ctx, std::string tenant_id, const std::vector<JobCreate>& jobs) {
    std::set<Uuid> listed;
    for (const auto& j : jobs) listed.insert(j.job_id);
    const std::vector<JobStatus> open(open_job_statuses.begin(), open_job_statuses.end());
    auto local = co_await ctx.lane->run([&] { return ctx.queue->jobs_by_status({tenant_id}, open); });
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

runtime::Task<void> cancel_job(EngineCtx& ctx, Uuid job_id) {
    auto got = co_await ctx.lane->run([&] { return ctx.queue->get_job(job_id); });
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
        co_await report_status(ctx, tenant, job_id, JobStatus::cancelled, std::nullopt);
        co_return;
    }
    if (!entry->capabilities.supports_cancel) {  // sent_to_device or awaiting_result here
        // The cloud hears the state the job was left in before it hears of the cancellation.
        co_await report_statuses(ctx, tenant, job_id, row.status, JobStatus::cancelled, std::nullopt);
        co_return;
    }
    auto connector = ctx.registry ? ctx.registry->get(entry->device.connector) : nullptr;
    if (connector) {
        // The stored order goes along so that the connector can tell its request from a file in its place.
        Job job;
        job.job_id = job_id;
        job.device_id = row.device_id;
        job.status = row.status;
        const JobPayload stored = read_stored_payload(row.payload_json);
        if (const auto* order = stored.exam_order()) {
            job.untersuchungsart = order->untersuchungsart;
            job.patient = order->patient;
        }
        const DeviceConfig device = entry->device;
        auto withdrawn = co_await connector->cancel_exam(job, device);
        if (!withdrawn)
            log().warn("cancel_exam fehlgeschlagen für Job {}: {}", job_id.to_string(), withdrawn.error().message());
    }
    co_await report_status(ctx, tenant, job_id, JobStatus::cancelled, std::nullopt);
}

namespace {

constexpr std::string_view kJobIdTaken =
    "Auftrag nicht ausgeführt: ein anderer Account hat bereits einen Auftrag mit derselben Kennung gesendet";

// Jobs of a list stored and dispatched together.
constexpr std::size_t kListStep = 100;

// A job of a list as it is stored: its payload's text and its device.
struct ListedJob {
    const JobCreate* job;
    std::string payload_json;
    std::string device_id;
};

ListedJob listed_job(const EngineCtx& ctx, const std::string& tenant_id, const JobCreate& job) {
    ListedJob out{&job, {}, {}};
    try {
        out.payload_json = job.payload.to_json_text();
    } catch (const std::exception&) {
        out.payload_json.clear();  // e.g. text that is no UTF-8: stored empty, read back as invalid
    }
    if (const auto* order = job.payload.exam_order()) {
        out.device_id = order->device_id;
    } else if (job.payload.gdt_file()) {
        if (auto target = lab_request_target(ctx, tenant_id)) out.device_id = target->id;
    }
    return out;
}

// A job id that another binding holds already: this binding's job is never dropped without a word. Its cloud hears
// "failed" (once a run), the user why; the other binding's job is left alone.
QueueResult<void> refuse_foreign_job(EngineCtx& ctx, const std::string& tenant_id, const Uuid& id, std::int64_t now) {
    auto row = ctx.queue->get_job(id);
    if (!row) return std::unexpected(row.error());
    if (!*row || (*row)->tenant_id == tenant_id) return {};
    if (!ctx.foreign_jobs_refused.emplace(tenant_id, id).second) return {};
    if (auto queued = ctx.queue->enqueue_job_status(id, tenant_id, JobStatus::failed, now); !queued)
        return std::unexpected(queued.error());
    log().warn("Job {} bereits bei einer anderen Bindung, als fehlgeschlagen gemeldet tenant_id={}", id.to_string(),
               tenant_id);
    ctx.events->push_for_tenant(tenant_id, EventLevel::warn, "job_id_taken", std::string(kJobIdTaken));
    if (BindingRuntime* b = ctx.binding(tenant_id)) b->status_notify.notify_one();
    return {};
}

// The row and its "received" report, inside the caller's transaction: a known job is never reported again.
QueueResult<bool> store_listed_job(EngineCtx& ctx, const std::string& tenant_id, const ListedJob& listed,
                                   std::int64_t now) {
    const Uuid& id = listed.job->job_id;
    auto known = ctx.queue->insert_job(id, tenant_id, listed.device_id, listed.payload_json, now);
    if (!known) return std::unexpected(known.error());
    if (*known) {
        if (auto refused = refuse_foreign_job(ctx, tenant_id, id, now); !refused)
            return std::unexpected(refused.error());
        return true;
    }
    if (auto staged = stage_statuses(*ctx.queue, tenant_id, id, {JobStatus::received}, std::nullopt, now); !staged)
        return std::unexpected(staged.error());
    return false;
}

// A job just stored in "received": the release check, then its device.
runtime::Task<void> dispatch_new_job(EngineCtx& ctx, const BusyRetrySender& retries, const std::string& tenant_id,
                                     ListedJob listed) {
    const Uuid id = listed.job->job_id;
    note_status(ctx, tenant_id, id, JobStatus::received);
    if (!co_await device_released(ctx, tenant_id, listed.device_id, id)) co_return;
    JobPayload payload = listed.job->payload;
    co_await dispatch_payload(ctx, retries, tenant_id, id, std::move(listed.payload_json), std::move(payload));
}

// Writes the refusals gathered meanwhile however the list's handling ends: through the lane when it ends as
// planned (finish), inline when it is cancelled on its way.
struct RefusalBatch {
    explicit RefusalBatch(EngineCtx& ctx) : ctx(ctx), owner(!ctx.refusals) {
        if (owner) ctx.refusals.emplace();
    }
    ~RefusalBatch() {
        if (owner) write_refusals_now(ctx);
    }
    runtime::Task<void> finish() {
        if (!std::exchange(owner, false)) co_return;
        co_await write_refusals(ctx);
    }
    RefusalBatch(const RefusalBatch&) = delete;
    RefusalBatch& operator=(const RefusalBatch&) = delete;
    EngineCtx& ctx;
    bool owner;
};

}  // namespace

runtime::Task<void> handle_job_create(EngineCtx& ctx, BusyRetrySender retries, std::string tenant_id, JobCreate job) {
    ListedJob listed = listed_job(ctx, tenant_id, job);
    bool known = false;
    const std::int64_t now = now_secs();
    auto inserted = co_await ctx.lane->transaction([&]() -> QueueResult<void> {
        auto stored = store_listed_job(ctx, tenant_id, listed, now);
        if (!stored) return std::unexpected(stored.error());
        known = *stored;
        return {};
    });
    if (!inserted) {
        log().warn("Job {} konnte nicht eingefügt werden: {}", job.job_id.to_string(), inserted.error().message());
        co_return;
    }
    if (known) {
        log().debug("Job {} bereits bekannt (idempotent)", job.job_id.to_string());
        co_return;
    }
    co_await dispatch_new_job(ctx, retries, tenant_id, std::move(listed));
}

runtime::Task<void> handle_listed_jobs(EngineCtx& ctx, BusyRetrySender retries, std::string tenant_id,
                                       const std::vector<JobCreate>& jobs) {
    std::vector<ListedJob> listed;
    listed.reserve(jobs.size());
    for (const auto& job : jobs)
        if (!job.unreadable) listed.push_back(listed_job(ctx, tenant_id, job));
    // In steps: the new jobs of a step with their "received" reports in one commit, then dispatched, the
    // refusals among them in a second. A list of thousands costs two synced writes a step instead of two a job,
    // and a job's "failed" stays close behind its "received" in the outbox, so that the cloud's list shrinks
    // while the reports go out and the answers that carry it stay small.
    std::size_t known = 0;
    for (std::size_t begin = 0; begin < listed.size(); begin += kListStep) {
        const std::size_t end = std::min(listed.size(), begin + kListStep);
        std::vector<bool> fresh(end - begin, false);
        const std::int64_t now = now_secs();
        auto inserted = co_await ctx.lane->transaction([&]() -> QueueResult<void> {
            for (std::size_t i = begin; i < end; ++i) {
                auto was_known = store_listed_job(ctx, tenant_id, listed[i], now);
                if (!was_known) return std::unexpected(was_known.error());
                fresh[i - begin] = !*was_known;
            }
            return {};
        });
        if (!inserted) {
            log().warn("{} Aufträge der Liste nicht gemeinsam gespeichert, einzeln neu versucht: {}", end - begin,
                       inserted.error().message());
            for (std::size_t i = begin; i < end; ++i)
                co_await handle_job_create(ctx, retries, tenant_id, *listed[i].job);
            continue;
        }
        RefusalBatch refusals(ctx);
        for (std::size_t i = begin; i < end; ++i) {
            if (fresh[i - begin])
                co_await dispatch_new_job(ctx, retries, tenant_id, std::move(listed[i]));
            else
                ++known;
        }
        co_await refusals.finish();
    }
    log().debug("Aufträge der Liste übernommen tenant_id={} neu={} bereits_bekannt={}", tenant_id,
                listed.size() - known, known);
}

runtime::Task<void> teardown_binding(EngineCtx& ctx, std::string tenant_id, BindingExit kind,
                                     std::optional<std::string_view> reason) {
    if (auto it = ctx.bindings.find(tenant_id); it != ctx.bindings.end()) {
        BindingRuntime ending = std::move(it->second);
        ctx.bindings.erase(it);
        co_await std::move(ending).shutdown();
    }
    ctx.binding_status->set_exit(tenant_id, kind);
    co_await ctx.token_save.join();  // a save of a refused set under way must not bring the tokens back
    // A cloud's refusal is not the user's decision: only the tokens go, which no longer open anything. The
    // record and its results wait for a re-pairing of the same company or the user's removal of the account.
    if (auto purged = purge_tokens_only(*ctx.token_store, tenant_id); !purged)
        log().warn("purge_tokens_only fehlgeschlagen: {} tenant_id={}", purged.error().message(), tenant_id);
    if (const TenantRecord* r = ctx.record(tenant_id); r && r->company_uuid) ctx.paused_tenants.insert(tenant_id);
    if (reason) {
        ctx.events->push_for_tenant(tenant_id, EventLevel::warn, "binding_company_changed", std::string(*reason));
    } else if (kind == BindingExit::ReonboardingRequired) {
        ctx.events->push_for_tenant(tenant_id, EventLevel::warn, "binding_reonboarding_required",
                                    "Neu-Aktivierung nötig, gepufferte Ergebnisse bleiben erhalten");
    } else {
        ctx.events->push_for_tenant(tenant_id, EventLevel::warn, "binding_revoked",
                                    "Verbindung in der Cloud widerrufen, gepufferte Ergebnisse bleiben erhalten — "
                                    "bitte neu aktivieren oder den Account entfernen");
    }
    log().info("Bindung abgebaut tenant_id={}", tenant_id);
}

}  // namespace proxy_core::engine
