/*
 * Delivers stored results to the cloud for one tenant and writes the outcome back to the queue.
 * upload_worker takes ids from a channel and also sweeps the queue on a timer or on request; both
 * paths end in upload_one, which reads the row afresh, finds the customer if that is still
 * pending, sends the result and passes the outcome to record_success or record_failure. Progress
 * lives in the queue row (match state, upload error, upload time, skipped files), so an attempt
 * that changes nothing there can simply be repeated later. The back-off for refused attachments is
 * kept in the worker's memory alone. enqueue_pending_uploads and request_sweep feed the worker
 * from outside.
 */
#include "proxy_core/engine_upload.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "proxy_core/cloud.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"

namespace proxy_core::engine {

using detail::log;

// ---- small rules --------------------------------------------------------------------------------------------

bool is_rejection(std::uint16_t status) {
    // A rejection is final for this result: record_failure stores its reason and upload_one then
    // skips the row. 404 is left out because record_failure treats it as a lost customer, 408 and
    // 429 because a later attempt may succeed. So 422 gives true; 404, 429 and 503 give false.
    return status >= 400 && status <= 499 && status != 404 && status != 408 && status != 429;
}

std::string rejection_reason(std::uint16_t status, std::string_view body) {
    // The body may be anything, so only a JSON object with a string under "error" supplies the
    // text. {"error":"too old"} gives "too old"; a non-string "error" or an HTML page sent with
    // 422 gives "HTTP 422".
    auto parsed = json::parse_lenient(body);
    if (parsed.is_object()) {
        auto it = parsed.find("error");
        if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    }
    return fmt::format("HTTP {}", status);
}

std::optional<std::string> customer_label(const CustomerRecord& c) {
    // With both names the last name comes first, as in "Muster, Anna". A single name stands alone,
    // and the company name counts only when both are absent. The result is empty if none of the
    // three is set.
    if (c.last_name && c.first_name) return fmt::format("{}, {}", *c.last_name, *c.first_name);
    if (c.last_name) return c.last_name;
    if (c.first_name) return c.first_name;
    return c.company_name;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // all_of is true for an empty range, so "" counts as absent just like "  ". The unsigned char
    // parameter matters: isspace is undefined for the negative values a plain char can hold. Text
    // that passes is returned untrimmed.
    if (std::all_of(text->begin(), text->end(), [](unsigned char ch) { return std::isspace(ch) != 0; }))
        return std::nullopt;
    return text;
}

// ---- one result ---------------------------------------------------------------------------------------------

namespace {

// Found carries a record. Open means there is no match, or nothing to search with, and the result
// must wait for an assignment. Later means no answer was obtained, so the row stays pending and
// the lookup is repeated at another attempt.
enum class Resolution { Found, Open, Later };

struct Resolved {
    // Later is the default so that each failure branch in resolve_customer only has to log and
    // fall through.
    Resolution kind = Resolution::Later;
    std::optional<CustomerRecord> customer;
};

// Makes at most two lookups: one with the current token and, if that is refused as unauthorized,
// one more after a forced refresh. It writes nothing to the queue; upload_one stores what follows
// from the answer.
runtime::Task<Resolved> resolve_customer(const UploadWorkerParts& parts, const ResultRow& row) {
    CustomerKey key;
    key.customer_number = non_empty(row.patient_ref);
    key.social_number = non_empty(row.patient_svnr);
    // Without either number there is nothing to ask the cloud, and waiting would not change that,
    // so the answer is Open rather than Later.
    if (!key.customer_number && !key.social_number) co_return Resolved{Resolution::Open, std::nullopt};

    const Uploader& up = *parts.uploader;
    Resolved out;
    auto token = co_await up.tokens->valid_access_token();
    if (!token) {
        log().warn("Kunden-Lookup übersprungen: kein gültiges Access-Token");
    } else {
        // The lookup takes its key by move, so it gets a copy and `key` stays intact for the
        // second attempt after a refresh.
        CustomerKey first_key = key;
        auto answer = co_await lookup_customer(up.base_url, up.client, *token, std::move(first_key));
        if (answer) {
            // Two layers: the outer one says whether the cloud answered, the inner one whether it
            // named a customer. An answer without a customer is a result in itself (Open), not a
            // failure.
            out = *answer ? Resolved{Resolution::Found, std::move(**answer)} : Resolved{Resolution::Open, std::nullopt};
        } else if (answer.error().kind == PostError::Kind::Unauthorized) {
            auto fresh = co_await up.tokens->force_refresh();
            if (!fresh) {
                log().warn("Kunden-Lookup: Token-Refresh fehlgeschlagen");
            } else {
                CustomerKey second_key = key;
                auto again = co_await lookup_customer(up.base_url, up.client, *fresh, std::move(second_key));
                if (again)
                    out = *again ? Resolved{Resolution::Found, std::move(**again)}
                                 : Resolved{Resolution::Open, std::nullopt};
                else
                    log().warn("Kunden-Lookup nach Refresh fehlgeschlagen: {}", again.error().diagnostic());
            }
        } else if (answer.error().kind == PostError::Kind::Revoked) {
            log().warn("Kunden-Lookup: Gerät ist widerrufen");
        } else {
            log().warn("Kunden-Lookup nicht erreichbar: {}", answer.error().text);
        }
    }
    if (out.kind == Resolution::Later)
        log().warn("Kunden-Lookup nicht möglich, Ergebnis bleibt ausstehend tenant_id={}", parts.tenant_id);
    co_return out;
}

// Serves a first upload as well as a resend for refused attachments; `row` is the state before
// sending, so its uploaded_at tells the two apart.
void record_success(const UploadWorkerParts& parts, const ResultRow& row, const std::vector<SkippedFile>& skipped) {
    const std::string id = row.uuid.to_string();
    const std::int64_t now = now_secs();
    // An empty list now, with a note from an earlier attempt, means the attachments have gone
    // through and the note must go. Otherwise the resend would be tried again at later sweeps.
    if (skipped.empty() && row.skipped_files_json) {
        if (auto cleared = parts.queue->clear_skipped_attachments(row.uuid); !cleared)
            log().warn("Upload-Worker: Vermerk von {} nicht gelöscht: {}", id, cleared.error().message());
    } else if (!skipped.empty()) {
        report_skipped_attachments(parts, row.uuid, skipped);
    }
    // On a resend for attachments the mark, the job status and the report were stored the first
    // time and are not repeated.
    if (!row.uploaded_at) {
        // The mark, the job's state and its report in one transaction: a kill between them would leave an uploaded
        // result whose job the cloud never hears of. Failing together, the result is uploaded again later.
        auto marked = parts.queue->transaction([&]() -> QueueResult<void> {
            if (auto m = parts.queue->mark_result_uploaded(row.uuid, now); !m) return m;
            if (!row.job_uuid) return {};
            if (auto set = parts.queue->set_job_status(*row.job_uuid, JobStatus::uploaded, std::nullopt, now); !set) {
                log().warn("Upload-Worker set_job_status Uploaded fehlgeschlagen: {}", set.error().message());
                // A job that no longer exists must not undo the upload mark, or the result would
                // be sent again and again. Other errors abort the transaction.
                if (set.error().kind != QueueError::Kind::NotFound) return set;
            }
            if (auto queued = parts.queue->enqueue_job_status(*row.job_uuid, parts.tenant_id, JobStatus::uploaded, now);
                !queued)
                return std::unexpected(queued.error());
            return {};
        });
        if (!marked) {
            log().warn("Upload-Worker mark_result_uploaded fehlgeschlagen: {}", marked.error().message());
            return;
        }
        // The wake-up comes after the commit, so whoever it wakes can find the report already
        // queued.
        if (row.job_uuid) {
            runtime::Notify wake = parts.status_notify;  // a shared handle: the binding's one notifier
            wake.notify_one();
        }
    }
    log().debug("Upload-Worker: Ergebnis {} hochgeladen", id);
}

// Sorts a failed attempt by what should happen next: keep the upload as done, wait for a new
// customer, hold the result with a reason, or leave the row untouched for another try. The two
// branches that change the row push their event only once the change is stored.
void record_failure(const UploadWorkerParts& parts, const ResultRow& row, const UploadError& err) {
    const std::string id = row.uuid.to_string();
    // The result itself has already been delivered, so neither its match state nor its upload
    // error is touched, whatever the status. The attempt is counted in retry_refused_attachments.
    if (row.uploaded_at) {
        log().warn("Upload-Worker: Neuversuch der Anhänge für {} fehlgeschlagen: {}", id, err.display());
        parts.events->push_for_tenant(parts.tenant_id, EventLevel::warn, "result_attachments_retry_failed",
                                      "Nicht übernommene Anhänge konnten erneut nicht zugestellt werden");
        return;
    }
    if (err.kind == UploadError::Kind::Server && err.status == 404) {
        // Open makes upload_one return early, so the result is not sent to the missing customer
        // again until it has been assigned anew.
        if (auto set = parts.queue->set_result_match_state(row.uuid, MatchState::Open); !set)
            log().warn("Upload-Worker: Status von {} fehlgeschlagen: {}", id, set.error().message());
        else
            parts.events->push_for_tenant(
                parts.tenant_id, EventLevel::warn, "result_customer_gone",
                "Zugeordneter Kunde in der Cloud nicht gefunden, Ergebnis wartet auf eine neue Zuweisung");
        return;
    }
    if (err.kind == UploadError::Kind::Server && is_rejection(err.status)) {
        const std::string reason = rejection_reason(err.status, err.message);
        if (auto set = parts.queue->set_result_upload_error(row.uuid, reason); !set)
            log().warn("Upload-Worker: Ablehnungsgrund für {} fehlgeschlagen: {}", id, set.error().message());
        else
            parts.events->push_for_tenant(parts.tenant_id, EventLevel::warn, "result_upload_rejected", reason);
        return;
    }
    log().warn("Upload-Worker: Upload fehlgeschlagen für {}: {}", id, err.display());
}

}  // namespace

void report_skipped_attachments(const UploadWorkerParts& parts, const Uuid& result_id,
                                const std::vector<SkippedFile>& skipped) {
    const std::string id = result_id.to_string();
    std::vector<std::filesystem::path> dropped;
    // The queue hands back the files it no longer needs. They are deleted only after the record is
    // stored; if storing fails, `dropped` stays empty and the files remain.
    if (auto recorded = parts.queue->record_skipped_attachments(result_id, skipped); recorded)
        dropped = std::move(*recorded);
    else
        log().warn("Upload-Worker: abgelehnte Anhänge von {} nicht vermerkt: {}", id, recorded.error().message());
    for (const auto& s : skipped) {
        log().warn("Anhang von der Cloud nicht übernommen result_uuid={} datei={} grund={}", id, s.file, s.reason);
        parts.events->push_for_tenant(parts.tenant_id, EventLevel::warn, "result_file_rejected",
                                      fmt::format("Anhang nicht übernommen: {} ({})", s.file, s.reason));
    }
    for (const auto& path : dropped) {
        // The error_code overload reports instead of throwing, so one file that can't be deleted
        // does not keep the others from going. A file already gone is not an error.
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) log().warn("Abgelehnter Anhang nicht löschbar: {} result_uuid={}", ec.message(), id);
    }
}

// Takes just the id and reads the row itself, because the row may have changed since the id was
// queued. An id delivered twice therefore stops at the uploaded_at check, unless attachments are
// still to be retried. `parts` is a reference and must outlive the coroutine; the worker's own
// copy does.
runtime::Task<void> upload_one(const UploadWorkerParts& parts, Uuid result_id) {
    const std::string id = result_id.to_string();
    auto got = parts.queue->get_result(result_id);
    if (!got) {
        log().warn("Upload-Worker: get_result für {} fehlgeschlagen: {}", id, got.error().message());
        co_return;
    }
    if (!*got) {
        log().warn("Upload-Worker: Ergebnis {} nicht in DB", id);
        co_return;
    }
    ResultRow row = std::move(**got);
    if (row.upload_error) co_return;  // waits for an assignment that clears it
    // A delivered result goes through once more only while some of its attachments may still be
    // accepted.
    if (row.uploaded_at && !has_retryable_skipped(row)) co_return;

    if (row.match_state == MatchState::Open) co_return;
    if (row.match_state == MatchState::Pending) {
        Resolved found = co_await resolve_customer(parts, row);
        // The row stays Pending, so the next attempt starts with the lookup again.
        if (found.kind == Resolution::Later) co_return;
        if (found.kind == Resolution::Open) {
            if (auto set = parts.queue->set_result_match_state(result_id, MatchState::Open); !set)
                log().warn("Upload-Worker: Status von {} fehlgeschlagen: {}", id, set.error().message());
            else
                parts.events->push_for_tenant(
                    parts.tenant_id, EventLevel::info, "result_open_unmatched",
                    "Ergebnis konnte keinem Kunden eindeutig zugeordnet werden und wartet auf Zuweisung");
            co_return;
        }
        const CustomerRecord& c = *found.customer;
        const std::optional<std::string> url = c.record_url;
        if (auto assigned = parts.queue->assign_result_customer(result_id, c.id, customer_label(c), url); !assigned) {
            log().warn("Upload-Worker: Zuordnung von {} fehlgeschlagen: {}", id, assigned.error().message());
            co_return;
        }
        // The upload needs the row with its customer filled in, so it is read back after the
        // assignment. If it has vanished or is not Assigned by then, nothing is sent.
        auto again = parts.queue->get_result(result_id);
        if (!again) {
            log().warn("Upload-Worker: get_result für {} fehlgeschlagen: {}", id, again.error().message());
            co_return;
        }
        if (!*again || (*again)->match_state != MatchState::Assigned) co_return;
        row = std::move(**again);
    }

    // Success carries the list of attachments the cloud did not take, so an upload can succeed and
    // still leave files to retry.
    auto outcome = co_await parts.uploader->upload_result_http_only(row);
    if (outcome) record_success(parts, row, *outcome);
    else record_failure(parts, row, outcome.error());
}

// ---- the worker ---------------------------------------------------------------------------------------------

namespace {

// Back-off state of one result, held in upload_worker for as long as it runs; a restart begins
// again at zero attempts. The steady clock keeps due times unaffected by changes to the system
// time.
struct AttachmentRetry {
    unsigned attempts = 0;
    std::chrono::steady_clock::time_point due;
};

// After the last retry the refused attachments count as refused for good: their spool copies go and the
// result is finished.
void give_up_attachments(const UploadWorkerParts& parts, const ResultRow& row) {
    // A missing note reads as an empty list. One that can't be parsed is left as it is, and so are
    // its files.
    auto listed = read_skipped_files(row.skipped_files_json.value_or("[]"));
    if (!listed) return;
    std::vector<SkippedFile> final_list = std::move(*listed);
    // With no entry retryable any more, upload_one treats the result as finished, and recording
    // the list releases the spool files that were held for another try.
    for (auto& f : final_list) f.retryable = false;
    const std::string id = row.uuid.to_string();
    auto dropped = parts.queue->record_skipped_attachments(row.uuid, final_list);
    if (!dropped) {
        log().warn("Upload-Worker: abgelehnte Anhänge von {} nicht vermerkt: {}", id, dropped.error().message());
        return;
    }
    for (const auto& path : *dropped) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) log().warn("Abgelehnter Anhang nicht löschbar: {} result_uuid={}", ec.message(), id);
    }
    log().warn("Upload-Worker: nicht übernommene Anhänge von {} nach {} Neuversuchen aufgegeben", id,
               kAttachmentRetries);
    parts.events->push_for_tenant(parts.tenant_id, EventLevel::warn, "result_attachments_given_up",
                                  fmt::format("Nicht übernommene Anhänge nach {} Neuversuchen aufgegeben",
                                              kAttachmentRetries));
}

// Uploaded results whose attachments the cloud refused for now: sent again when their back-off is due.
runtime::Task<void> retry_refused_attachments(const UploadWorkerParts& parts,
                                              std::map<Uuid, AttachmentRetry>& retries) {
    auto rows = parts.queue->results_with_retryable_attachments(parts.tenant_id);
    if (!rows) {
        log().warn("Upload-Sweep: Ergebnisse mit abgelehnten Anhängen nicht lesbar: {}", rows.error().message());
        co_return;
    }
    // Collects what the queue still lists, so that entries of results no longer on it can be
    // dropped at the end.
    std::set<Uuid> listed;
    for (const auto& row : *rows) {
        listed.insert(row.uuid);
        const auto now = std::chrono::steady_clock::now();
        auto [it, first] = retries.try_emplace(row.uuid);
        if (first) it->second.due = now + parts.sweep_interval;  // the refusal has just been recorded
        if (now < it->second.due) continue;
        co_await upload_one(parts, row.uuid);
        auto again = parts.queue->get_result(row.uuid);
        // upload_one returns no outcome, so the row is read again to judge it. If nothing
        // retryable is left the attempt isn't counted, and the map entry goes at the next pass,
        // when the row is no longer listed.
        if (!again || !*again || !has_retryable_skipped(**again)) continue;
        // A resend that failed altogether counts too, since record_failure leaves the retryable
        // note in place.
        if (++it->second.attempts >= kAttachmentRetries) {
            give_up_attachments(parts, **again);
            continue;
        }
        // The wait doubles with each attempt. With a sweep interval of 60 s the first resend is
        // due 60 s after the first sighting, the next 120 s after that attempt ends, then 240 s.
        // Sweeps set the actual moment, so it may come later.
        it->second.due = std::chrono::steady_clock::now() + parts.sweep_interval * (1u << it->second.attempts);
    }
    std::erase_if(retries, [&](const auto& kv) { return !listed.contains(kv.first); });
}

}  // namespace

// `parts` is taken by value so that the references handed to upload_one stay valid across
// suspensions. Uploads are awaited one by one, so this worker never has two of them running at
// once.
runtime::Task<void> upload_worker(UploadWorkerParts parts, runtime::Receiver<Uuid> ids) {
    runtime::Interval sweep(parts.sweep_interval);
    std::map<Uuid, AttachmentRetry> attachment_retries;
    for (;;) {
        // Index 0 is an id from the channel. A timer tick and a requested sweep are handled alike,
        // so the index isn't looked at further.
        auto r = co_await runtime::select(ids.recv_case(), sweep.tick_case(), parts.sweep_now.notified_case());
        if (r.index() == 0) {
            std::optional<Uuid> id = std::move(std::get<0>(r));
            if (!id) co_return;  // closed and drained
            co_await upload_one(parts, *id);
            continue;
        }
        auto pending = parts.queue->results_pending_upload(parts.tenant_id);
        if (!pending) {
            log().warn("Upload-Sweep: results_pending_upload fehlgeschlagen: {}", pending.error().message());
            continue;
        }
        for (const auto& row : *pending) co_await upload_one(parts, row.uuid);
        // Runs after the pending results, so a refusal recorded in the loop above can get its
        // first due time in the same sweep.
        co_await retry_refused_attachments(parts, attachment_retries);
    }
}

// Offers the pending results of one tenant to its worker. Without a binding or an upload channel
// it does nothing; the rows stay in the queue.
runtime::Task<void> enqueue_pending_uploads(EngineCtx& ctx, std::string tenant_id) {
    BindingRuntime* b = ctx.binding(tenant_id);
    if (!b || !b->uploads) co_return;
    auto pending = ctx.queue->results_pending_upload(tenant_id);
    if (!pending) {
        log().warn("Ausstehende Ergebnisse nicht lesbar: {} tenant_id={}", pending.error().message(), tenant_id);
        co_return;
    }
    if (pending->empty()) co_return;
    log().debug("{} ausstehende(s) Ergebnis(se) eingereiht tenant_id={}", pending->size(), tenant_id);
    // Offered without waiting: this runs on the main loop, and a sweep of the worker finds what does not fit.
    for (const auto& row : *pending) {
        // The first id that isn't accepted ends the loop. With five results and room for three,
        // the fourth try reports Full and one sweep is requested for the rest; other failures end
        // it without a sweep.
        const auto sent = b->uploads->try_send(row.uuid);
        if (sent == runtime::TrySend::Sent) continue;
        if (sent == runtime::TrySend::Full) request_sweep(ctx, tenant_id);
        break;
    }
}

void request_sweep(EngineCtx& ctx, std::string_view tenant_id) {
    BindingRuntime* b = ctx.binding(tenant_id);
    if (!b) return;
    // Without a known status the binding counts as not connected and the worker is not woken; its
    // timer still runs.
    const auto status = ctx.binding_status ? ctx.binding_status->get(tenant_id) : std::nullopt;
    if (status && status->connected) b->sweep_now.notify_one();
}

}  // namespace proxy_core::engine
