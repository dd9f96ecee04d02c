// Attachments that the cloud refused: stored with the result, the ones refused for good dropped.
#include <set>

#include "proxy_core/records/protocol.hpp"
#include "queue_internal.hpp"

namespace proxy_core {

using detail::sql::Tx;

namespace {

// The last real component of a path, as a file name ("/s/x/" → "x"); none for "/", "..", "".
std::optional<std::string> final_name(const std::filesystem::path& path) {
    std::optional<std::string> last;
    for (const auto& part : path) {
        const auto& s = part.native();
        if (s.empty() || s == ".") continue;
        last = s;
    }
    if (!last || *last == ".." || *last == "/") return std::nullopt;
    return last;
}

}  // namespace

// Rewrites one result's attachment list and skipped list in a single transaction and hands back
// the paths whose files may now be deleted; nothing is deleted on disk here. An error return
// before the commit, such as not_found for an unknown id, leaves the row as it was.
QueueResult<std::vector<std::filesystem::path>> Queue::record_skipped_attachments(
    const Uuid& result_id, const std::vector<SkippedFile>& skipped) {
    std::set<std::string> refused;
    // A retryable refusal stays out of this set, so its attachment is kept for another try, yet it
    // still appears in the stored skipped list.
    for (const auto& f : skipped)
        if (!f.retryable) refused.insert(f.file);

    std::lock_guard lock(impl_->mu);
    auto& db = impl_->db;
    const std::string uuid = detail::uuid_text(result_id);
    auto tx = Tx::begin(db);
    if (!tx) return std::unexpected(tx.error());
    std::string attachments;
    {
        auto st = db.cached("SELECT attachments_json FROM results WHERE uuid = ?1");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, uuid); !b) return std::unexpected(b.error());
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(QueueError::not_found(result_id));
        auto t = st->text(0);
        if (!t) return std::unexpected(t.error());
        attachments = std::move(*t);
    }
    json::Json kept = json::Json::array();
    std::vector<std::filesystem::path> dropped;
    // With attachments a.png and b.png, a refused for good and b retryable, kept becomes [b], a
    // goes to dropped, and the skipped list names both. A refused path outside the result's folder
    // also leaves the list but is not returned.
    for (auto& p : detail::attachment_paths(attachments)) {
        auto name = final_name(p);
        if (name && refused.contains(*name)) {
            // Handed out for deletion: only paths inside this result's own folder.
            if (detail::in_result_folder(impl_->spool_dir, p, uuid)) dropped.emplace_back(p);
        } else {
            kept.push_back(std::move(p));
        }
    }
    // Replaces the stored skipped list instead of adding to it; an empty input stores an empty
    // array.
    json::OJson list = json::OJson::array();
    for (const auto& f : skipped) list.push_back(f.to_json());
    {
        auto st = db.cached("UPDATE results SET skipped_files_json = ?1, attachments_json = ?2 WHERE uuid = ?3");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(json::dump(list), json::dump(kept), uuid); !b) return std::unexpected(b.error());
        if (auto r = st->run(); !r) return std::unexpected(r.error());
    }
    // The paths go out only once the commit has succeeded, so no file is given up for deletion
    // while its row still lists it.
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return dropped;
}

}  // namespace proxy_core
