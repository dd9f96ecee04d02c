// Deleting finished jobs, with their lab-request file archived first.
#include <mutex>
#include <set>
#include <variant>

#include "platform/error_text.hpp"
#include "queue_internal.hpp"

namespace proxy_core {

using detail::sql::Db;
using detail::sql::Tx;

namespace {

using Param = std::variant<std::string, std::int64_t, std::optional<std::string>>;

struct Candidate {
    std::string uuid;
    std::string payload;
    std::int64_t created_at;
};

QueueResult<void> bind_params(detail::sql::Stmt& st, const std::vector<Param>& params) {
    int i = 0;
    for (const auto& p : params) {
        auto b = std::visit([&](const auto& v) { return st.bind(++i, v); }, p);
        if (!b) return std::unexpected(b.error());
    }
    return {};
}

// The common core of the job deletions. `select_sql` selects uuid, payload_json and created_at. In steps of at
// most detail::kRetentionBatch jobs, so that neither memory nor the time the lock is held grows with a long history:
// each step reads its jobs under the lock, archives them without it and deletes the archived ones in a transaction of
// its own (detail::in_short_transactions), each only while it still meets the selection. A job whose archive failed
// stays for the next run.
QueueResult<JobCleanupSummary> archive_then_delete_jobs(std::recursive_mutex& mu, Db& db, const std::string& select_sql,
                                                        const std::vector<Param>& params,
                                                        const Queue::LabRequestArchiver& archive) {
    const auto where = select_sql.find(" WHERE ");
    if (where == std::string::npos) return std::unexpected(QueueError::sqlite("unexpected job selection"));
    const std::string cond = select_sql.substr(where + 7);
    const int next = static_cast<int>(params.size()) + 1;
    const std::string select = select_sql + " LIMIT ?" + std::to_string(next);
    const std::string remove = "DELETE FROM jobs WHERE uuid = ?" + std::to_string(next) + " AND " + cond;
    JobCleanupSummary summary;
    std::set<std::string> failed;  // archives that failed in this run: passed over by the later steps
    for (;;) {
        std::vector<Candidate> jobs;
        std::size_t seen = 0;
        const std::size_t limit = detail::kRetentionBatch + failed.size();
        {
            std::lock_guard lock(mu);
            auto st = db.prepare(select);
            if (!st) return std::unexpected(st.error());
            if (auto b = bind_params(*st, params); !b) return std::unexpected(b.error());
            if (auto b = st->bind(next, static_cast<std::int64_t>(limit)); !b) return std::unexpected(b.error());
            for (;;) {
                auto more = st->step();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                ++seen;
                auto uuid = st->text(0);
                if (!uuid) return std::unexpected(uuid.error());
                if (failed.contains(*uuid)) continue;
                auto payload = st->text(1);
                if (!payload) return std::unexpected(payload.error());
                auto created = st->int64(2);
                if (!created) return std::unexpected(created.error());
                jobs.push_back({std::move(*uuid), std::move(*payload), *created});
            }
        }
        std::vector<std::string> archived;
        archived.reserve(jobs.size());
        for (auto& job : jobs) {
            auto done = archive(job.payload, job.created_at);
            if (!done) {
                // The job stays and comes up again at the next run.
                ++summary.archive_failures;
                if (!summary.first_error)
                    summary.first_error = "I/O-Fehler: " + platform::german_error_text(done.error());
                failed.insert(std::move(job.uuid));
                continue;
            }
            if (*done) ++summary.archived;
            archived.push_back(std::move(job.uuid));
        }
        jobs.clear();
        auto del = db.prepare(remove);
        if (!del) return std::unexpected(del.error());
        auto deleted = detail::in_short_transactions(
            mu, db, archived,
            [&](const std::string& uuid) -> QueueResult<void> {
                if (auto b = bind_params(*del, params); !b) return std::unexpected(b.error());
                if (auto b = del->bind(next, uuid); !b) return std::unexpected(b.error());
                if (auto r = del->run(); !r) return std::unexpected(r.error());
                summary.deleted += static_cast<std::uint64_t>(db.changes());
                del->reset();
                return {};
            },
            [](auto) {});
        if (!deleted) return std::unexpected(deleted.error());
        // The end: no more jobs, or a step that could delete none of its own (every archive failed).
        if (seen < limit || archived.empty()) return summary;
    }
}

std::vector<Param> closed_params() {
    std::vector<Param> params;
    for (auto s : detail::kClosedStatuses) params.emplace_back(std::string(detail::wire(s)));
    return params;
}

}  // namespace

QueueResult<JobCleanupSummary> Queue::purge_uploaded(std::chrono::seconds grace, std::int64_t now,
                                                     const LabRequestArchiver& archive) {
    static const std::string sql = std::string("SELECT uuid, payload_json, created_at FROM jobs WHERE status IN (") +
                                   detail::placeholders(1, 2) + ") AND updated_at < ?3 AND NOT " +
                                   detail::kPendingResultCond + " AND NOT " + detail::kQueuedReportCond;
    return archive_then_delete_jobs(
        impl_->mu, impl_->db, sql,
        {std::string(detail::wire(JobStatus::uploaded)), std::string(detail::wire(JobStatus::result_processed)),
         detail::cutoff(now, grace)},
        archive);
}

QueueResult<JobCleanupSummary> Queue::delete_closed_jobs(const std::optional<std::string>& tenant_id,
                                                         const LabRequestArchiver& archive) {
    static const std::string all = std::string("SELECT uuid, payload_json, created_at FROM jobs WHERE status IN (") +
                                   detail::placeholders(1, detail::kClosedStatuses.size()) + ") AND NOT " +
                                   detail::kPendingResultCond + " AND NOT " + detail::kQueuedReportCond;
    // A statement of its own for one binding: "?6 IS NULL OR tenant_id = ?6" would keep the tenant index out.
    static const std::string of_tenant = all + " AND tenant_id = ?6";
    auto params = closed_params();
    if (tenant_id) params.emplace_back(*tenant_id);
    return archive_then_delete_jobs(impl_->mu, impl_->db, tenant_id ? of_tenant : all, params, archive);
}

}  // namespace proxy_core
