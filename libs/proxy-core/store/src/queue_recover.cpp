// A damaged queue file: checked at open, set aside, its readable rows carried into a new file; and a connection
// whose WAL file went from under it.
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "proxy_core/store/fsutil.hpp"
#include "queue_internal.hpp"

namespace proxy_core {

using detail::sql::Db;
using detail::sql::Res;
using detail::sql::Stmt;

namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 3> kCompanions = {"", "-wal", "-shm"};

std::string with_suffix(const fs::path& path, const char* suffix) { return path.native() + suffix; }

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

std::int64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Whether the WAL at `path` shows a cut made from outside: a header that is not a WAL's, or a gap before its end
// (the connection goes on writing its frames where its index says they end). SQLite writes the file from the
// start and in order, and never leaves a gap.
bool wal_spoiled(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool spoiled = false;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        unsigned char magic[4] = {};
        spoiled = ::pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) || magic[0] != 0x37 ||
                  magic[1] != 0x7f || magic[2] != 0x06 || (magic[3] != 0x82 && magic[3] != 0x83) || st.st_size < 32;
        if (!spoiled) {
            const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
            spoiled = hole >= 0 && hole < st.st_size;
        }
    }
    ::close(fd);
    return spoiled;
}

// SQLite's own automatic checkpoint, by frames, made here instead: only once the WAL is seen whole, since a
// checkpoint through an index that counts frames a cut took away writes the gap into the main file. Made after
// the commit that crosses the mark, as SQLite's own is, so the WAL stays bounded however seldom heal() runs; a
// spoiled WAL is left for heal() to reopen.
constexpr int kCheckpointFrames = 1000;

int checkpoint_when_whole(void* watch, sqlite3* db, const char* name, int frames) {
    auto& w = *static_cast<detail::WalWatch*>(watch);
    w.frames = frames;
    if (frames < kCheckpointFrames) return SQLITE_OK;
    if (file_size(w.file) < w.size || wal_spoiled(w.file)) return SQLITE_OK;
    // Another connection's read may hold it back; it is tried again after a later commit.
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    w.frames = 0;
    w.size = file_size(w.file);
    return SQLITE_OK;
}

// Also takes the WAL's size as it is now.
void watch_frames(Db& db, detail::WalWatch& w, const fs::path& queue_file) {
    w.file = with_suffix(queue_file, "-wal");
    w.size = file_size(w.file);
    w.frames = 0;
    sqlite3_wal_hook(db.raw(), checkpoint_when_whole, &w);
}

std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// "queue-beschaedigt-20261218-020000.sqlite" beside the file (a number after the time where that is taken),
// with its companions under the same name.
Res<fs::path> move_aside(const fs::path& path) {
    auto kept = set_aside_damaged(path, {"-wal", "-shm"});
    if (kept) {
        (void)sync_dir(path.parent_path());
        return *kept;
    }
    if (kept.error() == std::errc::file_exists)
        return detail::sql::fail("no free name to keep the damaged queue", SQLITE_CANTOPEN);
    const int err = kept.error().value();
    return detail::sql::fail("moving the damaged queue aside: " + kept.error().message(),
                             err == ENOSPC                     ? SQLITE_FULL
                             : (err == EROFS || err == EACCES) ? SQLITE_READONLY
                                                               : SQLITE_IOERR);
}

Res<std::vector<std::string>> columns_of(Db& db, const std::string& table) {
    auto st = db.prepare("PRAGMA table_info(" + quoted_name(table) + ")");
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> out;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto name = st->text(1);
        if (!name) return std::unexpected(name.error());
        out.push_back(std::move(*name));
    }
    return out;
}

// Whether reading from the first row at or after `from` works (a row or the end, no error).
bool reads_from(Stmt& probe, std::int64_t from) {
    probe.reset();
    if (!probe.bind(1, from)) return false;
    auto r = probe.step();
    probe.reset();
    return r.has_value();
}

// `from` moved on by `step`, stopping at the largest rowid.
std::int64_t advanced(std::int64_t from, std::uint64_t step) {
    const std::uint64_t room =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - static_cast<std::uint64_t>(from);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(from) + std::min(step, room));
}

// The first start after `bad` (where reading fails) from which reading works again: a seek lands in the part of
// the table's tree where the bad page lies as long as it is below the next part's first rowid, so the starts
// that fail come before those that work. Steps out in powers of two, then halves back.
std::optional<std::int64_t> next_readable(Stmt& probe, std::int64_t bad) {
    std::int64_t lo = bad;
    std::optional<std::int64_t> hi;
    for (int k = 0; k < 64 && lo < std::numeric_limits<std::int64_t>::max(); ++k) {
        const std::int64_t at = advanced(bad, std::uint64_t{1} << k);
        if (reads_from(probe, at)) {
            hi = at;
            break;
        }
        lo = at;
    }
    if (!hi) return std::nullopt;
    while (static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(lo) > 1) {
        const std::int64_t mid = advanced(lo, (static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(lo)) / 2);
        if (reads_from(probe, mid))
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

struct Carried {
    std::uint64_t rows = 0;
    std::uint64_t unreadable = 0;
};

// Copies the rows of `table` that can be read, in rowid order, reading past the stretches that cannot.
Res<Carried> carry_table(Db& old, Db& fresh, const std::string& table) {
    Carried out;
    auto wanted = columns_of(fresh, table);
    if (!wanted) return std::unexpected(wanted.error());
    auto had = columns_of(old, table);
    if (!had) {
        spdlog::warn("Warteschlange: Tabelle {} der beschädigten Datei nicht lesbar: {}", table, had.error().detail);
        out.unreadable = 1;
        return out;
    }
    std::vector<std::string> cols;
    for (const auto& c : *wanted)
        if (std::find(had->begin(), had->end(), c) != had->end()) cols.push_back(c);
    if (cols.empty()) return out;
    std::string list;
    for (const auto& c : cols) list += (list.empty() ? "" : ", ") + quoted_name(c);
    const std::string select =
        "SELECT rowid, " + list + " FROM " + quoted_name(table) + " WHERE rowid >= ?1 ORDER BY rowid";
    auto rows = old.prepare(select);
    auto probe = old.prepare(select + " LIMIT 1");
    if (!rows || !probe) {
        spdlog::warn("Warteschlange: Tabelle {} der beschädigten Datei nicht lesbar: {}", table,
                     (rows ? probe.error() : rows.error()).detail);
        out.unreadable = 1;
        return out;
    }
    auto insert = fresh.prepare("INSERT OR IGNORE INTO " + quoted_name(table) + " (" + list + ") VALUES (" +
                                detail::placeholders(1, cols.size()) + ")");
    if (!insert) return std::unexpected(insert.error());
    std::int64_t from = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        rows->reset();
        if (auto b = rows->bind(1, from); !b) return std::unexpected(b.error());
        bool failed = false;
        for (;;) {
            auto more = rows->step();
            if (!more) {
                spdlog::warn("Warteschlange: Zeilen von {} ab rowid {} nicht lesbar: {}", table, from,
                             more.error().detail);
                failed = true;
                break;
            }
            if (!*more) break;
            const std::int64_t rowid = sqlite3_column_int64(rows->raw(), 0);
            for (std::size_t i = 0; i < cols.size(); ++i) {
                const int col = static_cast<int>(i) + 1;
                if (sqlite3_bind_value(insert->raw(), col, sqlite3_column_value(rows->raw(), col)) != SQLITE_OK)
                    return detail::sql::fail(fresh.errmsg(), sqlite3_errcode(fresh.raw()));
            }
            if (auto r = insert->run(); !r) return std::unexpected(r.error());
            insert->reset();
            out.rows += static_cast<std::uint64_t>(fresh.changes());
            if (rowid == std::numeric_limits<std::int64_t>::max()) return out;
            from = rowid + 1;
        }
        if (!failed) return out;
        ++out.unreadable;
        auto next = next_readable(*probe, from);
        if (!next) return out;
        from = *next;
    }
}

Res<std::int64_t> user_version(Db& db) {
    auto st = db.prepare("PRAGMA user_version");
    if (!st) return std::unexpected(st.error());
    if (auto row = st->step(); !row) return std::unexpected(row.error());
    return st->int64(0);
}

// A new queue file at `target` (made anew) holding every row of `damaged` that can be read.
Res<Carried> carry_into(const fs::path& damaged, const fs::path& target, bool readable) {
    Carried total;
    auto fresh = detail::open_queue_db(target);
    if (!fresh) return std::unexpected(fresh.error());
    auto old = readable ? Db::open_readonly(damaged) : Res<Db>(detail::sql::fail("not a file", SQLITE_CANTOPEN));
    // Reads on where the header promises more pages than the file holds (a cut file); the connection only reads.
    if (old) (void)old->exec("PRAGMA writable_schema = ON;");
    if (!old) {
        spdlog::warn("Warteschlange: beschädigte Datei nicht zu öffnen: {}", old.error().detail);
        total.unreadable = 1;
    } else {
        auto tables = fresh->prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
        if (!tables) return std::unexpected(tables.error());
        std::vector<std::string> names;
        for (;;) {
            auto more = tables->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto name = tables->text(0);
            if (!name) return std::unexpected(name.error());
            names.push_back(std::move(*name));
        }
        auto tx = detail::sql::Tx::begin_immediate(*fresh);
        if (!tx) return std::unexpected(tx.error());
        for (const auto& name : names) {
            if (name == "job_counts") continue;  // counted afresh from the jobs carried
            auto carried = carry_table(*old, *fresh, name);
            if (!carried) return std::unexpected(carried.error());
            total.rows += carried->rows;
            total.unreadable += carried->unreadable;
        }
        // Rows from an older file get the backfills of the steps it had not taken.
        if (auto version = user_version(*old); version && *version < kQueueSchemaVersion)
            if (auto m = detail::migrate_from(*fresh, *version); !m) return std::unexpected(m.error());
        if (auto r = detail::rebuild_job_counts(*fresh); !r) return std::unexpected(r.error());
        if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    }
    // One file without companions, so that it can take the queue's name by one rename.
    if (auto r = fresh->exec("PRAGMA journal_mode=DELETE;"); !r) return std::unexpected(r.error());
    return total;
}

void remove_companions(const fs::path& path) {
    for (const char* suffix : kCompanions) ::unlink(with_suffix(path, suffix).c_str());
}

// Builds the new file beside the damaged one, sets the damaged one aside and puts the new one in its place. Until
// the last rename the damaged file keeps its name: a stop in between leaves it to be recovered again.
Res<QueueRecovery> recover_file(const fs::path& path) {
    const fs::path fresh = path.native() + ".neu";
    remove_companions(fresh);
    struct stat st {};
    const bool readable = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    auto carried = carry_into(path, fresh, readable);
    if (!carried) {
        remove_companions(fresh);
        return std::unexpected(carried.error());
    }
    auto kept = move_aside(path);
    if (!kept) {
        remove_companions(fresh);
        return std::unexpected(kept.error());
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        const int err = errno;
        return detail::sql::fail(
            "placing the recovered queue: " + std::error_code(err, std::generic_category()).message(), SQLITE_CANTOPEN);
    }
    (void)sync_dir(path.parent_path());
    QueueRecovery out{*kept, carried->rows, carried->unreadable};
    spdlog::warn("Warteschlange beschädigt: {} Zeilen übernommen, {} nicht lesbare Stellen, aufbewahrt als {}",
                 out.carried, out.unreadable, out.kept.string());
    return out;
}

Res<bool> whole(Db& db) {
    auto st = db.prepare("PRAGMA quick_check");
    if (!st) return std::unexpected(st.error());
    bool ok = false;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const unsigned char* text = sqlite3_column_text(st->raw(), 0);
        if (text && std::string_view(reinterpret_cast<const char*>(text)) == "ok")
            ok = true;
        else {
            spdlog::warn("Warteschlange: quick_check: {}", text ? reinterpret_cast<const char*>(text) : "");
            return false;
        }
    }
    return ok;
}

}  // namespace

std::string QueueHeal::wal_cut_message() {
    return "Die Datei queue.sqlite-wal der Warteschlange wurde von einem anderen Programm gekürzt (etwa einem "
           "Bereinigungsprogramm oder Virenscanner). Einträge der letzten Minuten können fehlen; bitte die "
           "Ergebnisse und Aufträge prüfen. Die Übertragung läuft weiter.";
}

std::string QueueRecovery::message() const {
    std::string text = "Die Warteschlange (queue.sqlite) war beschädigt. " + std::to_string(carried) +
                       (carried == 1 ? " Eintrag wurde" : " Einträge wurden") +
                       " in eine neue Warteschlange übernommen";
    text += unreadable ? "; Teile der alten Datei waren nicht mehr lesbar. " : ". ";
    text += "Die beschädigte Datei bleibt für den Support erhalten: \"" + kept.filename().string() +
            "\". Die Übertragung läuft weiter.";
    return text;
}

QueueResult<Queue> Queue::open_checked(const fs::path& path, const fs::path& spool_dir,
                                       std::optional<QueueRecovery>& recovered) {
    recovered.reset();
    auto keep = [&](Db db) {
        auto q = Queue(std::make_unique<Impl>(std::move(db), spool_dir));
        q.impl_->path = path;
        q.impl_->wal_file = file_id(with_suffix(path, "-wal"));
        watch_frames(q.impl_->db, q.impl_->wal, path);
        return q;
    };
    struct stat st {};
    // A recovery stopped between setting the damaged file aside and putting the new one in its place: the new one
    // is complete (it is built while the damaged file still has the name).
    if (const fs::path fresh = path.native() + ".neu";
        ::lstat(path.c_str(), &st) != 0 && errno == ENOENT && ::lstat(fresh.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (::rename(fresh.c_str(), path.c_str()) == 0) {
            (void)sync_dir(path.parent_path());
            spdlog::warn(
                "Warteschlange: die wiederhergestellte Datei einer unterbrochenen Wiederherstellung übernommen");
        }
    }
    const bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!folder) {
        auto db = detail::open_queue_db(path);
        if (db) {
            auto ok = whole(*db);
            if (ok && *ok) return keep(std::move(*db));
            if (!ok && !detail::sql::is_damage_code(ok.error().code)) return std::unexpected(ok.error());
            db->keep_wal_on_close();
        } else if (!detail::sql::is_damage_code(db.error().code)) {
            return std::unexpected(db.error());
        }
    }
    auto rec = recover_file(path);
    if (!rec) return std::unexpected(rec.error());
    auto db = detail::open_queue_db(path);
    if (!db) return std::unexpected(db.error());
    recovered = std::move(*rec);
    return keep(std::move(*db));
}

QueueResult<QueueHeal> Queue::heal() {
    std::lock_guard lock(impl_->mu);
    QueueHeal out;
    auto& im = *impl_;
    if (im.path.empty() || !sqlite3_get_autocommit(im.db.raw())) return out;
    const std::string wal = with_suffix(im.path, "-wal");
    if (im.db.damaged()) {
        // The damaged file is read by the recovery alone, its WAL left as it is.
        im.db.keep_wal_on_close();
        im.db = Db();
        auto rec = recover_file(im.path);
        auto db = detail::open_queue_db(im.path);
        if (!db) return std::unexpected(db.error());
        im.db = std::move(*db);
        im.wal_file = file_id(wal);
        watch_frames(im.db, im.wal, im.path);
        if (!rec) {
            im.db.mark_damaged();  // tried again at the next call
            return std::unexpected(rec.error());
        }
        out.recovered = std::move(*rec);
        return out;
    }
    if (!im.wal_file) return out;
    // Closed without a checkpoint and without deleting the WAL, then opened again.
    auto reopen = [&]() -> Res<void> {
        im.db.keep_wal_on_close();
        im.db = Db();
        auto db = detail::open_queue_db(im.path);
        if (!db) return std::unexpected(db.error());
        im.db = std::move(*db);
        im.wal_file = file_id(wal);
        watch_frames(im.db, im.wal, im.path);
        return {};
    };
    if (file_id(wal) == im.wal_file) {
        const std::int64_t size = file_size(wal);
        if (size < im.wal.size || wal_spoiled(wal)) {
            // Cut short from outside. Closed without a checkpoint and opened again, SQLite reads the WAL afresh
            // and keeps the commits that lie wholly before the cut; later ones go into a WAL that is whole.
            spdlog::error("Warteschlange: WAL-Datei von außen gekürzt ({} statt {} Bytes), wird neu geöffnet", size,
                          im.wal.size);
            if (auto opened = reopen(); !opened) return std::unexpected(opened.error());
            out.wal_cut = true;
            return out;
        }
        if (im.wal.frames >= kCheckpointFrames) {
            // One held back by a reader after its commit.
            (void)sqlite3_wal_checkpoint_v2(im.db.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            im.wal.frames = 0;
        }
        im.wal.size = file_size(wal);
        return out;
    }
    // What this connection committed lives in the WAL it still holds open: into the main file with it first.
    if (sqlite3_wal_checkpoint_v2(im.db.raw(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
        return detail::sql::fail(im.db.errmsg(), sqlite3_errcode(im.db.raw()));
    // Closing must not delete a WAL another connection made at the path meanwhile.
    if (auto opened = reopen(); !opened) return std::unexpected(opened.error());
    spdlog::warn("Warteschlange: WAL-Datei war entfernt oder ersetzt, in die Hauptdatei geschrieben, neu geöffnet");
    out.wal_reopened = true;
    return out;
}

}  // namespace proxy_core
