// The result files behind stored results, and the files of results that no account could receive.
#include <limits>

#include "queue_internal.hpp"

namespace proxy_core {

namespace {

// Sizes are capped far below this; the clamp keeps a stored size from ever wrapping negative.
std::int64_t size_value(std::uint64_t size) {
    // Writes and lookups both pass through this clamp, so a size above the signed maximum is
    // stored and searched as the same number and still matches.
    return size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(size);
}

}  // namespace

// An id without a row is not an error: the update then changes nothing and the call succeeds.
QueueResult<void> Queue::set_result_source(const Uuid& result_id, const SourceFile& source) {
    std::lock_guard lock(impl_->mu);
    auto st =
        impl_->db.cached("UPDATE results SET source_name = ?1, source_size = ?2, source_sha256 = ?3 WHERE uuid = ?4");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(source.name, size_value(source.size), source.sha256, detail::uuid_text(result_id)); !b)
        return b;
    return st->run();
}

// Finds a stored result of the same device whose source has the same hash, name and size; the
// modification time plays no part. If several match, whichever row SQLite meets first is returned.
QueueResult<std::optional<Uuid>> Queue::result_with_source(std::string_view device_id, const SourceFile& source) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached(
        "SELECT uuid FROM results WHERE device_id = ?1 AND source_sha256 = ?2 AND source_name = ?3 AND "
        "source_size = ?4 LIMIT 1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(device_id, source.sha256, source.name, size_value(source.size)); !b)
        return std::unexpected(b.error());
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<Uuid>{};
    auto text = st->text(0);
    if (!text) return std::unexpected(text.error());
    // A stored text that is no UUID gives an empty optional, the same answer as no match.
    return detail::parse_uuid(*text);
}

// A row that collides with a unique key of the table is replaced, so a repeated drop refreshes the
// stored size, time, hash and routing instead of failing.
QueueResult<void> Queue::record_dropped_source(std::string_view device_id, const SourceFile& source,
                                               std::string_view routing, std::int64_t now) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached(
        "INSERT OR REPLACE INTO dropped_sources (device_id, file_name, size, mtime_ns, sha256, routing, dropped_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!st) return std::unexpected(st.error());
    if (auto b =
            st->bind_all(device_id, source.name, size_value(source.size), source.mtime_ns, source.sha256, routing, now);
        !b)
        return b;
    return st->run();
}

// True only if size, modification time, hash and routing all equal what was recorded. A file
// dropped under one routing text therefore no longer counts as unchanged once the caller passes
// another.
QueueResult<bool> Queue::dropped_source_unchanged(std::string_view device_id, const SourceFile& source,
                                                  std::string_view routing) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached(
        "SELECT COUNT(*) FROM dropped_sources WHERE device_id = ?1 AND file_name = ?2 AND size = ?3 AND "
        "mtime_ns = ?4 AND sha256 = ?5 AND routing = ?6");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(device_id, source.name, size_value(source.size), source.mtime_ns, source.sha256, routing);
        !b)
        return std::unexpected(b.error());
    // COUNT(*) without grouping yields one row even when nothing matches, so only an error needs
    // handling here and the number decides.
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    auto n = st->int64(0);
    if (!n) return std::unexpected(n.error());
    return *n > 0;
}

// Matches by device and name alone, whatever version of the file was recorded; if there is no such
// row the call still succeeds.
QueueResult<void> Queue::forget_dropped_source(std::string_view device_id, std::string_view file_name) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->db.cached("DELETE FROM dropped_sources WHERE device_id = ?1 AND file_name = ?2");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(device_id, file_name); !b) return b;
    return st->run();
}

QueueResult<std::uint64_t> Queue::purge_dropped_sources(std::chrono::seconds retention, std::int64_t now) {
    // In steps of a thousand rows, each its own commit, like the other retention calls.
    constexpr std::int64_t batch = 1000;
    std::uint64_t count = 0;
    for (;;) {
        // Taken anew for each batch, so other users of the queue can get in between two batches.
        // If a later batch fails, the earlier ones stay deleted.
        std::lock_guard lock(impl_->mu);
        auto st = impl_->db.cached(
            "DELETE FROM dropped_sources WHERE rowid IN (SELECT rowid FROM dropped_sources WHERE dropped_at < ?1 "
            "LIMIT ?2)");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(detail::cutoff(now, retention), batch); !b) return std::unexpected(b.error());
        if (auto r = st->run(); !r) return std::unexpected(r.error());
        // Read under the same lock as the delete, since another statement on this connection would
        // overwrite the number.
        const auto changed = static_cast<std::uint64_t>(impl_->db.changes());
        count += changed;
        // A short batch means nothing old is left: 2500 rows go as 1000, 1000 and 500. With
        // exactly 2000, a third pass deletes none and ends the loop.
        if (changed < static_cast<std::uint64_t>(batch)) return count;
    }
}

}  // namespace proxy_core
