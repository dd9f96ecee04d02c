#include "engine_main.hpp"

#include <algorithm>
#include <map>
#include <span>

#include <fmt/format.h>

#include "device_values.hpp"
#include "log.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "engine_dispatch.hpp"
#include "engine_link.hpp"
#include "engine_routing.hpp"
#include "proxy_core/engine/engine_upload.hpp"
#include "proxy_core/store/fsutil.hpp"
#include "proxy_core/records/saturating.hpp"
#include "runtime/blocking.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"

namespace proxy_core::engine {

using detail::log;
using detail::non_negative;

namespace {

std::string device_label(const EngineCtx& ctx, std::string_view device_id) {
    if (const DeviceEntry* d = ctx.device(device_id)) return d->device.name;
    return std::string(device_id);
}

std::string dump_or_empty(const json::OJson& value) {
    try {
        return json::dump(value);
    } catch (...) {
        return {};
    }
}

// The result's upload worker learns of it now; a full or missing channel leaves it to the worker's sweep, so
// the loop never waits on a worker that is busy uploading.
void wake_upload_worker(EngineCtx& ctx, const std::string& tenant_id, const Uuid& result_id) {
    BindingRuntime* b = ctx.binding(tenant_id);
    if (b && b->uploads) {
        switch (b->uploads->try_send(result_id)) {
            case runtime::TrySend::Sent:
                return;
            case runtime::TrySend::Full:
                log().debug("Upload-Kanal voll, Ergebnis {} folgt mit dem nächsten Sweep", result_id.to_string());
                request_sweep(ctx, tenant_id);
                return;
            case runtime::TrySend::Closed:
                break;
        }
    }
    log().warn("Upload-Worker nicht erreichbar — UUID {} beim nächsten Start", result_id.to_string());
}

std::string attachments_text(const std::vector<std::filesystem::path>& paths) {
    json::OJson files = json::OJson::array();
    for (const auto& p : paths) files.push_back(p.string());
    return dump_or_empty(files);
}

// What decides where a device's results may go: its settings and the bindings with their accounts. A result
// file dropped as not receivable is imported again only once this text changes.
std::string routing_text(const EngineCtx& ctx, const DeviceConfig* device, const std::set<std::string>& active) {
    json::OJson doc = json::OJson::object();
    doc["device"] = device ? device->to_json() : json::OJson();
    json::OJson bindings = json::OJson::array();
    for (const auto& r : ctx.binding_records) {
        json::OJson b = json::OJson::object();
        b["tenant_id"] = r.tenant_id;
        b["company_uuid"] = r.company_uuid ? json::OJson(*r.company_uuid) : json::OJson();
        b["lab_request_device_id"] = r.lab_request_device_id ? json::OJson(*r.lab_request_device_id) : json::OJson();
        b["active"] = active.contains(r.tenant_id);
        bindings.push_back(std::move(b));
    }
    doc["bindings"] = std::move(bindings);
    return dump_or_empty(doc);
}

// The spool copies of a result that will not be stored under this id.
void drop_spool_copies(const EngineCtx& ctx, const IncomingResult& r) {
    if (!r.attachments.empty()) remove_spool_dir(ctx.spool_dir, r.result_id.to_string());
}

}  // namespace

// ---- device results -----------------------------------------------------------------------------------------

namespace {

void log_store_failure(EngineCtx& ctx, const HeldResult& held, const std::string& text) {
    const IncomingResult& r = held.result;
    log().error("Ergebnis konnte nicht gespeichert werden: {} result_uuid={} count={}", text, r.result_id.to_string(),
                held.attempts);
    if (held.attempts == 1)  // one entry per result; every attempt is logged
        ctx.events->push_entry(held.tenant_id, EventLevel::warn, "result_store_failed",
                               fmt::format("Ergebnis von Gerät „{}\" konnte nicht gespeichert werden, neuer "
                                           "Versuch folgt: {}",
                                           device_label(ctx, r.device_id), text));
}

// The row, what identifies its file and the job's "result_processed", inside the caller's transaction: a kill
// in between leaves neither a result without its report nor the reverse, and the file that stays is known as
// stored when it is imported again.
QueueResult<void> write_result_rows(EngineCtx& ctx, const HeldResult& held) {
    const IncomingResult& r = held.result;
    if (auto row = ctx.queue->insert_result(r.result_id, held.tenant_id, held.job_id, r.device_id, held.values_json,
                                            held.attachments_json, held.patient_match_json, held.notes_json,
                                            r.patient_ref, r.patient_svnr, held.created_at);
        !row)
        return row;
    if (r.source) {
        if (auto src = ctx.queue->set_result_source(r.result_id, *r.source); !src) return src;
        if (auto gone = ctx.queue->forget_dropped_source(r.device_id, r.source->name); !gone) return gone;
    }
    if (!held.job_id) return {};
    return stage_statuses(*ctx.queue, held.tenant_id, *held.job_id, {JobStatus::result_processed}, std::nullopt,
                          now_secs());
}

// Only after the commit: the connector may remove the source files now.
void confirm_stored(EngineCtx& ctx, HeldResult& held) {
    held.result.ack.stored();
    if (held.job_id) note_status(ctx, held.tenant_id, *held.job_id, JobStatus::result_processed);
    wake_upload_worker(ctx, held.tenant_id, held.result.result_id);
}

}  // namespace

runtime::Task<bool> store_held_result(EngineCtx& ctx, HeldResult& held) {
    ++held.attempts;
    IncomingResult& r = held.result;
    // A result is stored with all its attachments or not at all: a copy that failed (a full disk) is made
    // again first, and while it fails the files stay where the device put them.
    if (!r.pending_copies.empty()) {
        auto copy = [&ctx, &r] { return spool_copies(ctx.spool_dir, r.result_id, r.pending_copies); };
        auto copies = co_await runtime::spawn_blocking(std::move(copy));
        if (!copies) {
            log_store_failure(ctx, held, copies.error());
            co_return false;
        }
        r.attachments = std::move(*copies);
        r.pending_copies.clear();
        held.attachments_json = attachments_text(r.attachments);
    }
    auto inserted = co_await ctx.lane->transaction([&] { return write_result_rows(ctx, held); });
    if (!inserted) {
        log_store_failure(ctx, held, inserted.error().message());
        co_return false;
    }
    confirm_stored(ctx, held);
    co_return true;
}

runtime::Task<void> store_held_results(EngineCtx& ctx, std::vector<HeldResult>& batch, std::vector<HeldResult>& held) {
    std::vector<HeldResult*> together;
    for (auto& h : batch) {
        // Copies still to make go alone: their failure is a failed attempt of that result only.
        if (h.result.pending_copies.empty()) {
            together.push_back(&h);
        } else if (!co_await store_held_result(ctx, h)) {
            held.push_back(std::move(h));
        }
    }
    if (together.empty()) co_return;
    // One commit for all of them (and what else waits on the lane), so that a burst of results does not wait on
    // a synced write each; a result that cannot be written holds back no other.
    std::vector<QueueLane::Body> bodies;
    for (HeldResult* h : together) {
        look_up_ahead(ctx, h->tenant_id, h->result.result_id, h->result.patient_ref, h->result.patient_svnr);
        bodies.emplace_back([&ctx, h] { return write_result_rows(ctx, *h); });
    }
    auto written = co_await ctx.lane->transactions(std::move(bodies));
    for (std::size_t i = 0; i < together.size(); ++i) {
        HeldResult& h = *together[i];
        ++h.attempts;
        if (written[i]) {
            confirm_stored(ctx, h);
            continue;
        }
        log_store_failure(ctx, h, written[i].error().message());
        held.push_back(std::move(h));
    }
}

namespace {

// What routing a result asks of the queue, read for several results in one call on the lane: whether its file
// was stored before, whether it was dropped before under the same routing, and the jobs of its device and patient
// that the bindings its device is released to await a result for.
struct RouteLookup {
    std::string routing;
    std::vector<std::string> released;
    std::optional<QueueResult<std::optional<Uuid>>> stored;
    std::optional<QueueResult<bool>> same;
    std::optional<QueueResult<std::vector<JobRow>>> open;
};

RouteLookup route_inputs(const EngineCtx& ctx, const IncomingResult& result) {
    const DeviceEntry* entry = ctx.device(result.device_id);
    const DeviceConfig* device = entry ? &entry->device : nullptr;
    // Paused bindings receive too: their results are stored for them and wait for a re-pairing.
    std::set<std::string> active = active_set(ctx);
    active.insert(ctx.paused_tenants.begin(), ctx.paused_tenants.end());
    RouteLookup out;
    if (result.source) out.routing = routing_text(ctx, device, active);
    out.released = released_tenant_ids(device, ctx.binding_records, active);
    return out;
}

// On the lane: the looks of `results`.
void look_up_routes(EngineCtx& ctx, std::span<const IncomingResult> results, std::vector<RouteLookup>& looks) {
    for (std::size_t i = 0; i < results.size(); ++i) {
        const IncomingResult& result = results[i];
        RouteLookup& look = looks[i];
        if (result.source) {
            look.stored = ctx.queue->result_with_source(result.device_id, *result.source);
            if (!*look.stored || !**look.stored)
                look.same = ctx.queue->dropped_source_unchanged(result.device_id, *result.source, look.routing);
        }
        if (look.released.empty() || !result.patient_ref || is_blank_device_id(result.device_id)) continue;
        look.open = ctx.queue->jobs_awaiting_result(look.released, result.device_id, *result.patient_ref);
    }
}

}  // namespace

runtime::Task<std::optional<HeldResult>> route_incoming_result(EngineCtx& ctx, IncomingResult result,
                                                               const std::vector<Uuid>& claimed_jobs,
                                                               RouteLookup* looked = nullptr) {
    const DeviceEntry* entry = ctx.device(result.device_id);
    const DeviceConfig* device = entry ? &entry->device : nullptr;
    std::optional<RouteLookup> own;
    if (!looked) {
        own.emplace(route_inputs(ctx, result));
        std::vector<RouteLookup> looks(1, std::move(*own));
        co_await ctx.lane->run([&] { look_up_routes(ctx, std::span<const IncomingResult>(&result, 1), looks); });
        own.emplace(std::move(looks.front()));
        looked = &*own;
    }
    const std::string& routing = looked->routing;
    auto drop_copies = [&ctx, &result] { drop_spool_copies(ctx, result); };
    if (result.source && looked->stored) {
        const auto& stored = *looked->stored;
        const auto& same = looked->same;
        // The same file again: stored before a kill cut its removal short. It is confirmed, never stored twice.
        if (stored && *stored) {
            log().info("Ergebnisdatei bereits gespeichert, Quelldateien werden entfernt result_uuid={}",
                       stored->value().to_string());
            co_await runtime::spawn_blocking(drop_copies);
            result.ack.stored();
            co_return std::nullopt;
        } else if (!stored) {
            log().warn("Herkunft des Ergebnisses konnte nicht geprüft werden: {}", stored.error().message());
        }
        // Dropped before as not receivable, and nothing that decides that has changed: it stays where it is.
        if (same && *same && **same) {
            log().debug("Ergebnisdatei bleibt liegen: weiterhin keinem Account zuzuordnen device_id={}",
                        result.device_id);
            co_await runtime::spawn_blocking(drop_copies);
            co_return std::nullopt;
        }
    }
    // A result that goes nowhere keeps its files, not its spool copies; its file is recorded with the routing
    // it met, so that it is imported again only once the device's settings or the bindings change. On the lane.
    auto not_receivable = [&] {
        drop_spool_copies(ctx, result);
        if (!result.source) return;
        if (auto kept = ctx.queue->record_dropped_source(result.device_id, *result.source, routing, now_secs()); !kept)
            log().warn("Verworfenes Ergebnis konnte nicht vermerkt werden: {}", kept.error().message());
    };
    const std::vector<std::string>& released = looked->released;
    std::set<std::string> active = active_set(ctx);
    active.insert(ctx.paused_tenants.begin(), ctx.paused_tenants.end());
    std::vector<JobRow> rows;
    // Only a job of the device naming the result's patient can match: those were looked up, not every open job.
    if (!released.empty() && looked->open) {
        auto& open = *looked->open;
        if (open)
            rows = std::move(*open);
        else
            log().warn("Offene Aufträge konnten nicht gelesen werden: {}", open.error().message());
        // A job that a result not yet committed has taken is no longer open for the next one.
        std::erase_if(rows, [&](const JobRow& row) {
            return std::find(claimed_jobs.begin(), claimed_jobs.end(), row.uuid) != claimed_jobs.end();
        });
    }
    const std::string label = device_label(ctx, result.device_id);
    const ResultTarget target = resolve_result_target(result, device, rows, ctx.binding_records, active);

    // A result that goes nowhere keeps its source files (its acknowledgement is dropped unanswered): once the
    // device is released to the right account, the next import brings it again.
    switch (target.kind) {
        case ResultTarget::Kind::NotShared:
            co_await ctx.lane->run(not_receivable);
            log().warn("Ergebnis verworfen: Gerät keinem Account freigegeben device_id={}", result.device_id);
            ctx.events->push_entry(
                std::nullopt, EventLevel::warn, "result_discarded_not_shared",
                fmt::format("Ergebnis von Gerät „{}\" verworfen: keinem Account freigegeben", label));
            co_return std::nullopt;
        case ResultTarget::Kind::Ambiguous:
            co_await ctx.lane->run(not_receivable);
            log().warn(
                "Ergebnis verworfen: mehrere freigegebene Accounts, kein offener Auftrag device_id={} tenants={}",
                result.device_id, target.released);
            ctx.events->push_entry(std::nullopt, EventLevel::warn, "result_discarded_ambiguous",
                                   fmt::format("Ergebnis von Gerät „{}\" verworfen: {} Accounts freigegeben, kein "
                                               "offener Auftrag",
                                               label, target.released));
            co_return std::nullopt;
        case ResultTarget::Kind::LabRequest:
            ctx.events->push_entry(target.tenant_id, EventLevel::info, "result_target_lab_request",
                                   fmt::format("Ergebnis von Gerät „{}\" dem Account zugeordnet, der es als Ziel für "
                                               "Laboranfragen führt",
                                               label));
            break;
        case ResultTarget::Kind::Single:
        case ResultTarget::Kind::Job:
            break;
    }
    const std::optional<Uuid> job = target.kind == ResultTarget::Kind::Job ? target.job_id : std::nullopt;

    if (result.values.empty() && result.attachments.empty() && result.pending_copies.empty()) {
        ctx.events->push_entry(target.tenant_id, EventLevel::info, "result_empty_discarded",
                               fmt::format("Ergebnis von Gerät „{}\" ohne Messwerte und Anhänge verworfen", label));
        if (job) co_await report_status(ctx, target.tenant_id, *job, JobStatus::result_processed, std::nullopt);
        result.ack.stored();  // nothing to keep: handled for good
        co_return std::nullopt;
    }

    HeldResult held;
    held.tenant_id = target.tenant_id;
    held.job_id = job;
    json::OJson values = json::OJson::array();
    for (const auto& m : result.values) values.push_back(m.to_json());
    held.values_json = dump_or_empty(values);
    held.attachments_json = attachments_text(result.attachments);
    if (result.patient_match) held.patient_match_json = dump_or_empty(result.patient_match->to_json());
    if (!result.notes.empty()) {
        json::OJson notes = json::OJson::array();
        for (const auto& n : result.notes) notes.push_back(n);
        held.notes_json = dump_or_empty(notes);
    }
    held.created_at = now_secs();
    held.result = std::move(result);
    co_return std::optional<HeldResult>(std::move(held));
}

runtime::Task<std::optional<HeldResult>> handle_incoming_result(EngineCtx& ctx, IncomingResult result) {
    auto routed = co_await route_incoming_result(ctx, std::move(result), {});
    if (!routed || co_await store_held_result(ctx, *routed)) co_return std::nullopt;
    co_return routed;
}

namespace {

// What a heal of the queue did, said after its call on the lane.
void report_heal(EngineCtx& ctx, const QueueResult<QueueHeal>& healed) {
    if (!healed) {
        log().error("Warteschlange nicht wiederhergestellt: {} ({})", healed.error().message(), healed.error().detail);
        return;
    }
    if (healed->recovered)
        ctx.events->push_entry(std::nullopt, EventLevel::warn, "queue_recovered", healed->recovered->message());
    if (healed->wal_cut)
        ctx.events->push_entry(std::nullopt, EventLevel::warn, "queue_wal_cut", QueueHeal::wal_cut_message());
}

}  // namespace

// The heal shares the first look's call on the lane: a lone result makes one call fewer before its commit.
runtime::Task<void> handle_incoming_results(EngineCtx& ctx, std::vector<IncomingResult> results,
                                            std::vector<HeldResult>& held, bool heal_first) {
    std::optional<QueueResult<QueueHeal>> healed;
    std::vector<HeldResult> batch;
    for (std::size_t begin = 0; begin < results.size();) {
        // The same file twice: the first is committed before the second looks for it. Up to there the results
        // look at the queue in one call.
        std::size_t end = begin + 1;
        for (; end < results.size(); ++end) {
            const IncomingResult& r = results[end];
            const bool same_file =
                r.source &&
                std::any_of(results.begin() + static_cast<std::ptrdiff_t>(begin),
                            results.begin() + static_cast<std::ptrdiff_t>(end), [&](const IncomingResult& b) {
                                return b.source && b.device_id == r.device_id && b.source->name == r.source->name;
                            });
            if (same_file) break;
        }
        if (begin > 0) {
            co_await store_held_results(ctx, batch, held);
            batch.clear();
        }
        std::vector<RouteLookup> looks;
        for (std::size_t i = begin; i < end; ++i) looks.push_back(route_inputs(ctx, results[i]));
        const std::span<const IncomingResult> part(results.data() + begin, end - begin);
        co_await ctx.lane->run([&] {
            if (heal_first && begin == 0) healed.emplace(ctx.queue->heal());
            look_up_routes(ctx, part, looks);
        });
        if (healed) {
            report_heal(ctx, *healed);
            healed.reset();
        }
        for (std::size_t i = begin; i < end; ++i) {
            std::vector<Uuid> claimed;
            for (const auto& b : batch)
                if (b.job_id) claimed.push_back(*b.job_id);
            if (auto routed = co_await route_incoming_result(ctx, std::move(results[i]), claimed, &looks[i - begin]))
                batch.push_back(std::move(*routed));
        }
        begin = end;
    }
    if (heal_first && results.empty()) {
        auto alone = co_await ctx.lane->run([&] { return ctx.queue->heal(); });
        report_heal(ctx, alone);
    }
    co_await store_held_results(ctx, batch, held);
}

// ---- ticks --------------------------------------------------------------------------------------------------

std::chrono::milliseconds job_timeout(const EngineCtx& ctx, std::string_view device_id) {
    constexpr std::uint64_t kDefault = 30ull * 60'000;
    const DeviceEntry* d = ctx.device(device_id);
    if (!d) return clamp_interval_ms(kDefault);
    if (auto test = ctx.test_job_timeouts.find(d->device.id); test != ctx.test_job_timeouts.end())
        return clamp_interval_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(test->second.count(), 0)));
    if (auto minutes = non_negative(d->device.values, "timeout_minuten"))
        return clamp_interval_ms(saturating_mul<std::uint64_t>(*minutes, 60'000));
    return clamp_interval_ms(kDefault);
}

std::vector<JobRow> check_timeouts(EngineCtx& ctx) {
    std::vector<JobRow> ended;
    auto rows = ctx.queue->jobs_by_status(ctx.tenant_ids(),
                                          {JobStatus::sent_to_device, JobStatus::awaiting_result, JobStatus::received});
    if (!rows) return ended;
    const std::int64_t now = now_secs();
    const auto mono = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, Uuid>> due;
    std::map<Uuid, const JobRow*> due_rows;
    {
        std::lock_guard lock(ctx.in_flight->mutex);
        for (const auto& row : *rows) {
            if (!row.tenant_id) continue;
            const auto limit = job_timeout(ctx, row.device_id);
            bool timed_out = false;
            if (auto it = ctx.in_flight->since.find(row.uuid); it != ctx.in_flight->since.end()) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(mono - it->second);
                timed_out = elapsed >= limit;
            } else {
                const std::int64_t age = std::max<std::int64_t>(0, saturating_sub(now, row.updated_at));
                timed_out = saturating_mul<std::int64_t>(age, 1000) >= limit.count();
            }
            if (timed_out) {
                due.emplace_back(*row.tenant_id, row.uuid);
                due_rows.emplace(row.uuid, &row);
            }
        }
    }
    for (const auto& [tenant, job] : due) {
        log().debug("Job {} ist in Timeout gelaufen", job.to_string());
        {
            std::lock_guard lock(ctx.in_flight->mutex);
            ctx.in_flight->since.erase(job);
        }
        auto written = ctx.queue->transaction([&]() -> QueueResult<void> {
            if (auto set = ctx.queue->set_job_status(job, JobStatus::timeout, std::nullopt, now); !set) return set;
            if (auto queued = ctx.queue->enqueue_job_status(job, tenant, JobStatus::timeout, now); !queued)
                return std::unexpected(queued.error());
            return {};
        });
        if (!written) {
            log().warn("Timeout-Status konnte nicht gesetzt werden: {}", written.error().message());
            continue;
        }
        if (BindingRuntime* b = ctx.binding(tenant)) b->status_notify.notify_one();
        ended.push_back(*due_rows.at(job));
    }
    return ended;
}

runtime::Task<void> withdraw_timed_out(EngineCtx& ctx, const JobRow& row) {
    const DeviceEntry* entry = ctx.device(row.device_id);
    if (!entry || !entry->capabilities.supports_cancel) co_return;
    auto connector = ctx.registry ? ctx.registry->get(entry->device.connector) : nullptr;
    if (!connector) co_return;
    // As a cancellation does: the stored order lets the connector tell its request from a file in its place.
    Job job;
    job.job_id = row.uuid;
    job.device_id = row.device_id;
    job.status = row.status;
    const JobPayload stored = read_stored_payload(row.payload_json);
    const auto* order = stored.exam_order();
    if (!order) co_return;  // a lab request: its file is the device's to take
    job.untersuchungsart = order->untersuchungsart;
    job.patient = order->patient;
    const DeviceConfig device = entry->device;
    auto withdrawn = co_await connector->cancel_exam(job, device);
    if (!withdrawn)
        log().warn("Anforderungsdatei nach Timeout nicht entfernt, Job {}: {}", row.uuid.to_string(),
                   withdrawn.error().message());
}

void run_retention(EngineCtx& ctx) {
    AppSettings settings = ctx.settings;
    if (auto loaded = ctx.settings_store->load(); loaded)
        settings = loaded->second;
    else
        log().warn("Aufbewahrungsdauer nicht lesbar, Wert vom Engine-Start: {}", loaded.error().message());
    const std::chrono::seconds grace(hours_to_seconds(settings.karenz_stunden));
    const std::chrono::seconds keep(days_to_seconds(settings.ergebnis_tage));
    const std::int64_t now = now_secs();
    const std::filesystem::path archive_dir = ctx.archive_dir;
    auto archive = [archive_dir](std::string_view payload, std::int64_t created_at) {
        return archive_lab_request(payload, archive_dir, created_at);
    };
    if (auto purged = ctx.queue->purge_uploaded(grace, now, archive); purged) {
        if (purged->deleted > 0) log().debug("Retention: {} Jobs bereinigt", purged->deleted);
        if (purged->archived > 0)
            ctx.events->push_entry(std::nullopt, EventLevel::info, "jobs_archived",
                                   fmt::format("Aufträge archiviert: {}", purged->archived));
        if (purged->archive_failures > 0)
            ctx.events->push_entry(
                std::nullopt, EventLevel::warn, "job_archive_failed",
                fmt::format("Archivierung fehlgeschlagen, {} Aufträge bleiben stehen", purged->archive_failures));
    } else {
        log().warn("Retention fehlgeschlagen: {}", purged.error().message());
    }
    if (auto cleared = ctx.queue->clear_failed_payloads(grace, now); cleared) {
        if (*cleared > 0) log().debug("Retention: Payload von {} gescheiterten Aufträgen geleert", *cleared);
    } else {
        log().warn("Retention gescheiterter Aufträge fehlgeschlagen: {}", cleared.error().message());
    }
    if (auto forgotten = ctx.queue->purge_dropped_sources(keep, now); !forgotten)
        log().warn("Retention verworfener Ergebnisdateien fehlgeschlagen: {}", forgotten.error().message());
    // The files a GDT import archived for a result go with it; a device no longer configured keeps its folder's.
    auto remove_archived = [&ctx](std::span<const std::pair<std::string, std::string>> results) {
        auto device = [&ctx](std::string_view id) -> const DeviceConfig* {
            const DeviceEntry* entry = ctx.device(id);
            return entry ? &entry->device : nullptr;
        };
        if (auto n = remove_archived_files(device, results); n > 0)
            log().debug("Retention: {} archivierte Datei(en) gelöscht", n);
    };
    if (auto removed = ctx.queue->purge_results(keep, now, ctx.spool_dir, remove_archived); removed) {
        if (*removed > 0) log().debug("Retention: {} Ergebnis(se) bereinigt", *removed);
    } else {
        log().warn("Retention der Ergebnisse fehlgeschlagen: {}", removed.error().message());
    }
}

// ---- the loop -----------------------------------------------------------------------------------------------

namespace {

runtime::Task<void> startup_recovery(EngineCtx& ctx, const BusyRetrySender& retries) {
    auto rows =
        co_await ctx.lane->run([&] { return ctx.queue->jobs_by_status(ctx.tenant_ids(), {JobStatus::received}); });
    if (!rows) co_return;
    for (auto& row : *rows) {
        if (!row.tenant_id) continue;
        log().debug("Startup-Retry: Job {}", row.uuid.to_string());
        co_await retry_job(ctx, retries, *row.tenant_id, row.uuid, row.payload_json);
    }
}

// Held results get one more attempt each; those out of attempts are given up to the next import of their files:
// answered "not stored", their connector offers them again later in the run (at a stop, at the next start).
runtime::Task<void> retry_held(EngineCtx& ctx, std::vector<HeldResult>& held, bool last_chance) {
    for (auto it = held.begin(); it != held.end();) {
        if (co_await store_held_result(ctx, *it)) {
            it = held.erase(it);
            continue;
        }
        if (last_chance || it->attempts >= kStoreAttempts) {
            log().error("Ergebnis nicht gespeichert, Quelldateien bleiben für den nächsten Import result_uuid={}",
                        it->result.result_id.to_string());
            auto drop = [&ctx, &r = it->result] { drop_spool_copies(ctx, r); };
            co_await runtime::spawn_blocking(std::move(drop));  // the next import copies them anew
            if (!last_chance) it->result.ack.complete(false);
            it = held.erase(it);  // the files stay
            continue;
        }
        ++it;
    }
}

// A queue file found damaged, or whose WAL went from under the connection, is mended between two steps.
runtime::Task<void> heal_queue(EngineCtx& ctx) {
    auto healed = co_await ctx.lane->run([&] { return ctx.queue->heal(); });
    report_heal(ctx, healed);
}

// A token set the secret store refused lives only in memory, and the cloud has retired its predecessor: the
// next start would read a dead refresh token. Saved again on every tick until the store takes it.
// The keyring may prompt or hang for a minute: the save runs beside the loop, which goes on storing results.
runtime::Task<void> save_refused_token_sets(std::vector<std::pair<std::string, std::shared_ptr<TokenManager>>> managers,
                                            std::shared_ptr<EventBuffer> events,
                                            std::shared_ptr<std::atomic<bool>> noted) {
    for (auto& entry : managers) {
        const std::string& tenant = entry.first;             // no structured binding across a co_await (g++ 12)
        auto saved = co_await entry.second->save_unsaved();  // waits out a refresh, asks the keyring from the pool
        if (saved) continue;
        log().error("Token-Set weiterhin nicht im Schlüsselbund gespeichert: {} tenant_id={}", saved.error().message,
                    tenant);
        if (noted->exchange(true)) continue;
        events->push_entry(tenant, EventLevel::warn, "token_store_failed",
                           fmt::format("Anmeldedaten können nicht im Schlüsselbund gespeichert werden, neuer "
                                       "Versuch folgt: {}",
                                       saved.error().message));
    }
}

runtime::Task<void> retry_token_saves(EngineCtx& ctx) {
    if (!ctx.token_save.finished()) co_return;  // the last one still waits for the keyring
    std::vector<std::pair<std::string, std::shared_ptr<TokenManager>>> managers;
    for (auto& [tenant, b] : ctx.bindings)
        if (b.tokens && b.tokens->has_unsaved()) managers.emplace_back(tenant, b.tokens);
    if (managers.empty()) co_return;
    auto save = save_refused_token_sets(std::move(managers), ctx.events, ctx.token_store_failure_noted);
    if (ctx.tasks)
        ctx.token_save = ctx.tasks->spawn(std::move(save));
    else
        co_await std::move(save);
}

struct Branch {
    enum Kind { Stop, Link, Result, Retry, Taken, Timeout, Retention } kind;
    std::optional<TenantLinkEvent> link;
    std::optional<IncomingResult> result;
    std::optional<BusyRetry> retry;
    std::optional<std::string> taken;  // the device that took a file
    bool closed = false;
};

// One wait of the loop. Once the devices' channel is closed, `results` is one that never yields.
runtime::Task<Branch> next_branch(MainLoopParts& p, runtime::Receiver<IncomingResult>& results,
                                  runtime::Receiver<BusyRetry>& retries, runtime::Receiver<std::string>& taken,
                                  runtime::Interval& timeouts, runtime::Interval& retention) {
    Branch b{Branch::Stop, {}, {}, {}, {}, false};
    auto r = co_await runtime::select(p.stop.recv_case(), p.links.recv_case(), results.recv_case(), retries.recv_case(),
                                      taken.recv_case(), timeouts.tick_case(), retention.tick_case());
    switch (r.index()) {
        case 0:
            b.kind = Branch::Stop;
            break;
        case 1:
            b.kind = Branch::Link;
            b.link = std::move(std::get<1>(r));
            b.closed = !b.link;
            break;
        case 2:
            b.kind = Branch::Result;
            b.result = std::move(std::get<2>(r));
            b.closed = !b.result;
            break;
        case 3:
            b.kind = Branch::Retry;
            b.retry = std::move(std::get<3>(r));
            break;
        case 4:
            b.kind = Branch::Taken;
            b.taken = std::move(std::get<4>(r));
            break;
        case 5:
            b.kind = Branch::Timeout;
            break;
        default:
            b.kind = Branch::Retention;
            break;
    }
    co_return b;
}

runtime::Task<void> watch_taken_task(std::shared_ptr<Connector> connector, DeviceConfig device,
                                     runtime::Sender<std::string> taken) {
    co_await connector->watch_taken(std::move(device), std::move(taken));
}

// One watch per device of the run for the files the device takes.
std::vector<runtime::TaskHandle> start_taken_watches(EngineCtx& ctx, const runtime::Sender<std::string>& taken) {
    std::vector<runtime::TaskHandle> out;
    if (!ctx.tasks || !ctx.registry) return out;
    for (const auto& [id, entry] : ctx.devices)
        if (auto connector = ctx.registry->get(entry.device.connector))
            out.push_back(ctx.tasks->spawn(watch_taken_task(std::move(connector), entry.device, taken)));
    return out;
}

runtime::Task<void> end_watches(std::vector<runtime::TaskHandle>& watches) {
    for (auto& w : watches) {
        w.abort();
        co_await w.join();
    }
}

runtime::Task<void> exit_sequence(EngineCtx& ctx, MainLoopParts& p, std::vector<HeldResult>& held) {
    // A poll loop waiting for room for its event must see its stop: no event is taken any more.
    p.links.close();
    // Results the devices handed over are stored while their connectors still wait for the acknowledgement,
    // so their files go only once stored. A bounded drain: connectors may keep sending meanwhile.
    const std::size_t limit = kUploadCapacity + p.connectors.size() + 1;
    for (std::size_t taken = 0; taken < limit;) {
        std::vector<IncomingResult> batch;
        for (; taken < limit && batch.size() < kStoreBatch; ++taken) {
            auto r = p.results.try_recv();
            if (!r) break;
            batch.push_back(std::move(*r));
        }
        if (batch.empty()) break;
        co_await handle_incoming_results(ctx, std::move(batch), held);
    }
    co_await retry_held(ctx, held, true);
    // What arrives after this stays unacknowledged: its files stay for the next import.
    p.results.close();
    for (auto& c : p.connectors) {
        c.abort();
        co_await c.join();
    }
    std::map<std::string, BindingRuntime> bindings = std::move(ctx.bindings);
    ctx.bindings.clear();
    std::vector<std::pair<std::string, std::shared_ptr<TokenManager>>> managers;
    for (auto& [tenant, b] : bindings)
        if (b.tokens) managers.emplace_back(tenant, b.tokens);
    for (auto& [tenant, b] : bindings) co_await std::move(b).shutdown();
    co_await ctx.token_save.join();  // a save still waiting for the keyring ends first
    // Nothing refreshes any more: the last chance for a set the secret store refused.
    for (auto& [tenant, tokens] : managers)
        if (auto saved = co_await tokens->save_unsaved(); !saved)
            log().error(
                "Token-Set beim Beenden nicht gespeichert, die nächste Anmeldung kann scheitern: {} "
                "tenant_id={}",
                saved.error().message, tenant);
    log().info("Engine beendet");
    p.exit.send(EngineExit{});
}

}  // namespace

runtime::Task<void> engine_main_loop(EngineCtx ctx, MainLoopParts parts) {
    runtime::Interval timeouts(ctx.timeout_check_interval);
    runtime::Interval retention(ctx.retention_interval);
    auto [retry_tx, retry_rx] = runtime::channel<BusyRetry>(kBusyRetryCapacity);
    // The loop keeps a sender: the channel never reads as closed.
    auto [taken_tx, taken_rx] = runtime::channel<std::string>(kBusyRetryCapacity);
    std::vector<runtime::TaskHandle> taken_watches = start_taken_watches(ctx, taken_tx);
    std::vector<HeldResult> held;

    co_await startup_recovery(ctx, retry_tx);
    std::vector<std::string> tenants;
    for (const auto& [tenant, b] : ctx.bindings) tenants.push_back(tenant);
    for (const auto& tenant : tenants) co_await enqueue_pending_uploads(ctx, tenant);

    // In place of the devices' channel once it is closed: the loop keeps its sender, nothing is ever sent.
    auto [no_results_tx, no_results_rx] = runtime::channel<IncomingResult>(1);
    bool results_open = true;
    std::optional<runtime::Sender<TenantLinkEvent>> no_links_tx;
    for (;;) {
        Branch b = co_await next_branch(parts, results_open ? parts.results : no_results_rx, retry_rx, taken_rx,
                                        timeouts, retention);
        switch (b.kind) {
            case Branch::Stop:
                co_await end_watches(taken_watches);
                co_await exit_sequence(ctx, parts, held);
                co_return;
            case Branch::Link:
                if (b.closed && !ctx.paused_tenants.empty()) {
                    // No binding runs any more, but paused ones wait: their devices' results are still taken
                    // and stored for them until the stop.
                    auto [tx, rx] = runtime::channel<TenantLinkEvent>(1);
                    no_links_tx.emplace(std::move(tx));
                    parts.links = std::move(rx);
                    break;
                }
                if (b.closed) {
                    co_await end_watches(taken_watches);
                    co_await exit_sequence(ctx, parts, held);
                    co_return;
                }
                {
                    // What the poll loops sent while the last events were handled comes along: a list that a
                    // newer one of its binding replaces is not taken in at all.
                    std::vector<TenantLinkEvent> events;
                    events.push_back(std::move(*b.link));
                    while (events.size() < kLinkCapacity) {
                        auto more = parts.links.try_recv();
                        if (!more) break;
                        events.push_back(std::move(*more));
                    }
                    co_await heal_queue(ctx);
                    for (auto& [tenant, event] : without_superseded_lists(std::move(events)))
                        co_await handle_link_event(ctx, retry_tx, std::move(tenant), std::move(event));
                }
                break;
            case Branch::Result:
                if (b.closed) {
                    results_open = false;
                    break;
                }
                {
                    // What waits in the channel besides goes into the same commit.
                    std::vector<IncomingResult> batch;
                    batch.push_back(std::move(*b.result));
                    while (batch.size() < kStoreBatch) {
                        auto more = parts.results.try_recv();
                        if (!more) break;
                        batch.push_back(std::move(*more));
                    }
                    // The heal (a stat when nothing happened) goes first in the batch's first call on the lane.
                    co_await handle_incoming_results(ctx, std::move(batch), held, true);
                }
                break;
            case Branch::Retry:
                if (b.retry)
                    co_await retry_job(ctx, retry_tx, std::move(b.retry->tenant_id), b.retry->job_id,
                                       std::move(b.retry->payload_json));
                break;
            case Branch::Taken:
                if (b.taken) co_await offer_waiting(ctx, retry_tx, std::move(*b.taken));
                break;
            case Branch::Timeout:
                co_await heal_queue(ctx);
                co_await retry_held(ctx, held, false);
                co_await retry_token_saves(ctx);
                {
                    // The device's line moves on: a timed-out job's request no longer waits in its export folder.
                    auto ended = co_await ctx.lane->run([&] { return check_timeouts(ctx); });
                    for (const JobRow& row : ended) co_await withdraw_timed_out(ctx, row);
                }
                break;
            case Branch::Retention:
                co_await ctx.lane->run([&] { run_retention(ctx); });
                break;
        }
    }
}

}  // namespace proxy_core::engine
