// Pieces shared by the queue's source files: the connection behind its mutex, row readers, column lists.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/store/queue.hpp"
#include "proxy_core/records/saturating.hpp"
#include "queue_sqlite.hpp"

namespace proxy_core {

namespace detail {

// The queue's WAL as its connection last saw it whole.
struct WalWatch {
    std::string file;       // its path
    std::int64_t size = 0;  // SQLite itself never shortens it while it is open
    int frames = 0;         // in it after the last commit
};

}  // namespace detail

struct Queue::Impl {
    Impl(detail::sql::Db d, std::filesystem::path spool) : db(std::move(d)), spool_dir(std::move(spool)) {}
    std::recursive_mutex mu;  // recursive: the calls inside a transaction() take it again
    detail::sql::Db db;
    std::filesystem::path spool_dir;  // the only place attachment paths may be handed out from
    std::filesystem::path path;       // the file, for heal(); empty where it was not recorded
    std::optional<std::pair<std::uint64_t, std::uint64_t>> wal_file;  // (dev, inode) of the WAL this holds
    detail::WalWatch wal;                                             // what the checkpoints by frames look at
};

namespace detail {

using sql::Res;

// Opens the file read-write as Queue::open does: WAL mode, schema, migrations, indexes.
Res<sql::Db> open_queue_db(const std::filesystem::path& path);
// Runs the migrations again from `version` on a file that has the current schema (rows carried from an older
// file get the backfills of the steps it had not taken).
Res<void> migrate_from(sql::Db& db, std::int64_t version);
// Counts the jobs of the file afresh into the table the triggers keep (after rows were carried into it).
Res<void> rebuild_job_counts(sql::Db& db);

inline constexpr const char* kJobColumns =
    "uuid, device_id, payload_json, status, error, created_at, updated_at, tenant_id";
inline constexpr const char* kResultColumns =
    "uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, patient_match_json, notes_json, "
    "tenant_id, match_state, customer_ref, customer_label, customer_url, patient_ref, patient_svnr, created_at, "
    "upload_error, skipped_files_json, wait_reason, upload_failures, retry_at";

// Closed statuses in the order every statement binds them.
inline constexpr const auto& kClosedStatuses = closed_job_statuses;

inline constexpr const char* kPendingResultCond =
    "EXISTS (SELECT 1 FROM results WHERE results.job_uuid = jobs.uuid AND results.uploaded_at IS NULL)";
inline constexpr const char* kQueuedReportCond =
    "EXISTS (SELECT 1 FROM job_status_queue WHERE job_status_queue.job_id = jobs.uuid)";

// `status NOT IN (?1, ..., ?5)` (the closed statuses as bound) as ranges between them, which the status index
// serves: the open jobs are few, a NOT IN is always a scan. unlikely() keeps the planner, which has no
// statistics, from taking each range for a quarter of the table and scanning anyway.
const std::string& open_status_cond();

// Results not uploaded, of all bindings and of one (?1); both served by the partial index of the pending results.
inline constexpr const char* kPendingResultCount = "SELECT COUNT(*) FROM results WHERE uploaded_at IS NULL";
inline constexpr const char* kPendingResultCountOf =
    "SELECT COUNT(*) FROM results WHERE uploaded_at IS NULL AND tenant_id = ?1";

// The distinct jobs with a result waiting for upload, as rows of `jobs` whose closed status is bound as ?1 to
// ?5, found from the pending results rather than by testing every job against them.
inline constexpr const char* kClosedJobsWithPendingResult =
    "(SELECT DISTINCT job_uuid FROM results WHERE uploaded_at IS NULL) AS pending "
    "CROSS JOIN jobs ON jobs.uuid = pending.job_uuid WHERE jobs.status IN (?1, ?2, ?3, ?4, ?5)";

// Failed, timed-out and cancelled jobs whose payload retention has yet to clear. A partial index holds exactly
// these rows; SQLite uses it only for a statement that repeats this text, so it is written out here once.
// The texts are the stored wire texts, fixed in every file that has the index.
inline constexpr const char* kPayloadToClearCond =
    "status IN ('failed', 'timeout', 'cancelled') AND payload_json <> '{}'";

// The jobs a device's result may answer, keyed by device and the patient number of their order. The number is
// read as SQLite reads the stored JSON (NULL where the text is no JSON): the rows it finds are the only ones
// whose payload can name that number, and the caller still reads each payload itself. A partial index holds
// exactly these rows; a statement uses it only where it repeats these texts.
inline constexpr const char* kAwaitingResultCond = "status IN ('sent_to_device', 'awaiting_result')";
inline constexpr const char* kPatientNumberExpr =
    "(CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.patient.nummer') END)";

// "?first, ?first+1, ..." with `count` placeholders.
std::string placeholders(int first, std::size_t count);

// How much of a stored text an error echoes.
inline constexpr std::size_t kShownValueBytes = 200;
// The stored text in double quotes with quotes, backslashes and control characters escaped, cut to
// kShownValueBytes: a damaged row may hold anything.
std::string debug_quoted(std::string_view text);

inline std::string uuid_text(const Uuid& id) { return id.to_string(); }
inline std::optional<Uuid> parse_uuid(std::string_view text) { return Uuid::parse(text); }
inline std::string_view wire(JobStatus s) { return to_wire(s); }

Res<JobRow> job_row_from(const sql::Stmt& row);
Res<ResultRow> result_row_from(const sql::Stmt& row);
// Whether a row failed to read because one of its texts is no UTF-8.
inline bool is_unreadable_text(const QueueError& e) {
    return e.kind == QueueError::Kind::Sqlite && e.detail.starts_with("Invalid UTF-8 sequence");
}

// Whether `path` names a file directly inside spool/<result uuid>, without "." or ".." components, and that
// folder on disk really lies in the spool (no link leading out): only such paths may be handed out for deletion.
bool in_result_folder(const std::filesystem::path& spool_dir, const std::filesystem::path& path,
                      std::string_view result_uuid);

// The paths of a stored attachments text; unreadable text gives none.
std::vector<std::string> attachment_paths(std::string_view json_text);

// Whether the file system reports metadata for `path` (the test the views make before opening).
inline bool metadata_readable(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
}

// Whether the file holds no table yet, as while another connection creates it: views answer such a file as a
// missing one.
bool holds_no_table(sql::Db& db);

// now - duration, clamped to the int64 range; a negative duration counts as 0.
std::int64_t cutoff(std::int64_t now, std::chrono::seconds duration);

// Rows one step of a retention call reads, changes or deletes.
inline constexpr std::size_t kRetentionBatch = 1000;
// The work one retention transaction does under the queue's lock before it commits and lets other calls in
// (its commit comes on top).
inline constexpr std::chrono::milliseconds kRetentionSlice{20};

// Runs `each` for `items` in order, in transactions of their own under `mu` that each end after
// kRetentionSlice of work, so that a long clean-up never holds up a result insert; `committed` gets the items
// of each transaction after its commit, outside the lock. A failed step or commit ends the run with its error.
template <class T, class Each, class Committed>
QueueResult<void> in_short_transactions(std::recursive_mutex& mu, sql::Db& db, const std::vector<T>& items, Each&& each,
                                        Committed&& committed) {
    for (std::size_t from = 0; from < items.size();) {
        std::size_t to = from;
        {
            std::lock_guard lock(mu);
            auto tx = sql::Tx::begin(db);
            if (!tx) return std::unexpected(tx.error());
            const auto until = std::chrono::steady_clock::now() + kRetentionSlice;
            while (to < items.size() && (to == from || std::chrono::steady_clock::now() < until)) {
                if (auto r = each(items[to]); !r) return std::unexpected(r.error());
                ++to;
            }
            if (auto c = tx->commit(); !c) return std::unexpected(c.error());
        }
        committed(std::span<const T>(items.data() + from, to - from));
        from = to;
    }
    return {};
}

}  // namespace detail
}  // namespace proxy_core
