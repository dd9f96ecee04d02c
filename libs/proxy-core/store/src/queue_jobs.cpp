// Jobs and the outbox of status reports.
#include "queue_internal.hpp"

namespace proxy_core {

using detail::sql::Db;
using detail::sql::Res;
using detail::sql::Stmt;

namespace {

// One text for two readers: get_job keeps it as a cached statement on the queue's connection,
// while job_by_uuid_readonly prepares it on a connection of its own. A change to it reaches both.
const std::string kSelectJob = std::string("SELECT ") + detail::kJobColumns + " FROM jobs WHERE uuid = ?1";

// Steps once, so the statement must already be bound. No row is a success with an empty optional,
// and an error means that the step or the reading of the row failed.
Res<std::optional<JobRow>> read_one_job(Stmt& st) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<JobRow>{};
    auto row = detail::job_row_from(st);
    if (!row) return std::unexpected(row.error());
    return std::optional<JobRow>(std::move(*row));
}

// Steps the bound statement to its end and keeps the order of its ORDER BY. It is all or nothing:
// if the third of five rows can't be read, the two already collected are dropped and the caller
// gets the error.
Res<std::vector<JobRow>> read_all_jobs(Stmt& st) {
    std::vector<JobRow> out;
    for (;;) {
        auto more = st.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto row = detail::job_row_from(st);
        if (!row) return std::unexpected(row.error());
        out.push_back(std::move(*row));
    }
}

}  // namespace

// Returns true when the job was already there and false when this call added it. OR IGNORE leaves
// an existing row as it is, so a repeated delivery resets neither its status nor its payload.
QueueResult<bool> Queue::insert_job(const Uuid& job_id, std::string_view tenant_id, std::string_view device_id,
                                    std::string_view payload_json, std::int64_t created_at) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached(
        "INSERT OR IGNORE INTO jobs (uuid, device_id, payload_json, status, created_at, updated_at, tenant_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)");
    if (!st) return std::unexpected(st.error());
    // Fills ?1 to ?5 in order. ?5 stands twice in the statement, so a new job starts with
    // updated_at equal to created_at, and the tenant follows as ?6.
    if (auto b = st->bind_all(detail::uuid_text(job_id), device_id, payload_json, detail::wire(JobStatus::received),
                              created_at);
        !b)
        return std::unexpected(b.error());
    if (auto b = st->bind(6, tenant_id); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    // The count belongs to the connection's last statement, so it has to be read before the lock
    // is released and another thread can run one.
    return impl_->db.changes() == 0;
}

// Overwrites status, error and time together without looking at the old status: which change is
// allowed is up to the caller. The report for the outbox is a separate call, enqueue_job_status.
QueueResult<void> Queue::set_job_status(const Uuid& job_id, JobStatus status, const std::optional<std::string>& error,
                                        std::int64_t updated_at) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached("UPDATE jobs SET status = ?1, error = ?2, updated_at = ?3 WHERE uuid = ?4");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(detail::wire(status), error, updated_at, detail::uuid_text(job_id)); !b) return b;
    if (auto r = st->run(); !r) return r;
    // SQLite counts a matched row even if its values stay the same, so 0 means that no job has
    // this uuid, and setting the same status twice still succeeds.
    if (impl_->db.changes() == 0) return std::unexpected(QueueError::not_found(job_id));
    return {};
}

// Oldest jobs first, with rowid settling equal times so that the order is stable. An empty list on
// either side can match nothing and is answered without touching the database.
QueueResult<std::vector<JobRow>> Queue::jobs_by_status(const std::vector<std::string>& tenant_ids,
                                                       const std::vector<JobStatus>& statuses) {
    if (tenant_ids.empty() || statuses.empty()) return std::vector<JobRow>{};
    std::lock_guard lock(impl_->mu);
    const int n = static_cast<int>(tenant_ids.size());
    // Tenants take the first placeholders and statuses the ones after them: two tenants and three
    // statuses give ?1, ?2 and ?3, ?4, ?5. The binding loops below share one counter and must run
    // in this same order.
    std::string sql = std::string("SELECT ") + detail::kJobColumns + " FROM jobs WHERE tenant_id IN (" +
                      detail::placeholders(1, tenant_ids.size()) + ") AND status IN (" +
                      detail::placeholders(n + 1, statuses.size()) + ") ORDER BY created_at ASC, rowid ASC";
    auto st = impl_->db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    int i = 0;
    for (const auto& t : tenant_ids)
        if (auto b = st->bind(++i, t); !b) return std::unexpected(b.error());
    for (auto s : statuses)
        if (auto b = st->bind(++i, detail::wire(s)); !b) return std::unexpected(b.error());
    return read_all_jobs(*st);
}

QueueResult<bool> Queue::has_jobs(std::string_view tenant_id, const std::vector<JobStatus>& statuses) {
    if (statuses.empty()) return false;
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached("SELECT EXISTS (SELECT 1 FROM jobs WHERE tenant_id = ?1 AND status IN (" +
                               detail::placeholders(2, statuses.size()) + "))");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, tenant_id); !b) return std::unexpected(b.error());
    // ?1 is the tenant, so the first status is bound as ?2.
    int i = 1;
    for (auto s : statuses)
        if (auto b = st->bind(++i, detail::wire(s)); !b) return std::unexpected(b.error());
    // SELECT EXISTS yields exactly one row, holding 0 or 1, so only a failed step is checked here
    // and not whether there was a row.
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    auto found = st->int64(0);
    if (!found) return std::unexpected(found.error());
    return *found != 0;
}

// Finds only jobs in the two statuses of kAwaitingResultCond. A payload that is no JSON makes the
// number expression NULL, which equals nothing, so such a job is left out rather than failing the
// query.
QueueResult<std::vector<JobRow>> Queue::jobs_awaiting_result(const std::vector<std::string>& tenant_ids,
                                                             std::string_view device_id,
                                                             std::string_view patient_number) {
    if (tenant_ids.empty()) return std::vector<JobRow>{};
    std::lock_guard lock(impl_->mu);
    // The bindings are tested on the few rows the index finds for the device and the number.
    const std::string sql = std::string("SELECT ") + detail::kJobColumns + " FROM jobs WHERE device_id = ?1 AND " +
                            detail::kPatientNumberExpr + " = ?2 AND " + detail::kAwaitingResultCond +
                            " AND tenant_id IN (" + detail::placeholders(3, tenant_ids.size()) +
                            ") ORDER BY created_at ASC, rowid ASC";
    auto st = impl_->db.cached(sql);  // one text per number of bindings
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(device_id, patient_number); !b) return std::unexpected(b.error());
    // Device and number hold ?1 and ?2, so the tenants start at ?3, as in the placeholders above.
    int i = 2;
    for (const auto& t : tenant_ids)
        if (auto b = st->bind(++i, t); !b) return std::unexpected(b.error());
    return read_all_jobs(*st);
}

QueueResult<std::optional<JobRow>> Queue::get_job(const Uuid& job_id) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached(kSelectJob);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, detail::uuid_text(job_id)); !b) return std::unexpected(b.error());
    return read_one_job(*st);
}

// Works without a Queue: it opens its own read-only connection and doesn't take the queue's mutex.
// A missing file, a file without tables and an unknown uuid all give an empty optional.
QueueResult<std::optional<JobRow>> job_by_uuid_readonly(const std::filesystem::path& path, const Uuid& job_id) {
    if (!detail::metadata_readable(path)) return std::optional<JobRow>{};
    auto db = Db::open_readonly(path);
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare(kSelectJob);
    // Asked only after the prepare has failed, since a file still being created has no jobs table
    // to select from. With tables present, the failure is a real error and is returned below.
    if (!st && detail::holds_no_table(*db)) return std::optional<JobRow>{};
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, detail::uuid_text(job_id)); !b) return std::unexpected(b.error());
    return read_one_job(*st);
}

// Adds one report to the outbox and returns the rowid of its row. Unlike insert_job this is a
// plain INSERT, so a violated constraint comes back as an error instead of being skipped.
QueueResult<std::int64_t> Queue::enqueue_job_status(const Uuid& job_id, std::string_view tenant_id, JobStatus status,
                                                    std::int64_t created_at) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached(
        "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(detail::uuid_text(job_id), detail::wire(status), created_at, tenant_id); !b)
        return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return impl_->db.last_insert_rowid();
}

// Lists one tenant's reports by ascending id and leaves them in the table; a row goes only through
// remove_job_status. An unreadable row fails the whole call, so the readable reports around it
// aren't returned either.
QueueResult<std::vector<PendingJobStatus>> Queue::job_status_pending(std::string_view tenant_id) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached(
        "SELECT id, job_id, status, created_at FROM job_status_queue WHERE tenant_id = ?1 ORDER BY id ASC");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, tenant_id); !b) return std::unexpected(b.error());
    std::vector<PendingJobStatus> out;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto id = st->int64(0);
        if (!id) return std::unexpected(id.error());
        auto job_text = st->text(1);
        if (!job_text) return std::unexpected(job_text.error());
        auto job_id = detail::parse_uuid(*job_text);
        if (!job_id)
            return std::unexpected(
                QueueError::corrupt("Ungültige job_id in job_status_queue: " + detail::debug_quoted(*job_text)));
        auto status_text = st->text(2);
        if (!status_text) return std::unexpected(status_text.error());
        auto status = from_wire(*status_text);
        // A status text that from_wire doesn't know is reported as corrupt, with the stored text
        // escaped and shortened in the message.
        if (!status)
            return std::unexpected(QueueError::corrupt("Unbekannter Status-Wire-Wert in job_status_queue: " +
                                                       detail::debug_quoted(*status_text)));
        auto created_at = st->int64(3);
        if (!created_at) return std::unexpected(created_at.error());
        out.push_back(PendingJobStatus{*id, *job_id, *status, *created_at});
    }
}

// Doesn't look at the number of deleted rows: an id that is already gone counts as success, so
// removing a report twice does no harm.
QueueResult<void> Queue::remove_job_status(std::int64_t id) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached("DELETE FROM job_status_queue WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, id); !b) return b;
    return st->run();
}

}  // namespace proxy_core
