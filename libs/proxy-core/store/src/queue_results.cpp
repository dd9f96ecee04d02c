// Results: insert, matching and upload bookkeeping, rebinding and discarding.
#include "queue_internal.hpp"

#include <spdlog/spdlog.h>

namespace proxy_core {

using detail::sql::Res;
using detail::sql::Stmt;
using detail::sql::Tx;

namespace {

// Shared by the reads that decode rows with result_row_from, so that they all hand it the same
// columns in the same order.
const std::string kSelectResults = std::string("SELECT ") + detail::kResultColumns + " FROM results";

// With `skip_unreadable`, a row whose text is no UTF-8 is left out and logged, so that one bad row does not hold
// back every other row of the list.
Res<std::vector<ResultRow>> read_results(Stmt& st, bool skip_unreadable = false) {
    // Reads the statement to its end; no rows give an empty list, not an error. The parameters
    // must be bound before.
    std::vector<ResultRow> out;
    for (;;) {
        auto more = st.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto row = detail::result_row_from(st);
        // Only unreadable text is skipped, and only on request. A failed step or another decoding
        // error ends the read, and the rows gathered so far are dropped.
        if (!row && skip_unreadable && detail::is_unreadable_text(row.error())) {
            spdlog::warn("Ergebnis nicht lesbar, übersprungen: {}", row.error().message());
            continue;
        }
        if (!row) return std::unexpected(row.error());
        out.push_back(std::move(*row));
    }
}

}  // namespace

// Stores a new result as Pending and not uploaded, the state from which assign_result_customer()
// and hold_result() take it on. Because of OR IGNORE, a row that breaks a uniqueness rule is left
// out without an error, so success does not prove that a row was written.
QueueResult<void> Queue::insert_result(const Uuid& result_id, std::string_view tenant_id,
                                       const std::optional<Uuid>& job_id, std::string_view device_id,
                                       std::string_view values_json, std::string_view attachments_json,
                                       const std::optional<std::string>& patient_match_json,
                                       const std::optional<std::string>& notes_json,
                                       const std::optional<std::string>& patient_ref,
                                       const std::optional<std::string>& patient_svnr, std::int64_t created_at) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached(
        "INSERT OR IGNORE INTO results (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, "
        "patient_match_json, notes_json, tenant_id, match_state, patient_ref, patient_svnr, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!st) return std::unexpected(st.error());
    std::optional<std::string> job_text;
    if (job_id) job_text = detail::uuid_text(*job_id);
    // The order follows the numbers in VALUES, not the column list: uploaded_at is a literal NULL
    // in sixth place, so ?6 already belongs to patient_match_json, the seventh column, and
    // created_at, the thirteenth, is ?12.
    if (auto b = st->bind_all(detail::uuid_text(result_id), job_text, device_id, values_json, attachments_json,
                              patient_match_json, notes_json, tenant_id, to_text(MatchState::Pending), patient_ref,
                              patient_svnr, created_at);
        !b)
        return b;
    return st->run();
}

// Finds a result whether uploaded or not. An unknown id gives an empty optional; a row that cannot
// be decoded gives an error, so the two stay distinct.
QueueResult<std::optional<ResultRow>> Queue::get_result(const Uuid& result_id) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached(kSelectResults + " WHERE uuid = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, detail::uuid_text(result_id)); !b) return std::unexpected(b.error());
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<ResultRow>{};
    auto row = detail::result_row_from(*st);
    if (!row) return std::unexpected(row.error());
    return std::optional<ResultRow>(std::move(*row));
}

// Counts instead of decoding the row, so a result with unreadable text still counts as present.
// COUNT(*) yields one row even when nothing matches, which is why the step's value is not looked
// at.
QueueResult<bool> Queue::result_exists(const Uuid& result_id) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached("SELECT COUNT(*) FROM results WHERE uuid = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, detail::uuid_text(result_id)); !b) return std::unexpected(b.error());
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    auto n = st->int64(0);
    if (!n) return std::unexpected(n.error());
    return *n > 0;
}

// Moves a result to another tenant as long as it is not uploaded. False means an unknown id or an
// uploaded result, without telling which; setting the tenant it already has still counts as a
// change and gives true.
QueueResult<bool> Queue::rebind_result(const Uuid& result_id, std::string_view tenant_id) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached("UPDATE results SET tenant_id = ?1 WHERE uuid = ?2 AND uploaded_at IS NULL");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(tenant_id, detail::uuid_text(result_id)); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return impl_->db.changes() > 0;
}

// Deletes a result that is not uploaded and returns the attachment files the caller is to delete.
// An empty optional means no row was deleted; an empty list means the row is gone but has no files
// to hand back.
QueueResult<std::optional<std::vector<std::filesystem::path>>> Queue::discard_result(
    const Uuid& result_id, const ResultFilesRemover& remove_files) {
    std::unique_lock lock(impl_->mu);
    auto& db = impl_->db;
    const std::string uuid = detail::uuid_text(result_id);
    // The SELECT and the DELETE share one transaction, so the file names read belong to the very
    // row that is deleted.
    auto tx = Tx::begin(db);
    if (!tx) return std::unexpected(tx.error());
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, std::string>> devices;  // (uuid, device id)
    {
        auto st = db.cached("SELECT attachments_json, device_id FROM results WHERE uuid = ?1 AND uploaded_at IS NULL");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, uuid); !b) return std::unexpected(b.error());
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            // Without the attachments text the files could not be named any more, so a failure
            // here ends the call before the DELETE.
            auto t = st->text(0);
            if (!t) return std::unexpected(t.error());
            texts.push_back(std::move(*t));
            // A device id that does not read only costs the row its device's files.
            if (auto device = st->opt_text(1); device && *device) devices.emplace_back(uuid, std::move(**device));
        }
    }
    std::int64_t deleted = 0;
    {
        auto st = db.cached("DELETE FROM results WHERE uuid = ?1 AND uploaded_at IS NULL");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, uuid); !b) return std::unexpected(b.error());
        if (auto r = st->run(); !r) return std::unexpected(r.error());
        // Taken right after the DELETE, since the next change on this connection would overwrite
        // the count.
        deleted = db.changes();
    }
    // Files are touched only after the commit. If it fails, the row and its files both stay; a
    // stop just afterwards can leave files without a row, but no row without its files.
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    // The file work below needs no database, so other queue calls need not wait for it. From here
    // on only local copies and the spool folder are used.
    lock.unlock();
    if (deleted == 0) return std::optional<std::vector<std::filesystem::path>>{};
    // The device's files are removed through the callback here, while the attachments are only
    // returned. The callback is optional, and a row without a readable device id gives it nothing
    // to do.
    if (remove_files && !devices.empty()) remove_files(devices);
    std::vector<std::filesystem::path> paths;
    for (const auto& t : texts) {
        for (auto& p : detail::attachment_paths(t)) {
            // The caller deletes these files: a damaged entry must not point outside the result's folder.
            if (detail::in_result_folder(impl_->spool_dir, p, uuid)) paths.emplace_back(std::move(p));
        }
    }
    return std::optional<std::vector<std::filesystem::path>>(std::move(paths));
}

namespace {

// An UPDATE of one result by uuid (always the last parameter) that fails with NotFound when no row matched.
template <typename... A>
QueueResult<void> update_result(detail::sql::Db& db, const std::string& sql, const Uuid& result_id, const A&... args) {
    // The caller must hold impl_->mu until this returns, because changes() below speaks of the
    // last statement on the shared connection. The uuid is bound after the other values: with
    // three of them, as in hold_result(), it is ?4.
    auto st = db.cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args..., detail::uuid_text(result_id)); !b) return b;
    if (auto r = st->run(); !r) return r;
    // NotFound also covers a row that exists but is shut out by further conditions in the
    // statement's WHERE, such as one already uploaded.
    if (db.changes() == 0) return std::unexpected(QueueError::not_found(result_id));
    return {};
}

}  // namespace

// Takes the result out of the pending lists by setting its upload time, and drops any planned
// retry. Nothing checks for an earlier upload, so a second call overwrites the time. Skipped
// attachments stay noted, which lets results_with_retryable_attachments() find the row from now
// on.
QueueResult<void> Queue::mark_result_uploaded(const Uuid& result_id, std::int64_t uploaded_at) {
    std::lock_guard lock(impl_->mu);
    return update_result(impl_->db,
                         "UPDATE results SET uploaded_at = ?1, wait_reason = NULL, retry_at = NULL WHERE uuid = ?2",
                         result_id, uploaded_at);
}

// Sets the customer and gives the result a fresh start by clearing its error, wait reason, failure
// count and retry time. Allowed while the result is Pending or Open, or after an upload error in
// any state. An Assigned result with an error can thus be given another customer once; that call
// clears the error, so a repeat returns false.
QueueResult<bool> Queue::assign_result_customer(const Uuid& result_id, std::string_view customer_ref,
                                                const std::optional<std::string>& label,
                                                const std::optional<std::string>& url) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached(
        "UPDATE results SET customer_ref = ?1, customer_label = ?2, customer_url = ?3, match_state = ?4, "
        "upload_error = NULL, wait_reason = NULL, upload_failures = 0, retry_at = NULL "
        "WHERE uuid = ?5 AND uploaded_at IS NULL "
        "AND (match_state IN (?6, ?7) OR upload_error IS NOT NULL)");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(customer_ref, label, url, to_text(MatchState::Assigned), detail::uuid_text(result_id),
                              to_text(MatchState::Pending), to_text(MatchState::Open));
        !b)
        return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return impl_->db.changes() > 0;
}

// Sets the state and removes the customer along with the retry bookkeeping, so a state that needs
// a customer has to come from assign_result_customer(). The upload error is kept, and an uploaded
// result is changed too.
QueueResult<void> Queue::set_result_match_state(const Uuid& result_id, MatchState state) {
    std::lock_guard lock(impl_->mu);
    return update_result(impl_->db,
                         "UPDATE results SET match_state = ?1, customer_ref = NULL, customer_label = NULL, "
                         "customer_url = NULL, wait_reason = NULL, upload_failures = 0, retry_at = NULL "
                         "WHERE uuid = ?2",
                         result_id, to_text(state));
}

// Notes the error alone; state, customer and retry time stay. A set error is also what lets
// assign_result_customer() accept a result that is already Assigned.
QueueResult<void> Queue::set_result_upload_error(const Uuid& result_id, std::string_view error) {
    std::lock_guard lock(impl_->mu);
    return update_result(impl_->db, "UPDATE results SET upload_error = ?1 WHERE uuid = ?2", result_id, error);
}

// Moves a result from Pending to Open with the reason it waits. Another state is never
// overwritten, so a customer assigned in the meantime is kept and the call answers NotFound, as
// does a second hold of the same result.
QueueResult<void> Queue::hold_result(const Uuid& result_id, std::string_view reason) {
    std::lock_guard lock(impl_->mu);
    return update_result(impl_->db,
                         "UPDATE results SET match_state = ?1, customer_ref = NULL, customer_label = NULL, "
                         "customer_url = NULL, wait_reason = ?2 "
                         "WHERE uploaded_at IS NULL AND match_state = ?3 AND uuid = ?4",
                         result_id, to_text(MatchState::Open), reason, to_text(MatchState::Pending));
}

// Stores the failure count as given and adds nothing to it: after two failures the caller passes 3
// for the next. The state and customer stay, and a result uploaded in the meantime gives NotFound.
QueueResult<void> Queue::set_result_retry(const Uuid& result_id, std::int64_t failures, std::int64_t retry_at,
                                          std::string_view reason) {
    std::lock_guard lock(impl_->mu);
    return update_result(impl_->db,
                         "UPDATE results SET upload_failures = ?1, retry_at = ?2, wait_reason = ?3 "
                         "WHERE uploaded_at IS NULL AND uuid = ?4",
                         result_id, failures, retry_at, reason);
}

// With the column NULL, the result no longer appears in results_with_retryable_attachments(). A
// result that had nothing skipped still matches by its uuid and gives success.
QueueResult<void> Queue::clear_skipped_attachments(const Uuid& result_id) {
    std::lock_guard lock(impl_->mu);
    return update_result(impl_->db, "UPDATE results SET skipped_files_json = NULL WHERE uuid = ?1", result_id);
}

// Lists what the tenant has not uploaded, including results on hold and those whose retry_at lies
// ahead, so the caller must look at these fields itself. The statement sets no order.
QueueResult<std::vector<ResultRow>> Queue::results_pending_upload(std::string_view tenant_id) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached(kSelectResults + " WHERE uploaded_at IS NULL AND tenant_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, tenant_id); !b) return std::unexpected(b.error());
    return read_results(*st, true);
}

// Lists uploaded results of the tenant that still have attachments worth another try. A row that
// cannot be decoded fails the whole call here, unlike in results_pending_upload().
QueueResult<std::vector<ResultRow>> Queue::results_with_retryable_attachments(std::string_view tenant_id) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached(kSelectResults +
                               " WHERE uploaded_at IS NOT NULL AND skipped_files_json IS NOT NULL AND tenant_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, tenant_id); !b) return std::unexpected(b.error());
    auto rows = read_results(*st);
    // The SQL can only tell that something was skipped. Whether a retry makes sense is decided on
    // the decoded row, so a result with nothing retryable is dropped here.
    if (rows) std::erase_if(*rows, [](const ResultRow& r) { return !has_retryable_skipped(r); });
    return rows;
}

// The same choice as results_pending_upload() but across tenants, and strict: one row that cannot
// be decoded gives an error instead of a shorter list.
QueueResult<std::vector<ResultRow>> Queue::results_pending_upload_all() {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached(kSelectResults + " WHERE uploaded_at IS NULL");
    if (!st) return std::unexpected(st.error());
    return read_results(*st);
}

// Counts for one tenant, or over all of them when no tenant is given, without decoding any result
// row.
QueueResult<std::uint64_t> Queue::pending_result_count(const std::optional<std::string>& tenant_id) {
    std::lock_guard lock(impl_->mu);
    auto st =
        tenant_id ? impl_->db.cached(detail::kPendingResultCountOf) : impl_->db.cached(detail::kPendingResultCount);
    if (!st) return std::unexpected(st.error());
    // Only the statement for one tenant has a parameter; binding to the other would be an error.
    if (tenant_id)
        if (auto b = st->bind(1, *tenant_id); !b) return std::unexpected(b.error());
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    auto n = st->int64(0);
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint64_t>(*n);
}

}  // namespace proxy_core
