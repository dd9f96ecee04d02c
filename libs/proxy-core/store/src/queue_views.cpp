// Read-only views and statistics, each on a short-lived read-only connection.
#include "queue_internal.hpp"

#include <limits>

#include <spdlog/spdlog.h>

namespace proxy_core {

using detail::sql::Db;
using detail::sql::Res;
using detail::sql::Stmt;

namespace {

Res<Stmt> prepare_bound_closed(Db& db, const std::string& sql) {
    auto st = db.prepare(sql);
    if (!st) return st;
    int i = 0;
    for (auto s : detail::kClosedStatuses)
        if (auto b = st->bind(++i, detail::wire(s)); !b) return std::unexpected(b.error());
    return st;
}

// An open job: its status is not closed, or it has a pending result. Counted as the two disjoint parts, each
// from its own index: the open statuses, and the closed jobs reached from the pending results.
const std::string kOpenJobCount = "SELECT (SELECT COUNT(*) FROM jobs WHERE " + detail::open_status_cond() +
                                  ") + (SELECT COUNT(*) FROM " + detail::kClosedJobsWithPendingResult + ")";
const std::string kOpenJobCountsByTenant =
    "SELECT tenant_id, COUNT(*) FROM (SELECT tenant_id FROM jobs WHERE " + detail::open_status_cond() +
    " UNION ALL SELECT jobs.tenant_id AS tenant_id FROM " + detail::kClosedJobsWithPendingResult +
    ") WHERE tenant_id IS NOT NULL GROUP BY tenant_id";

// The same from the counts the triggers keep: the open statuses' rows of job_counts, and the closed jobs with a
// pending result as before. A file no open has given the table yet is counted the old way.
const std::string kOpenJobCountKept = "SELECT (SELECT COALESCE(SUM(n), 0) FROM job_counts WHERE " +
                                      detail::open_status_cond() + ") + (SELECT COUNT(*) FROM " +
                                      detail::kClosedJobsWithPendingResult + ")";
const std::string kOpenJobCountsByTenantKept =
    "SELECT tenant_id, SUM(c) FROM (SELECT tenant_id, n AS c FROM job_counts WHERE tenant_null = 0 AND " +
    detail::open_status_cond() + " UNION ALL SELECT jobs.tenant_id AS tenant_id, 1 AS c FROM " +
    detail::kClosedJobsWithPendingResult + ") WHERE tenant_id IS NOT NULL GROUP BY tenant_id";

Res<Stmt> prepare_kept_or_walked(Db& db, const std::string& kept, const std::string& walked) {
    if (auto st = prepare_bound_closed(db, kept)) return st;
    return prepare_bound_closed(db, walked);
}

Res<std::uint64_t> single_count(Stmt& st) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    auto n = st.int64(0);
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint64_t>(*n);
}

template <typename Row, typename Read>
QueueResult<std::vector<Row>> recent(const std::filesystem::path& path, const std::string& sql, std::uint32_t limit,
                                     Read read) {
    if (!detail::metadata_readable(path)) return std::vector<Row>{};
    auto db = Db::open_readonly(path);
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare(sql);
    if (!st && detail::holds_no_table(*db)) return std::vector<Row>{};
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, static_cast<std::int64_t>(limit)); !b) return std::unexpected(b.error());
    std::vector<Row> out;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        // One row whose text is no UTF-8 does not hide the others; a damaged value still fails the view.
        auto row = read(*st);
        if (!row && detail::is_unreadable_text(row.error())) {
            spdlog::warn("Zeile nicht lesbar, übersprungen: {}", row.error().message());
            continue;
        }
        if (!row) return std::unexpected(row.error());
        out.push_back(std::move(*row));
    }
}

// Reads (tenant, number) rows into a map; unreadable rows are skipped, a failing query keeps what it had.
template <typename V>
std::map<std::string, V> read_tenant_map(Res<Stmt> st) {
    std::map<std::string, V> out;
    if (!st) return out;
    for (;;) {
        auto more = st->step();
        if (!more || !*more) return out;
        auto tenant = st->text(0);
        auto value = st->int64(1);
        if (!tenant || !value) continue;
        out.emplace(std::move(*tenant), static_cast<V>(*value));
    }
}

template <typename V>
std::map<std::string, V> tenant_map(Db& db, const std::string& sql, bool bind_closed) {
    return read_tenant_map<V>(bind_closed ? prepare_bound_closed(db, sql) : db.prepare(sql));
}

template <typename V>
std::map<std::string, V> tenant_map(const std::filesystem::path& path, const std::string& sql, bool bind_closed) {
    if (!detail::metadata_readable(path)) return {};
    auto db = Db::open_readonly(path);
    if (!db) return {};
    return tenant_map<V>(*db, sql, bind_closed);
}

std::map<std::string, std::uint64_t> open_job_counts_by_tenant(Db& db) {
    return read_tenant_map<std::uint64_t>(
        prepare_kept_or_walked(db, kOpenJobCountsByTenantKept, kOpenJobCountsByTenant));
}

const std::string kOpenResultCount = "SELECT COUNT(*) FROM results WHERE uploaded_at IS NULL AND match_state <> ?1";

std::uint64_t open_result_count(Db& db) {
    auto st = db.prepare(kOpenResultCount);
    if (!st || !st->bind(1, to_text(MatchState::Assigned))) return 0;
    return single_count(*st).value_or(0);
}

// The newest job creation or upload of one binding, from the ends of indexes rather than a walk of its rows:
// the upload from the binding's uploaded-results index, the creation as the largest of the newest job of each
// status the binding has, stepping from status to status through the binding's index.
std::optional<std::int64_t> last_transfer(Db& db, const std::string& tenant) {
    std::optional<std::int64_t> last;
    auto take = [&](Stmt& st) {
        auto more = st.step();
        if (!more || !*more) return;
        auto v = st.opt_int64(0);
        if (v && *v && (!last || **v > *last)) last = **v;
    };
    if (auto st = db.prepare("SELECT MAX(uploaded_at) FROM results WHERE tenant_id = ?1 AND uploaded_at IS NOT NULL");
        st && st->bind(1, tenant))
        take(*st);
    // The first status is found without a bound, each next one above the last; statuses are taken as stored
    // (any storage class), so that rows no writer makes count as in the grouped query.
    auto first = db.prepare("SELECT MIN(status) FROM jobs WHERE tenant_id = ?1");
    auto next = db.prepare("SELECT MIN(status) FROM jobs WHERE tenant_id = ?1 AND status > ?2");
    auto newest = db.prepare("SELECT MAX(created_at) FROM jobs WHERE tenant_id = ?1 AND status = ?2");
    if (!first || !next || !newest || !first->bind(1, tenant) || !next->bind(1, tenant) || !newest->bind(1, tenant))
        return last;
    Stmt* find = &*first;
    for (;;) {
        auto more = find->step();
        if (!more || !*more || sqlite3_column_type(find->raw(), 0) == SQLITE_NULL) break;
        sqlite3_value* status = sqlite3_value_dup(sqlite3_column_value(find->raw(), 0));
        sqlite3_reset(find->raw());  // keeps the binding's id bound
        if (!status) break;
        const bool bound = sqlite3_bind_value(next->raw(), 2, status) == SQLITE_OK &&
                           sqlite3_bind_value(newest->raw(), 2, status) == SQLITE_OK;
        sqlite3_value_free(status);
        if (!bound) break;
        take(*newest);
        sqlite3_reset(newest->raw());  // keeps the binding's id bound
        find = &*next;
    }
    return last;
}

}  // namespace

QueueResult<std::vector<JobRow>> recent_jobs_readonly(const std::filesystem::path& path, std::uint32_t limit) {
    return recent<JobRow>(
        path, std::string("SELECT ") + detail::kJobColumns + " FROM jobs ORDER BY created_at DESC, rowid DESC LIMIT ?1",
        limit, [](const Stmt& st) { return detail::job_row_from(st); });
}

QueueResult<std::vector<ResultRow>> recent_results_readonly(const std::filesystem::path& path, std::uint32_t limit) {
    return recent<ResultRow>(
        path,
        std::string("SELECT ") + detail::kResultColumns + " FROM results ORDER BY created_at DESC, rowid DESC LIMIT ?1",
        limit, [](const Stmt& st) { return detail::result_row_from(st); });
}

QueueResult<QueueStats> stats_readonly(const std::filesystem::path& path) {
    auto db = Db::open_readonly(path);
    if (!db) return std::unexpected(db.error());
    QueueStats stats;
    auto count = [&](const char* sql, std::uint64_t& into) -> Res<void> {
        auto st = db->prepare(sql);
        if (!st) return std::unexpected(st.error());
        auto n = single_count(*st);
        if (!n) return std::unexpected(n.error());
        into = *n;
        return {};
    };
    // Both maps from the kept counts (a file without them: one walk over the tenant index); NULL and '' tenants
    // meet in the map.
    {
        auto st = db->prepare("SELECT status, tenant_id, n FROM job_counts");
        if (!st)
            st = db->prepare("SELECT status, COALESCE(tenant_id, ''), COUNT(*) FROM jobs GROUP BY tenant_id, status");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto status = st->text(0);
            if (!status) return std::unexpected(status.error());
            auto tenant = st->text(1);
            if (!tenant) return std::unexpected(tenant.error());
            auto n = st->int64(2);
            if (!n) return std::unexpected(n.error());
            stats.jobs_by_status[std::move(*status)] += static_cast<std::uint64_t>(*n);
            stats.jobs_by_binding[std::move(*tenant)] += static_cast<std::uint64_t>(*n);
        }
    }
    if (auto r = count(detail::kPendingResultCount, stats.results_pending_upload); !r)
        return std::unexpected(r.error());
    if (auto r = count("SELECT COUNT(*) FROM job_status_queue", stats.job_status_queue_pending); !r)
        return std::unexpected(r.error());
    // Two subqueries: SQLite reads a lone MIN or MAX from the end of an index, both together only by a scan.
    auto st = db->prepare("SELECT (SELECT MIN(created_at) FROM jobs), (SELECT MAX(created_at) FROM jobs)");
    if (!st) return std::unexpected(st.error());
    if (auto more = st->step(); !more) return std::unexpected(more.error());
    auto oldest = st->opt_int64(0);
    if (!oldest) return std::unexpected(oldest.error());
    auto newest = st->opt_int64(1);
    if (!newest) return std::unexpected(newest.error());
    stats.oldest_job_created_at = *oldest;
    stats.newest_job_created_at = *newest;
    return stats;
}

json::Json to_json(const QueueStats& stats) {
    json::Json j = json::Json::object();
    j["jobs_by_status"] = json::Json::object();
    for (const auto& [k, v] : stats.jobs_by_status) j["jobs_by_status"][k] = v;
    j["jobs_by_binding"] = json::Json::object();
    for (const auto& [k, v] : stats.jobs_by_binding) j["jobs_by_binding"][k] = v;
    j["results_pending_upload"] = stats.results_pending_upload;
    j["job_status_queue_pending"] = stats.job_status_queue_pending;
    j["oldest_job_created_at"] =
        stats.oldest_job_created_at ? json::Json(*stats.oldest_job_created_at) : json::Json(nullptr);
    j["newest_job_created_at"] =
        stats.newest_job_created_at ? json::Json(*stats.newest_job_created_at) : json::Json(nullptr);
    return j;
}

QueueResult<std::uint64_t> open_job_count_checked_readonly(const std::filesystem::path& path) {
    // No file yet means no job was ever received: a true zero, not a failure.
    if (!detail::metadata_readable(path)) return std::uint64_t{0};
    auto db = Db::open_readonly(path);
    if (!db) return std::unexpected(db.error());
    auto st = prepare_kept_or_walked(*db, kOpenJobCountKept, kOpenJobCount);
    if (!st && detail::holds_no_table(*db)) return std::uint64_t{0};  // being created: no job yet
    if (!st) return std::unexpected(st.error());
    return single_count(*st);
}

QueueResult<void> result_devices_readonly(const std::filesystem::path& path, const Queue::ResultFilesRemover& each) {
    if (!detail::metadata_readable(path)) return {};
    auto db = Db::open_readonly(path);
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare("SELECT rowid, uuid, device_id FROM results WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
    if (!st && detail::holds_no_table(*db)) return {};
    if (!st) return std::unexpected(st.error());
    // By rowid in batches: however many results there are, a batch's texts are all that is held at once.
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        if (auto b = st->bind_all(after, static_cast<std::int64_t>(detail::kRetentionBatch)); !b)
            return std::unexpected(b.error());
        std::vector<std::pair<std::string, std::string>> batch;
        std::size_t rows = 0;
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto rowid = st->int64(0);
            if (!rowid) return std::unexpected(rowid.error());
            after = *rowid;
            ++rows;
            // A row that does not read names no files.
            auto uuid = st->opt_text(1);
            auto device = st->opt_text(2);
            if (uuid && device && *uuid && *device) batch.emplace_back(std::move(**uuid), std::move(**device));
        }
        st->reset();
        if (!batch.empty()) each(batch);
        if (rows < detail::kRetentionBatch) return {};
    }
}

std::uint64_t open_job_count_readonly(const std::filesystem::path& path) {
    return open_job_count_checked_readonly(path).value_or(0);
}

std::uint64_t open_result_count_readonly(const std::filesystem::path& path) {
    if (!detail::metadata_readable(path)) return 0;
    auto db = Db::open_readonly(path);
    if (!db) return 0;
    return open_result_count(*db);
}

namespace {

std::pair<std::uint64_t, std::uint64_t> recent_job_counts(Db& db, std::int64_t since) {
    auto st = db.prepare("SELECT COUNT(*), COALESCE(SUM(status IN (?2, ?3)), 0) FROM jobs WHERE created_at >= ?1");
    if (!st || !st->bind_all(since, detail::wire(JobStatus::failed), detail::wire(JobStatus::timeout))) return {0, 0};
    auto more = st->step();
    if (!more || !*more) return {0, 0};
    auto total = st->int64(0);
    auto failed = st->int64(1);
    if (!total || !failed) return {0, 0};
    return {static_cast<std::uint64_t>(*total), static_cast<std::uint64_t>(*failed)};
}

// Results not uploaded, of one binding or of all; a file without tables yet has none.
Res<std::uint64_t> pending_result_count(Db& db, const std::optional<std::string>& tenant) {
    auto st = tenant ? db.prepare(detail::kPendingResultCountOf) : db.prepare(detail::kPendingResultCount);
    if (!st && detail::holds_no_table(db)) return std::uint64_t{0};
    if (!st) return std::unexpected(st.error());
    if (tenant)
        if (auto b = st->bind(1, *tenant); !b) return std::unexpected(b.error());
    return single_count(*st);
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> recent_job_counts_readonly(const std::filesystem::path& path,
                                                                   std::int64_t since) {
    if (!detail::metadata_readable(path)) return {0, 0};
    auto db = Db::open_readonly(path);
    if (!db) return {0, 0};
    return recent_job_counts(*db, since);
}

std::map<std::string, std::int64_t> last_transfer_by_tenant_readonly(const std::filesystem::path& path) {
    return tenant_map<std::int64_t>(
        path,
        "SELECT tenant_id, MAX(t) FROM ("
        "SELECT tenant_id, MAX(created_at) AS t FROM jobs WHERE tenant_id IS NOT NULL GROUP BY tenant_id "
        "UNION ALL "
        "SELECT tenant_id, MAX(uploaded_at) AS t FROM results "
        "WHERE tenant_id IS NOT NULL AND uploaded_at IS NOT NULL GROUP BY tenant_id"
        ") GROUP BY tenant_id",
        false);
}

std::map<std::string, std::uint64_t> open_job_counts_by_tenant_readonly(const std::filesystem::path& path) {
    if (!detail::metadata_readable(path)) return {};
    auto db = Db::open_readonly(path);
    if (!db) return {};
    return open_job_counts_by_tenant(*db);
}

LinkCounts link_counts_readonly(const std::filesystem::path& path, const std::vector<std::string>& tenants) {
    LinkCounts out;
    if (!detail::metadata_readable(path)) return out;
    auto db = Db::open_readonly(path);
    if (!db) return out;
    // One read transaction: the three counts come from the same state of the file.
    auto tx = detail::sql::Tx::begin(*db);
    out.open_jobs_by_tenant = open_job_counts_by_tenant(*db);
    for (const auto& t : tenants)
        if (auto at = last_transfer(*db, t)) out.last_transfer_by_tenant.emplace(t, *at);
    out.open_results = open_result_count(*db);
    return out;
}

QueueResult<OverviewCounts> overview_counts_readonly(const std::filesystem::path& path, std::int64_t since,
                                                     const std::vector<std::string>& tenants) {
    OverviewCounts out;
    for (const auto& t : tenants) out.pending_results_by_tenant.emplace(t, 0);
    if (!detail::metadata_readable(path)) return out;
    auto db = Db::open_readonly(path);
    if (!db) return std::unexpected(db.error());
    // One read transaction: the counts come from the same state of the file.
    auto tx = detail::sql::Tx::begin(*db);
    std::tie(out.jobs_since, out.failed_since) = recent_job_counts(*db, since);
    out.open_jobs_by_tenant = open_job_counts_by_tenant(*db);
    for (auto& [tenant, n] : out.pending_results_by_tenant) {
        auto count = pending_result_count(*db, tenant);
        if (!count) return std::unexpected(count.error());
        n = *count;
    }
    auto pending = pending_result_count(*db, std::nullopt);
    if (!pending) return std::unexpected(pending.error());
    out.pending_results = *pending;
    if (auto st = prepare_kept_or_walked(*db, kOpenJobCountKept, kOpenJobCount))
        out.open_jobs = single_count(*st).value_or(0);
    return out;
}

}  // namespace proxy_core
