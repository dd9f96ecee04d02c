// Retention and binding clean-up: the bulk operations that end jobs, results and status reports.
#include "queue_internal.hpp"

namespace proxy_core {

using detail::kRetentionBatch;
using detail::sql::Res;
using detail::sql::Stmt;
using detail::sql::Tx;

namespace {

// Removes spool/<uuid> as a tree; only for a stored id that really is a UUID, so that a damaged row can never
// name the spool itself or anything outside it. A plain file there stays; failures are ignored.
void remove_spool_folder(const std::filesystem::path& spool_dir, std::string_view stored_uuid) {
    auto id = detail::parse_uuid(stored_uuid);
    if (!id) return;
    const auto folder = spool_dir / detail::uuid_text(*id);
    std::error_code ec;
    auto st = std::filesystem::symlink_status(folder, ec);
    if (ec) return;
    if (st.type() == std::filesystem::file_type::directory) {
        std::filesystem::remove_all(folder, ec);
    } else if (st.type() == std::filesystem::file_type::symlink) {
        std::filesystem::remove(folder, ec);  // the link, never its target
    }
}

}  // namespace

QueueResult<std::uint64_t> Queue::clear_failed_payloads(std::chrono::seconds grace, std::int64_t now) {
    // Served by the partial index of exactly the payloads still to clear: a run costs what it clears, however
    // many cleared ones lie before the cut-off. In steps of kPayloadBatch rows, each one statement and its own
    // commit under the lock, so that a first run over a long history never holds the queue up.
    constexpr std::size_t kPayloadBatch = 250;
    static const std::string sql =
        std::string("UPDATE jobs SET payload_json = '{}' WHERE rowid IN (SELECT rowid FROM jobs WHERE ") +
        detail::kPayloadToClearCond + " AND updated_at < ?1 LIMIT ?2)";
    std::uint64_t count = 0;
    for (;;) {
        std::lock_guard lock(impl_->mu);
        auto st = impl_->db.cached(sql);
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(detail::cutoff(now, grace), static_cast<std::int64_t>(kPayloadBatch)); !b)
            return std::unexpected(b.error());
        if (auto r = st->run(); !r) return std::unexpected(r.error());
        const auto changed = static_cast<std::uint64_t>(impl_->db.changes());
        count += changed;
        if (changed < kPayloadBatch) return count;
    }
}

QueueResult<std::uint64_t> Queue::purge_results(std::chrono::seconds retention, std::int64_t now,
                                                const std::filesystem::path& spool_dir,
                                                const ResultFilesRemover& remove_files) {
    // In steps of kRetentionBatch rows: each read under the lock, deleted in short transactions of their own;
    // their spool folders go after the commit and outside the lock (a kill in between leaves folders without a
    // row, which the start-up's sweep of orphaned spool folders removes). Attachments the cloud refused for now
    // go with their result: their retries are long over.
    auto& db = impl_->db;
    std::uint64_t count = 0;
    for (;;) {
        std::vector<std::string> doomed;
        std::vector<std::pair<std::string, std::string>> devices;  // (uuid, device id) of each
        {
            std::lock_guard lock(impl_->mu);
            auto st = db.cached(
                "SELECT uuid, device_id FROM results WHERE uploaded_at IS NOT NULL AND uploaded_at < ?1 LIMIT ?2");
            if (!st) return std::unexpected(st.error());
            if (auto b = st->bind_all(detail::cutoff(now, retention), static_cast<std::int64_t>(kRetentionBatch)); !b)
                return std::unexpected(b.error());
            for (;;) {
                auto more = st->step();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto uuid = st->text(0);
                if (!uuid) return std::unexpected(uuid.error());
                auto device = st->text(1);
                if (!device) return std::unexpected(device.error());
                devices.emplace_back(*uuid, std::move(*device));
                doomed.push_back(std::move(*uuid));
            }
            st->reset();
        }
        if (doomed.empty()) return count;
        if (remove_files) remove_files(devices);
        auto deleted = detail::in_short_transactions(
            impl_->mu, db, doomed,
            [&](const std::string& uuid) -> QueueResult<void> {
                auto del =
                    db.cached("DELETE FROM results WHERE uuid = ?1 AND uploaded_at IS NOT NULL AND uploaded_at < ?2");
                if (!del) return std::unexpected(del.error());
                if (auto b = del->bind_all(uuid, detail::cutoff(now, retention)); !b) return std::unexpected(b.error());
                if (auto r = del->run(); !r) return std::unexpected(r.error());
                count += static_cast<std::uint64_t>(db.changes());
                return {};
            },
            [&](std::span<const std::string> gone) {
                for (const auto& uuid : gone) remove_spool_folder(spool_dir, uuid);
            });
        if (!deleted) return std::unexpected(deleted.error());
        if (doomed.size() < kRetentionBatch) return count;
    }
}

QueueResult<std::uint64_t> Queue::fail_jobs_without_binding(const std::vector<std::string>& bound_tenant_ids,
                                                            std::string_view error, std::int64_t now) {
    if (bound_tenant_ids.empty()) return std::uint64_t{0};
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->db;
    const auto closed = detail::kClosedStatuses.size();
    const std::string sql = "SELECT uuid FROM jobs WHERE " + detail::open_status_cond() +
                            " AND (tenant_id IS NULL OR tenant_id NOT IN (" +
                            detail::placeholders(static_cast<int>(closed) + 1, bound_tenant_ids.size()) + "))";
    auto tx = Tx::begin(db);
    if (!tx) return std::unexpected(tx.error());
    std::vector<std::string> jobs;
    {
        auto st = db.prepare(sql);
        if (!st) return std::unexpected(st.error());
        int i = 0;
        for (auto s : detail::kClosedStatuses)
            if (auto b = st->bind(++i, detail::wire(s)); !b) return std::unexpected(b.error());
        for (const auto& t : bound_tenant_ids)
            if (auto b = st->bind(++i, t); !b) return std::unexpected(b.error());
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto uuid = st->text(0);
            if (!uuid) return std::unexpected(uuid.error());
            jobs.push_back(std::move(*uuid));
        }
    }
    auto drop_reports = db.prepare("DELETE FROM job_status_queue WHERE job_id = ?1");
    if (!drop_reports) return std::unexpected(drop_reports.error());
    auto fail = db.prepare("UPDATE jobs SET status = ?1, error = ?2, updated_at = ?3 WHERE uuid = ?4");
    if (!fail) return std::unexpected(fail.error());
    std::uint64_t count = 0;
    for (const auto& uuid : jobs) {
        if (auto b = drop_reports->bind(1, uuid); !b) return std::unexpected(b.error());
        if (auto r = drop_reports->run(); !r) return std::unexpected(r.error());
        drop_reports->reset();
        if (auto b = fail->bind_all(detail::wire(JobStatus::failed), error, now, uuid); !b)
            return std::unexpected(b.error());
        if (auto r = fail->run(); !r) return std::unexpected(r.error());
        count += static_cast<std::uint64_t>(db.changes());
        fail->reset();
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return count;
}

QueueResult<std::vector<std::filesystem::path>> Queue::delete_tenant_rows(std::string_view tenant_id,
                                                                          const ResultFilesRemover& remove_files) {
    std::unique_lock lock(impl_->mu);
    auto& db = impl_->db;
    auto tx = Tx::begin(db);
    if (!tx) return std::unexpected(tx.error());
    std::vector<std::pair<std::string, std::string>> attachments;  // (uuid, attachments_json)
    std::vector<std::pair<std::string, std::string>> devices;      // (uuid, device id)
    {
        // Pending and uploaded results apart, each through its partial index by tenant; in row order as a
        // scan of the table gives them.
        auto st = db.prepare(
            "SELECT uuid, attachments_json, device_id FROM ("
            "SELECT rowid AS r, uuid, attachments_json, device_id FROM results "
            "WHERE tenant_id = ?1 AND uploaded_at IS NULL "
            "UNION ALL "
            "SELECT rowid, uuid, attachments_json, device_id FROM results "
            "WHERE tenant_id = ?1 AND uploaded_at IS NOT NULL"
            ") ORDER BY r");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, tenant_id); !b) return std::unexpected(b.error());
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            // A damaged row must not stop the binding's removal; it only contributes no path.
            auto uuid = st->opt_text(0);
            auto text = st->opt_text(1);
            auto device = st->opt_text(2);
            if (uuid && device && *uuid && *device) devices.emplace_back(**uuid, std::move(**device));
            if (uuid && text && *uuid && *text) attachments.emplace_back(std::move(**uuid), std::move(**text));
        }
    }
    for (const char* sql :
         {"DELETE FROM results WHERE tenant_id = ?1 AND uploaded_at IS NULL",
          "DELETE FROM results WHERE tenant_id = ?1 AND uploaded_at IS NOT NULL",
          "DELETE FROM job_status_queue WHERE tenant_id = ?1", "DELETE FROM jobs WHERE tenant_id = ?1"}) {
        auto st = db.prepare(sql);
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, tenant_id); !b) return std::unexpected(b.error());
        if (auto r = st->run(); !r) return std::unexpected(r.error());
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    lock.unlock();
    if (remove_files && !devices.empty()) remove_files(devices);
    std::vector<std::filesystem::path> paths;
    for (const auto& [uuid, text] : attachments) {
        auto id = detail::parse_uuid(uuid);
        if (!id) continue;
        const auto folder = detail::uuid_text(*id);
        for (auto& p : detail::attachment_paths(text))
            if (detail::in_result_folder(impl_->spool_dir, p, folder)) paths.emplace_back(std::move(p));
    }
    return paths;
}

}  // namespace proxy_core
