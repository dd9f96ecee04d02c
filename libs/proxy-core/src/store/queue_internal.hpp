// Pieces shared by the queue's source files: the connection behind its mutex, row readers, column lists.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_core/queue.hpp"
#include "proxy_core/saturating.hpp"
#include "queue_sqlite.hpp"

namespace proxy_core {

struct Queue::Impl {
    explicit Impl(detail::sql::Db d) : db(std::move(d)) {}
    std::mutex mu;
    detail::sql::Db db;
};

namespace detail {

using sql::Res;

inline constexpr const char* kJobColumns =
    "uuid, device_id, payload_json, status, error, created_at, updated_at, tenant_id";
inline constexpr const char* kResultColumns =
    "uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, patient_match_json, notes_json, "
    "tenant_id, match_state, customer_ref, customer_label, customer_url, patient_ref, patient_svnr, created_at, "
    "upload_error, skipped_files_json";

// Closed statuses in the order every statement binds them.
inline constexpr const auto& kClosedStatuses = closed_job_statuses;

inline constexpr const char* kPendingResultCond =
    "EXISTS (SELECT 1 FROM results WHERE results.job_uuid = jobs.uuid AND results.uploaded_at IS NULL)";
inline constexpr const char* kQueuedReportCond =
    "EXISTS (SELECT 1 FROM job_status_queue WHERE job_status_queue.job_id = jobs.uuid)";

// "?first, ?first+1, ..." with `count` placeholders.
std::string placeholders(int first, std::size_t count);

// The stored text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

inline std::string uuid_text(const Uuid& id) { return id.to_string(); }
inline std::optional<Uuid> parse_uuid(std::string_view text) { return Uuid::parse(text); }
inline std::string_view wire(JobStatus s) { return to_wire(s); }

Res<JobRow> job_row_from(const sql::Stmt& row);
Res<ResultRow> result_row_from(const sql::Stmt& row);

// Whether `path` names a file directly inside a folder named by the result's UUID, without "." or ".."
// components: only such paths may be handed out for deletion.
bool in_result_folder(const std::filesystem::path& path, std::string_view result_uuid);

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

// now - duration, clamped to the int64 range.
std::int64_t cutoff(std::int64_t now, std::chrono::seconds duration);

}  // namespace detail
}  // namespace proxy_core
