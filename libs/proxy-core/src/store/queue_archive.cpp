// Deleting finished jobs, with their lab-request file archived first.
#include <variant>

#include "queue_internal.hpp"

namespace proxy_core {

using detail::sql::Db;
using detail::sql::Tx;

namespace {

using Param = std::variant<std::string, std::int64_t, std::optional<std::string>>;

// The common core of the job deletions. `select_sql` selects uuid, payload_json and created_at.
QueueResult<JobCleanupSummary> archive_then_delete_jobs(Db& db, const std::string& select_sql,
                                                        const std::vector<Param>& params,
                                                        const Queue::LabRequestArchiver& archive) {
    // Selection and deletions share one transaction, and every error return leaves it uncommitted.
    // Files archived by then are outside the database and stay, so the archiver can meet the same
    // job again at a later run.
    auto tx = Tx::begin(db);
    if (!tx) return std::unexpected(tx.error());
    struct Candidate {
        std::string uuid;
        std::string payload;
        std::int64_t created_at;
    };
    // The rows are collected first and the select statement is gone at the end of the block, so no
    // read is in progress on `jobs` while rows are deleted from it.
    std::vector<Candidate> jobs;
    {
        auto st = db.prepare(select_sql);
        if (!st) return std::unexpected(st.error());
        int i = 0;
        for (const auto& p : params) {
            // Parameters are numbered from 1 in the order of the vector, so that order must match
            // the placeholders in `select_sql`. The visit picks the bind call for the type held.
            auto b = std::visit([&](const auto& v) { return st->bind(++i, v); }, p);
            if (!b) return std::unexpected(b.error());
        }
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto uuid = st->text(0);
            if (!uuid) return std::unexpected(uuid.error());
            auto payload = st->text(1);
            if (!payload) return std::unexpected(payload.error());
            auto created = st->int64(2);
            if (!created) return std::unexpected(created.error());
            jobs.push_back({std::move(*uuid), std::move(*payload), *created});
        }
    }
    auto del = db.prepare("DELETE FROM jobs WHERE uuid = ?1");
    if (!del) return std::unexpected(del.error());
    JobCleanupSummary summary;
    for (const auto& job : jobs) {
        // The archiver must succeed before its job is deleted. True and false both let the
        // deletion go ahead; only true counts as archived.
        auto archived = archive(job.payload, job.created_at);
        if (!archived) {
            // The job stays and comes up again at the next run.
            ++summary.archive_failures;
            // Failed archiving doesn't fail the call: the summary counts each case and keeps the
            // text of the first.
            if (!summary.first_error) summary.first_error = "I/O-Fehler: " + archived.error().message();
            continue;
        }
        if (*archived) ++summary.archived;
        if (auto b = del->bind(1, job.uuid); !b) return std::unexpected(b.error());
        if (auto r = del->run(); !r) return std::unexpected(r.error());
        summary.deleted += static_cast<std::uint64_t>(db.changes());
        // The same prepared statement serves all jobs and has to be reset before the next bind.
        del->reset();
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return summary;
}

// Gives the values for the first placeholders, in the order of kClosedStatuses; delete_closed_jobs
// appends the tenant after them.
std::vector<Param> closed_params() {
    std::vector<Param> params;
    for (auto s : detail::kClosedStatuses) params.emplace_back(std::string(detail::wire(s)));
    return params;
}

}  // namespace

QueueResult<JobCleanupSummary> Queue::purge_uploaded(std::chrono::seconds grace, std::int64_t now,
                                                     const LabRequestArchiver& archive) {
    // ?1 and ?2 are the two statuses and ?3 the cutoff, in the order of the list passed below. The
    // comparison is strict, so a job updated exactly at the cutoff stays.
    static const std::string sql = std::string("SELECT uuid, payload_json, created_at FROM jobs WHERE status IN (") +
                                   detail::placeholders(1, 2) + ") AND updated_at < ?3 AND NOT " +
                                   detail::kPendingResultCond + " AND NOT " + detail::kQueuedReportCond;
    // The lock is held while the archiver runs, so a slow archive keeps other users of this lock
    // waiting.
    std::lock_guard lock(impl_->mu);
    return archive_then_delete_jobs(
        impl_->db, sql,
        {std::string(detail::wire(JobStatus::uploaded)), std::string(detail::wire(JobStatus::result_processed)),
         detail::cutoff(now, grace)},
        archive);
}

QueueResult<JobCleanupSummary> Queue::delete_closed_jobs(const std::optional<std::string>& tenant_id,
                                                         const LabRequestArchiver& archive) {
    // The tenant is bound as ?6, which relies on kClosedStatuses having five entries for ?1 to ?5.
    // If that list changes, the number in `of_tenant` must change with it.
    static const std::string all = std::string("SELECT uuid, payload_json, created_at FROM jobs WHERE status IN (") +
                                   detail::placeholders(1, detail::kClosedStatuses.size()) + ") AND NOT " +
                                   detail::kPendingResultCond + " AND NOT " + detail::kQueuedReportCond;
    // A statement of its own for one binding: "?6 IS NULL OR tenant_id = ?6" would keep the tenant index out.
    static const std::string of_tenant = all + " AND tenant_id = ?6";
    auto params = closed_params();
    // The tenant is added only together with `of_tenant`; `all` has no placeholder for it. Without
    // a tenant, closed jobs of all bindings are covered.
    if (tenant_id) params.emplace_back(*tenant_id);
    std::lock_guard lock(impl_->mu);
    return archive_then_delete_jobs(impl_->db, tenant_id ? of_tenant : all, params, archive);
}

}  // namespace proxy_core
