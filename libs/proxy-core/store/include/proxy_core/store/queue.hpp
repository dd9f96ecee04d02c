// The durable local queue: one SQLite file holding the cloud's jobs, the devices' results and the outbox of
// job status reports, with its schema, migrations, row records, retention and read-only views.
// One `Queue` is one read-write connection behind a mutex; views open their own read-only connection per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "proxy_core/records/device.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/records/json.hpp"
#include "proxy_core/records/protocol.hpp"

namespace proxy_core {

// Error of every queue operation; `message()` is the German display text.
struct QueueError {
    enum class Kind : std::uint8_t { Sqlite, Json, NotFound, Corrupt };
    Kind kind;
    // SQLite's or the JSON layer's text, the missing row's UUID, or the description of a corrupt value.
    std::string detail;
    // SQLite's primary result code where SQLite failed (0 otherwise): a damaged file, a read-only or full disk
    // get a German cause of their own, SQLite's English stays in `detail` for the log.
    int code = 0;

    std::string message() const;

    static QueueError sqlite(std::string text) { return {Kind::Sqlite, std::move(text)}; }
    static QueueError json(std::string text) { return {Kind::Json, std::move(text)}; }
    static QueueError not_found(const Uuid& id);
    static QueueError corrupt(std::string description) { return {Kind::Corrupt, std::move(description)}; }
    bool operator==(const QueueError&) const = default;
};

template <typename T>
using QueueResult = std::expected<T, QueueError>;

// Customer-assignment state of a result, stored as text.
enum class MatchState : std::uint8_t { Pending, Assigned, Open };
std::string_view to_text(MatchState state);
std::optional<MatchState> match_state_from_text(std::string_view text);

// One row of `jobs`.
struct JobRow {
    Uuid uuid;
    std::string device_id;
    std::string payload_json;
    JobStatus status = JobStatus::received;
    std::optional<std::string> error;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> tenant_id;

    bool operator==(const JobRow&) const = default;
};

// One row of `results`; the JSON columns stay text.
struct ResultRow {
    Uuid uuid;
    std::optional<Uuid> job_uuid;
    std::string device_id;
    std::string values_json;
    std::string attachments_json;
    std::optional<std::int64_t> uploaded_at;
    std::optional<std::string> patient_match_json;
    std::optional<std::string> notes_json;
    std::optional<std::string> tenant_id;
    MatchState match_state = MatchState::Pending;
    std::optional<std::string> customer_ref;
    std::optional<std::string> customer_label;
    std::optional<std::string> customer_url;
    std::optional<std::string> patient_ref;
    std::optional<std::string> patient_svnr;
    std::int64_t created_at = 0;
    std::optional<std::string> upload_error;
    std::optional<std::string> skipped_files_json;
    // German: why the result waits (held for the user, or its last upload failed).
    std::optional<std::string> wait_reason;
    std::int64_t upload_failures = 0;      // failed uploads in a row
    std::optional<std::int64_t> retry_at;  // Unix seconds: no upload before

    bool operator==(const ResultRow&) const = default;
};

// One queued status report of the outbox.
struct PendingJobStatus {
    std::int64_t id = 0;
    Uuid job_id;
    JobStatus status = JobStatus::received;
    std::int64_t created_at = 0;

    bool operator==(const PendingJobStatus&) const = default;
};

// Outcome of the job deletions.
struct JobCleanupSummary {
    std::uint64_t deleted = 0;
    std::uint64_t archived = 0;
    std::uint64_t archive_failures = 0;
    std::optional<std::string> first_error;  // "I/O-Fehler: {}"

    bool operator==(const JobCleanupSummary&) const = default;
};

// Diagnostic counters of the whole queue.
struct QueueStats {
    std::map<std::string, std::uint64_t> jobs_by_status;
    std::map<std::string, std::uint64_t> jobs_by_binding;  // jobs without tenant under ""
    std::uint64_t results_pending_upload = 0;
    std::uint64_t job_status_queue_pending = 0;
    std::optional<std::int64_t> oldest_job_created_at;
    std::optional<std::int64_t> newest_job_created_at;

    bool operator==(const QueueStats&) const = default;
};
json::Json to_json(const QueueStats& stats);

// Whether a stored skipped-file list holds an entry that may be sent again (NULL or unreadable: false).
bool skipped_json_has_retryable(const std::optional<std::string>& text);
bool has_retryable_skipped(const ResultRow& row);

// A damaged queue file set aside: where it is kept, how many rows were carried into the new file, and how many
// stretches of it (a table or a run of rows) could not be read.
struct QueueRecovery {
    std::filesystem::path kept;
    std::uint64_t carried = 0;
    std::uint64_t unreadable = 0;
    // German, for the events and the log.
    std::string message() const;
};

// What `Queue::heal` did.
struct QueueHeal {
    bool wal_reopened = false;  // the WAL file had gone from under the connection
    bool wal_cut = false;       // the WAL file was cut short from outside: what it held past the cut is gone
    // The German text for wal_cut.
    static std::string wal_cut_message();
    std::optional<QueueRecovery> recovered;
};

// The schema version that `Queue::open` brings a file to.
inline constexpr int kQueueSchemaVersion = 7;

class Queue {
public:
    // Opens or creates the file read-write and migrates it to the current schema. Attachment paths are handed
    // out for deletion only when they lie in a result's folder of the spool: `spool_dir`, or without it the
    // folder "spool" beside the file, where the data directory keeps it.
    static QueueResult<Queue> open(const std::filesystem::path& path);
    static QueueResult<Queue> open(const std::filesystem::path& path, const std::filesystem::path& spool_dir);

    // The same after checking the file (PRAGMA quick_check). A damaged file (or a folder in its place) is set
    // aside under a free name beside it, kept for support, and every row that can still be read is carried into
    // a new file at `path`; `recovered` says so. A file that is whole is never written by the check.
    static QueueResult<Queue> open_checked(const std::filesystem::path& path, const std::filesystem::path& spool_dir,
                                           std::optional<QueueRecovery>& recovered);

    // For the connection's owner between operations: a connection that met a damaged file recovers it as
    // `open_checked` does; one whose WAL file was deleted or replaced under it (the file it holds is no longer
    // the one at its path) writes what it still holds into the main file and opens again. Cheap when nothing
    // happened; nothing inside a `transaction`.
    QueueResult<QueueHeal> heal();

    Queue(Queue&&) noexcept;
    Queue& operator=(Queue&&) noexcept;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue();

    // Runs `body` as one write transaction on this connection: the calls it makes commit together, or none of
    // them when it returns an error (or throws). Other users of the connection wait until it ends. Calls that
    // open a transaction of their own (retention, clean-up, skipped attachments) fail inside it.
    QueueResult<void> transaction(const std::function<QueueResult<void>()>& body);
    // Runs the bodies in one write transaction and one commit, each in a savepoint of its own: a body that
    // returns an error (or throws) is rolled back alone and gets its error, the others commit. When the group
    // cannot be committed, each body runs again alone as by `transaction`, so a body must only write the queue.
    // The outcomes in the order of `bodies`.
    std::vector<QueueResult<void>> transactions(std::span<const std::function<QueueResult<void>()>> bodies);

    // Jobs. insert_job: true when the job existed already and nothing was written.
    QueueResult<bool> insert_job(const Uuid& job_id, std::string_view tenant_id, std::string_view device_id,
                                 std::string_view payload_json, std::int64_t created_at);
    QueueResult<void> set_job_status(const Uuid& job_id, JobStatus status, const std::optional<std::string>& error,
                                     std::int64_t updated_at);
    QueueResult<std::vector<JobRow>> jobs_by_status(const std::vector<std::string>& tenant_ids,
                                                    const std::vector<JobStatus>& statuses);
    QueueResult<std::optional<JobRow>> get_job(const Uuid& job_id);
    // Whether the binding has a job in one of the statuses: the first one found answers, however many there are.
    QueueResult<bool> has_jobs(std::string_view tenant_id, const std::vector<JobStatus>& statuses);
    // The jobs a result of this device for this patient number may answer: the rows of `jobs_by_status` for
    // "sent_to_device" and "awaiting_result" that name the device and whose payload names the number, oldest
    // first, found through an index instead of by reading every open job.
    QueueResult<std::vector<JobRow>> jobs_awaiting_result(const std::vector<std::string>& tenant_ids,
                                                          std::string_view device_id, std::string_view patient_number);

    // Status outbox.
    QueueResult<std::int64_t> enqueue_job_status(const Uuid& job_id, std::string_view tenant_id, JobStatus status,
                                                 std::int64_t created_at);
    QueueResult<std::vector<PendingJobStatus>> job_status_pending(std::string_view tenant_id);
    QueueResult<void> remove_job_status(std::int64_t id);

    // Results. A result is pending while `uploaded_at` is NULL.
    QueueResult<void> insert_result(const Uuid& result_id, std::string_view tenant_id,
                                    const std::optional<Uuid>& job_id, std::string_view device_id,
                                    std::string_view values_json, std::string_view attachments_json,
                                    const std::optional<std::string>& patient_match_json,
                                    const std::optional<std::string>& notes_json,
                                    const std::optional<std::string>& patient_ref,
                                    const std::optional<std::string>& patient_svnr, std::int64_t created_at);
    QueueResult<std::optional<ResultRow>> get_result(const Uuid& result_id);
    QueueResult<bool> result_exists(const Uuid& result_id);
    QueueResult<bool> rebind_result(const Uuid& result_id, std::string_view tenant_id);
    // What a device kept of deleted results (such as a GDT import's archived files), removed by whoever knows the
    // devices: handed (result uuid, device id) of the results a deletion takes.
    using ResultFilesRemover = std::function<void(std::span<const std::pair<std::string, std::string>>)>;
    // The attachment paths of the deleted pending row; absent when no pending row was deleted. `remove_files`,
    // when given, gets the row after the commit, outside the lock.
    QueueResult<std::optional<std::vector<std::filesystem::path>>> discard_result(
        const Uuid& result_id, const ResultFilesRemover& remove_files = {});
    QueueResult<void> mark_result_uploaded(const Uuid& result_id, std::int64_t uploaded_at);
    QueueResult<bool> assign_result_customer(const Uuid& result_id, std::string_view customer_ref,
                                             const std::optional<std::string>& label,
                                             const std::optional<std::string>& url);
    QueueResult<void> set_result_match_state(const Uuid& result_id, MatchState state);
    QueueResult<void> set_result_upload_error(const Uuid& result_id, std::string_view error);
    // Held for the user: "open" without customer, with the German reason; only a pending result not uploaded
    // (an assignment by hand meanwhile wins).
    QueueResult<void> hold_result(const Uuid& result_id, std::string_view reason);
    // A failed upload: the count of failures in a row, no upload before `retry_at`, and why.
    QueueResult<void> set_result_retry(const Uuid& result_id, std::int64_t failures, std::int64_t retry_at,
                                       std::string_view reason);
    // Stores the list and drops the attachments refused for good; returns the dropped paths.
    QueueResult<std::vector<std::filesystem::path>> record_skipped_attachments(const Uuid& result_id,
                                                                               const std::vector<SkippedFile>& skipped);
    QueueResult<void> clear_skipped_attachments(const Uuid& result_id);
    QueueResult<std::vector<ResultRow>> results_pending_upload(std::string_view tenant_id);
    QueueResult<std::vector<ResultRow>> results_pending_upload_all();
    // Uploaded results of the binding with attachments the cloud refused for now (retryable).
    QueueResult<std::vector<ResultRow>> results_with_retryable_attachments(std::string_view tenant_id);
    // The result file a stored result came from (device, name, size, content), written in the insert's
    // transaction; a later import of the same file finds the result instead of making a second one.
    QueueResult<void> set_result_source(const Uuid& result_id, const SourceFile& source);
    QueueResult<std::optional<Uuid>> result_with_source(std::string_view device_id, const SourceFile& source);
    // Result files that no account may receive: the file as it was and the routing it met (an opaque text).
    // `dropped_source_unchanged` is true while both are the same, so that the file is not imported again.
    QueueResult<void> record_dropped_source(std::string_view device_id, const SourceFile& source,
                                            std::string_view routing, std::int64_t now);
    QueueResult<bool> dropped_source_unchanged(std::string_view device_id, const SourceFile& source,
                                               std::string_view routing);
    QueueResult<void> forget_dropped_source(std::string_view device_id, std::string_view file_name);
    // Forgets the records older than the retention; returns how many.
    QueueResult<std::uint64_t> purge_dropped_sources(std::chrono::seconds retention, std::int64_t now);

    // How many results wait for their upload: of one binding, or (no tenant) of all, rows without tenant included.
    QueueResult<std::uint64_t> pending_result_count(const std::optional<std::string>& tenant_id);

    // Keeps a copy of a finished job's lab-request file before the job is deleted (the device's own archiving,
    // handed in so that the store needs no device code): payload JSON and created_at in, whether a file was
    // kept out, an error keeps the job.
    using LabRequestArchiver =
        std::function<std::expected<bool, std::error_code>(std::string_view payload_json, std::int64_t created_at)>;

    // Retention and clean-up. Durations count whole seconds back from `now` (a negative one as 0); a row exactly
    // at the cut-off stays.
    // Archives the lab-request file, then deletes each job in uploaded or result_processed whose last change
    // is older than the grace and that has neither a pending result nor a queued report. A job whose archiving
    // fails stays (counted in the summary) and is tried again next time.
    QueueResult<JobCleanupSummary> purge_uploaded(std::chrono::seconds grace, std::int64_t now,
                                                  const LabRequestArchiver& archive);
    // The same for every closed job at once, of one binding or (no tenant) of all, rows without tenant included.
    QueueResult<JobCleanupSummary> delete_closed_jobs(const std::optional<std::string>& tenant_id,
                                                      const LabRequestArchiver& archive);
    // Blanks the payload of failed, timed-out and cancelled jobs older than the grace period.
    QueueResult<std::uint64_t> clear_failed_payloads(std::chrono::seconds grace, std::int64_t now);
    // Deletes uploaded results older than the retention with their spool folders, unless an attachment waits
    // to be sent again. `remove_files`, when given, is handed each batch of (result uuid, device id) before its
    // rows go, outside the lock, to remove what the device kept of them: a kill in between leaves rows whose
    // files are gone, which the next run deletes.
    QueueResult<std::uint64_t> purge_results(std::chrono::seconds retention, std::int64_t now,
                                             const std::filesystem::path& spool_dir,
                                             const ResultFilesRemover& remove_files = {});
    // Fails the open jobs whose binding is not among `bound_tenant_ids` and drops their queued reports.
    QueueResult<std::uint64_t> fail_jobs_without_binding(const std::vector<std::string>& bound_tenant_ids,
                                                         std::string_view error, std::int64_t now);
    // Deletes every row of the binding; returns the attachment paths of its results for the caller to remove.
    // `remove_files`, when given, gets its results after the commit, outside the lock.
    QueueResult<std::vector<std::filesystem::path>> delete_tenant_rows(std::string_view tenant_id,
                                                                       const ResultFilesRemover& remove_files = {});

private:
    struct Impl;
    explicit Queue(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Read-only views, each on its own connection; none creates, writes or migrates the file. A missing file
// answers with the empty value (only `stats_readonly` fails on it).
QueueResult<std::optional<JobRow>> job_by_uuid_readonly(const std::filesystem::path& path, const Uuid& job_id);
QueueResult<QueueStats> stats_readonly(const std::filesystem::path& path);
QueueResult<std::vector<JobRow>> recent_jobs_readonly(const std::filesystem::path& path, std::uint32_t limit);
QueueResult<std::vector<ResultRow>> recent_results_readonly(const std::filesystem::path& path, std::uint32_t limit);

// Every result's (uuid, device id), handed to `each` in batches; a missing file hands none.
QueueResult<void> result_devices_readonly(const std::filesystem::path& path, const Queue::ResultFilesRemover& each);

// Jobs still open or with a result waiting for upload. A failed read is an error here, so that a caller
// deciding something (such as whether an update may be installed now) does not take it for zero.
QueueResult<std::uint64_t> open_job_count_checked_readonly(const std::filesystem::path& path);

// Counters for the page: every failure reads as zero or as what was gathered so far.
std::uint64_t open_job_count_readonly(const std::filesystem::path& path);
std::uint64_t open_result_count_readonly(const std::filesystem::path& path);
// (jobs created at or after `since`, of them failed or timed out)
std::pair<std::uint64_t, std::uint64_t> recent_job_counts_readonly(const std::filesystem::path& path,
                                                                   std::int64_t since);
std::map<std::string, std::int64_t> last_transfer_by_tenant_readonly(const std::filesystem::path& path);
std::map<std::string, std::uint64_t> open_job_counts_by_tenant_readonly(const std::filesystem::path& path);

// The three counts of the link status on one connection, each read as its own function above reads it; the
// last transfer only of the given bindings.
struct LinkCounts {
    std::map<std::string, std::uint64_t> open_jobs_by_tenant;
    std::map<std::string, std::int64_t> last_transfer_by_tenant;
    std::uint64_t open_results = 0;
};
LinkCounts link_counts_readonly(const std::filesystem::path& path, const std::vector<std::string>& tenants);

// The overview's counts on one connection in one read transaction, each as the function of the same name reads
// it: the recent counts, the open jobs and the open jobs by binding read as zero or empty when they cannot be
// read; the results not uploaded (all, and of each given binding) fail the call. A missing file gives zeros.
struct OverviewCounts {
    std::uint64_t jobs_since = 0;
    std::uint64_t failed_since = 0;
    std::map<std::string, std::uint64_t> open_jobs_by_tenant;
    std::uint64_t open_jobs = 0;
    std::uint64_t pending_results = 0;
    std::map<std::string, std::uint64_t> pending_results_by_tenant;  // an entry for each binding asked about
};
QueueResult<OverviewCounts> overview_counts_readonly(const std::filesystem::path& path, std::int64_t since,
                                                     const std::vector<std::string>& tenants);

}  // namespace proxy_core
