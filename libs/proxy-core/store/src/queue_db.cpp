// Opening the queue file: schema, migration ladder, row readers and the error texts.
#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proxy_core/store/fsutil.hpp"
#include "proxy_core/records/text.hpp"
#include "queue_internal.hpp"

namespace proxy_core {

using detail::sql::Db;
using detail::sql::Res;
using detail::sql::Stmt;

namespace {

// The causes a person can do something about, in German; SQLite's English stays in `detail`.
std::optional<std::string> sqlite_cause(int code) {
    switch (code) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return "Die Warteschlange (queue.sqlite) ist beschädigt. Beim nächsten Start wird sie geprüft, die "
                   "lesbaren Einträge werden übernommen und die beschädigte Datei wird für den Support aufbewahrt.";
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return "Die Warteschlange kann nicht beschrieben werden: Der Datenträger ist schreibgeschützt oder das "
                   "Programm darf im Datenordner nicht schreiben. Bitte Schreibzugriff herstellen und erneut "
                   "versuchen; wartende Ergebnisse bleiben erhalten.";
        case SQLITE_FULL:
            return "Die Warteschlange kann nicht beschrieben werden: Auf dem Datenträger ist kein Platz mehr. Bitte "
                   "Speicherplatz freigeben und erneut versuchen; wartende Ergebnisse bleiben erhalten.";
        case SQLITE_IOERR:
            return "Die Warteschlange konnte nicht gelesen oder geschrieben werden (Ein-/Ausgabefehler des "
                   "Datenträgers). Bitte den Datenträger prüfen und erneut versuchen; wartende Ergebnisse bleiben "
                   "erhalten.";
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_PROTOCOL:
            return "Die Warteschlange ist gerade von einem anderen Programm gesperrt (etwa einer Datensicherung, "
                   "einem Virenscanner oder einer zweiten Sitzung dieses Programms). Bitte das andere Programm "
                   "beenden und erneut versuchen; wartende Ergebnisse bleiben erhalten.";
        case SQLITE_NOMEM:
            return "Die Warteschlange konnte nicht bearbeitet werden: Der Arbeitsspeicher reicht nicht aus. Bitte "
                   "andere Programme schließen und erneut versuchen; wartende Ergebnisse bleiben erhalten.";
        case SQLITE_CANTOPEN:
            return "Die Warteschlange konnte nicht geöffnet werden. Bitte prüfen, ob der Datenordner vorhanden und "
                   "für das Programm zugänglich ist, und erneut versuchen.";
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string QueueError::message() const {
    switch (kind) {
        case Kind::Sqlite:
            if (auto cause = sqlite_cause(code)) return *cause;
            return "SQLite-Fehler: " + detail;
        case Kind::Json:
            return "JSON-Fehler: " + detail;
        case Kind::NotFound:
            return "Job nicht gefunden: " + detail;
        case Kind::Corrupt:
            return "Korrupter Datenbank-Wert: " + detail;
    }
    return detail;
}

QueueError QueueError::not_found(const Uuid& id) { return {Kind::NotFound, detail::uuid_text(id)}; }

std::string_view to_text(MatchState state) {
    switch (state) {
        case MatchState::Pending:
            return "pending";
        case MatchState::Assigned:
            return "assigned";
        case MatchState::Open:
            return "open";
    }
    return "pending";
}

std::optional<MatchState> match_state_from_text(std::string_view text) {
    if (text == "pending") return MatchState::Pending;
    if (text == "assigned") return MatchState::Assigned;
    if (text == "open") return MatchState::Open;
    return std::nullopt;
}

namespace detail {

std::string placeholders(int first, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += '?';
        out += std::to_string(first + static_cast<int>(i));
    }
    return out;
}

std::string debug_quoted(std::string_view text) { return quoted_line(text, kShownValueBytes); }

const std::string& open_status_cond() {
    static const std::string cond = [] {
        // The closed statuses in byte order (as SQLite compares texts), each with its bound parameter number.
        std::vector<std::pair<std::string_view, int>> closed;
        for (std::size_t i = 0; i < kClosedStatuses.size(); ++i)
            closed.emplace_back(wire(kClosedStatuses[i]), static_cast<int>(i) + 1);
        std::sort(closed.begin(), closed.end());
        std::string out = "(unlikely(status < ?" + std::to_string(closed.front().second) + ")";
        for (std::size_t i = 1; i < closed.size(); ++i)
            out += " OR unlikely(status > ?" + std::to_string(closed[i - 1].second) + " AND status < ?" +
                   std::to_string(closed[i].second) + ")";
        out += " OR unlikely(status > ?" + std::to_string(closed.back().second) + "))";
        return out;
    }();
    return cond;
}

bool holds_no_table(sql::Db& db) {
    auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table'");
    if (!st) return false;
    auto row = st->step();
    return row && !*row;
}

std::int64_t cutoff(std::int64_t now, std::chrono::seconds duration) {
    // A negative duration would put the cut-off after now and take rows that just finished.
    if (duration.count() < 0) return now;
    return saturating_sub<std::int64_t>(now, duration.count());
}

namespace {

Res<Uuid> read_uuid(const Stmt& row, int col, std::string_view description) {
    auto text = row.text(col);
    if (!text) return std::unexpected(text.error());
    auto id = parse_uuid(*text);
    if (!id) return std::unexpected(QueueError::corrupt(std::string(description) + debug_quoted(*text)));
    return *id;
}

}  // namespace

#define VC_TRY(var, expr)                                  \
    auto var##_r = (expr);                                 \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)

Res<JobRow> job_row_from(const Stmt& row) {
    VC_TRY(uuid, read_uuid(row, 0, "Ungültige UUID in jobs: "));
    VC_TRY(status_text, row.text(3));
    auto status = from_wire(status_text);
    if (!status)
        return std::unexpected(
            QueueError::corrupt("Unbekannter Status-Wire-Wert in jobs: " + debug_quoted(status_text)));
    VC_TRY(tenant_id, row.opt_text(7));
    VC_TRY(device_id, row.text(1));
    VC_TRY(payload_json, row.text(2));
    VC_TRY(error, row.opt_text(4));
    VC_TRY(created_at, row.int64(5));
    VC_TRY(updated_at, row.int64(6));
    return JobRow{uuid,       std::move(device_id), std::move(payload_json), *status, std::move(error),
                  created_at, updated_at,           std::move(tenant_id)};
}

Res<ResultRow> result_row_from(const Stmt& row) {
    ResultRow r;
    VC_TRY(uuid, read_uuid(row, 0, "Ungültige UUID in results: "));
    r.uuid = uuid;
    VC_TRY(job_text, row.opt_text(1));
    if (job_text) {
        auto id = parse_uuid(*job_text);
        if (!id)
            return std::unexpected(QueueError::corrupt("Ungültige job_uuid in results: " + debug_quoted(*job_text)));
        r.job_uuid = *id;
    }
    VC_TRY(state_text, row.text(9));
    auto state = match_state_from_text(state_text);
    if (!state)
        return std::unexpected(
            QueueError::corrupt("Unbekannter match_state-Wert in results: " + debug_quoted(state_text)));
    r.match_state = *state;
    VC_TRY(device_id, row.text(2));
    VC_TRY(values_json, row.text(3));
    VC_TRY(attachments_json, row.text(4));
    VC_TRY(uploaded_at, row.opt_int64(5));
    VC_TRY(patient_match_json, row.opt_text(6));
    VC_TRY(notes_json, row.opt_text(7));
    VC_TRY(tenant_id, row.opt_text(8));
    VC_TRY(customer_ref, row.opt_text(10));
    VC_TRY(customer_label, row.opt_text(11));
    VC_TRY(customer_url, row.opt_text(12));
    VC_TRY(patient_ref, row.opt_text(13));
    VC_TRY(patient_svnr, row.opt_text(14));
    VC_TRY(created_at, row.int64(15));
    VC_TRY(upload_error, row.opt_text(16));
    VC_TRY(skipped_files_json, row.opt_text(17));
    VC_TRY(wait_reason, row.opt_text(18));
    VC_TRY(upload_failures, row.int64(19));
    VC_TRY(retry_at, row.opt_int64(20));
    r.device_id = std::move(device_id);
    r.values_json = std::move(values_json);
    r.attachments_json = std::move(attachments_json);
    r.uploaded_at = uploaded_at;
    r.patient_match_json = std::move(patient_match_json);
    r.notes_json = std::move(notes_json);
    r.tenant_id = std::move(tenant_id);
    r.customer_ref = std::move(customer_ref);
    r.customer_label = std::move(customer_label);
    r.customer_url = std::move(customer_url);
    r.patient_ref = std::move(patient_ref);
    r.patient_svnr = std::move(patient_svnr);
    r.created_at = created_at;
    r.upload_error = std::move(upload_error);
    r.skipped_files_json = std::move(skipped_files_json);
    r.wait_reason = std::move(wait_reason);
    r.upload_failures = std::clamp<std::int64_t>(upload_failures, 0, std::numeric_limits<std::uint32_t>::max());
    r.retry_at = retry_at;
    return r;
}

#undef VC_TRY

bool in_result_folder(const std::filesystem::path& spool_dir, const std::filesystem::path& path,
                      std::string_view result_uuid) {
    for (const auto& part : path) {
        if (part == "." || part == "..") return false;
    }
    if (!path.has_filename() || spool_dir.empty()) return false;
    // Lexically: the stored path must name the result's own folder of this spool, not any folder of that name.
    if (path.parent_path() != (spool_dir.lexically_normal() / result_uuid).lexically_normal()) return false;
    // On disk: a result folder that is a link out of the spool would have the caller delete a file elsewhere.
    auto folder = spool_dir_containing(spool_dir, path);
    return folder && folder->filename() == result_uuid;
}

std::vector<std::string> attachment_paths(std::string_view json_text) {
    std::vector<std::string> out;
    auto doc = json::parse(json_text);
    if (!doc) return out;
    auto paths = json::Object::read_array<std::string>(*doc, "attachments");
    if (paths) out = std::move(*paths);
    return out;
}

}  // namespace detail

bool skipped_json_has_retryable(const std::optional<std::string>& text) {
    if (!text) return false;
    auto files = read_skipped_files(*text);
    if (!files) return false;
    for (const auto& f : *files)
        if (f.retryable) return true;
    return false;
}

bool has_retryable_skipped(const ResultRow& row) { return skipped_json_has_retryable(row.skipped_files_json); }

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
    uuid TEXT PRIMARY KEY NOT NULL,
    device_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    status TEXT NOT NULL,
    error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    tenant_id TEXT
);
CREATE TABLE IF NOT EXISTS results (
    uuid TEXT PRIMARY KEY NOT NULL,
    job_uuid TEXT,
    device_id TEXT NOT NULL,
    values_json TEXT NOT NULL,
    attachments_json TEXT NOT NULL,
    uploaded_at INTEGER,
    patient_match_json TEXT,
    notes_json TEXT,
    tenant_id TEXT,
    match_state TEXT NOT NULL DEFAULT 'pending',
    customer_ref TEXT,
    customer_label TEXT,
    customer_url TEXT,
    patient_ref TEXT,
    patient_svnr TEXT,
    created_at INTEGER NOT NULL DEFAULT 0,
    upload_error TEXT,
    skipped_files_json TEXT,
    source_name TEXT,
    source_size INTEGER,
    source_sha256 TEXT,
    wait_reason TEXT,
    upload_failures INTEGER NOT NULL DEFAULT 0,
    retry_at INTEGER
);
CREATE TABLE IF NOT EXISTS job_status_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    tenant_id TEXT
);
CREATE TABLE IF NOT EXISTS dropped_sources (
    device_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    routing TEXT NOT NULL,
    dropped_at INTEGER NOT NULL,
    PRIMARY KEY (device_id, file_name)
);
)sql";

// The first three serve the pending results per binding, the newest-first result list and result retention.
// The ix_ ones let every view, count and retention step seek instead of scanning at 100k rows; the overview's
// count of the last day's jobs reads only that day's entries of ix_jobs_created_status, never a row. All of them are
// extra: a file reads the same with or without any of them, in this version and in older ones, and every open
// adds those missing. ix_results_pending holds uploaded_at (always NULL there) because SQLite takes a partial
// index as covering only when it holds every column the statement names.
const std::string kIndexes = std::string(R"sql(
CREATE INDEX IF NOT EXISTS idx_results_pending_upload ON results(tenant_id) WHERE uploaded_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_results_created_at ON results(created_at);
CREATE INDEX IF NOT EXISTS idx_results_uploaded_at ON results(uploaded_at) WHERE uploaded_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS ix_jobs_status ON jobs(status, updated_at);
CREATE INDEX IF NOT EXISTS ix_jobs_tenant ON jobs(tenant_id, status, created_at);
CREATE INDEX IF NOT EXISTS ix_jobs_created_at ON jobs(created_at);
CREATE INDEX IF NOT EXISTS ix_jobs_created_status ON jobs(created_at, status);
CREATE INDEX IF NOT EXISTS ix_results_pending ON results(job_uuid, match_state, uploaded_at) WHERE uploaded_at IS NULL;
CREATE INDEX IF NOT EXISTS ix_results_uploaded_by_tenant ON results(tenant_id, uploaded_at)
    WHERE uploaded_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS ix_outbox_job ON job_status_queue(job_id);
CREATE INDEX IF NOT EXISTS ix_outbox_tenant ON job_status_queue(tenant_id);
CREATE INDEX IF NOT EXISTS ix_results_source ON results(device_id, source_sha256) WHERE source_sha256 IS NOT NULL;
CREATE INDEX IF NOT EXISTS ix_dropped_sources_at ON dropped_sources(dropped_at);
CREATE INDEX IF NOT EXISTS ix_jobs_payload_to_clear ON jobs(status, updated_at) WHERE )sql") +
                             detail::kPayloadToClearCond + ";\n" +
                             "CREATE INDEX IF NOT EXISTS ix_jobs_awaiting_result ON jobs(device_id, " +
                             detail::kPatientNumberExpr + ", created_at) WHERE " + detail::kAwaitingResultCond + ";\n";

// The number of jobs of each binding (NULL apart from '') and status, kept by triggers as rows change, so that
// the counts the page polls read a few rows rather than every open job. Statuses are kept as stored.
constexpr const char* kJobCountsTable = R"sql(
CREATE TABLE IF NOT EXISTS job_counts (
    tenant_null INTEGER NOT NULL,
    tenant_id TEXT NOT NULL,
    status NOT NULL,
    n INTEGER NOT NULL,
    PRIMARY KEY (tenant_null, tenant_id, status)
) WITHOUT ROWID;
)sql";
constexpr const char* kJobCountsFill = R"sql(
INSERT INTO job_counts (tenant_null, tenant_id, status, n)
    SELECT tenant_id IS NULL, COALESCE(tenant_id, ''), status, COUNT(*) FROM jobs
    GROUP BY tenant_id IS NULL, COALESCE(tenant_id, ''), status;
)sql";
std::string job_count_up(const std::string& row) {
    return "INSERT INTO job_counts (tenant_null, tenant_id, status, n) VALUES (" + row +
           ".tenant_id IS NULL, COALESCE(" + row + ".tenant_id, ''), " + row +
           ".status, 1) ON CONFLICT DO UPDATE SET n = n + 1;\n";
}
std::string job_count_down(const std::string& row) {
    const std::string key = " tenant_null = (" + row + ".tenant_id IS NULL) AND tenant_id = COALESCE(" + row +
                            ".tenant_id, '') AND status = " + row + ".status;\n";
    return "UPDATE job_counts SET n = n - 1 WHERE" + key + "DELETE FROM job_counts WHERE n <= 0 AND" + key;
}
const std::string kJobCountsTriggers =
    "CREATE TRIGGER IF NOT EXISTS job_counts_insert AFTER INSERT ON jobs BEGIN\n" + job_count_up("NEW") + "END;\n" +
    "CREATE TRIGGER IF NOT EXISTS job_counts_delete AFTER DELETE ON jobs BEGIN\n" + job_count_down("OLD") + "END;\n" +
    "CREATE TRIGGER IF NOT EXISTS job_counts_update AFTER UPDATE OF status, tenant_id ON jobs "
    "WHEN OLD.status IS NOT NEW.status OR OLD.tenant_id IS NOT NEW.tenant_id BEGIN\n" +
    job_count_down("OLD") + job_count_up("NEW") + "END;\n";

// The counts table with its triggers, made and filled in one transaction where the file has none yet (a new or
// an older file), so that no change of a job falls between the fill and the first trigger.
Res<void> ensure_job_counts(Db& db) {
    auto has = [&]() -> Res<bool> {
        auto st = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'job_counts'");
        if (!st) return std::unexpected(st.error());
        if (auto more = st->step(); !more) return std::unexpected(more.error());
        auto n = st->int64(0);
        if (!n) return std::unexpected(n.error());
        return *n > 0;
    };
    auto present = has();
    if (!present) return std::unexpected(present.error());
    if (!*present) {
        auto tx = detail::sql::Tx::begin_immediate(db);
        if (!tx) return std::unexpected(tx.error());
        present = has();  // another open may have made it meanwhile
        if (!present) return std::unexpected(present.error());
        if (!*present) {
            if (auto r = db.exec(kJobCountsTable); !r) return r;
            if (auto r = db.exec(kJobCountsTriggers.c_str()); !r) return r;
            if (auto r = db.exec(kJobCountsFill); !r) return r;
        }
        if (auto c = tx->commit(); !c) return c;
    }
    return db.exec(kJobCountsTriggers.c_str());
}

// An ALTER that meets a column another open (or the fresh schema) already made is fine.
Res<void> add_column(Db& db, const std::string& sql) {
    auto r = db.exec(sql.c_str());
    if (!r && r.error().detail.find("duplicate column name") != std::string::npos) return {};
    return r;
}

Res<void> set_version(Db& db, int v) { return db.exec(("PRAGMA user_version = " + std::to_string(v) + ";").c_str()); }

Res<void> run_update(Db& db, const char* sql, const auto&... args) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return b;
    return st->run();
}

Res<std::int64_t> read_version(Db& db) {
    auto st = db.prepare("PRAGMA user_version");
    if (!st) return std::unexpected(st.error());
    if (auto row = st->step(); !row) return std::unexpected(row.error());
    return st->int64(0);
}

std::int64_t unix_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Res<void> step_a(Db& db) {
    for (const char* t : {"jobs", "results", "job_status_queue"}) {
        if (auto r = add_column(db, std::string("ALTER TABLE ") + t + " ADD COLUMN tenant_id TEXT"); !r) return r;
    }
    return set_version(db, 1);
}

Res<void> step_b(Db& db) {
    for (const char* def : {"match_state TEXT NOT NULL DEFAULT 'pending'", "customer_ref TEXT", "customer_label TEXT",
                            "customer_url TEXT", "patient_ref TEXT", "patient_svnr TEXT",
                            "created_at INTEGER NOT NULL DEFAULT 0", "upload_error TEXT"}) {
        if (auto r = add_column(db, std::string("ALTER TABLE results ADD COLUMN ") + def); !r) return r;
    }
    if (auto r = run_update(db, "UPDATE results SET created_at = ?1 WHERE created_at = 0", unix_now()); !r) return r;
    return set_version(db, 2);
}

Res<void> step_c(Db& db) {
    static constexpr std::pair<const char*, const char*> kPairs[] = {
        {"empfangen", "received"},
        {"an_geraet_uebergeben", "sent_to_device"},
        {"wartet_auf_ergebnis", "awaiting_result"},
        {"ergebnis_verarbeitet", "result_processed"},
        {"hochgeladen", "uploaded"},
        {"fehlgeschlagen", "failed"},
        {"abgebrochen", "cancelled"},
    };
    for (const auto& [german, wire] : kPairs) {
        if (auto r = run_update(db, "UPDATE jobs SET status = ?1 WHERE status = ?2", wire, german); !r) return r;
        if (auto r = run_update(db, "UPDATE job_status_queue SET status = ?1 WHERE status = ?2", wire, german); !r)
            return r;
    }
    return set_version(db, 3);
}

Res<void> step_d(Db& db) {
    if (auto r = add_column(db, "ALTER TABLE results ADD COLUMN skipped_files_json TEXT"); !r) return r;
    return set_version(db, 4);
}

// Entries from before version 5 lack "retryable", which readers take as true; mark them false.
Res<void> backfill_skipped_retryable(Db& db) {
    std::vector<std::pair<std::string, std::string>> rows;
    {
        auto st = db.prepare("SELECT uuid, skipped_files_json FROM results WHERE skipped_files_json IS NOT NULL");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto uuid = st->text(0);
            if (!uuid) return std::unexpected(uuid.error());
            auto text = st->text(1);
            if (!text) return std::unexpected(text.error());
            rows.emplace_back(std::move(*uuid), std::move(*text));
        }
    }
    auto update = db.prepare("UPDATE results SET skipped_files_json = ?1 WHERE uuid = ?2");
    if (!update) return std::unexpected(update.error());
    for (auto& [uuid, text] : rows) {
        auto doc = json::parse(text);
        if (!doc || !doc->is_array()) continue;
        bool changed = false;
        for (auto& item : *doc) {
            if (item.is_object() && !item.contains("retryable")) {
                item["retryable"] = false;
                changed = true;
            }
        }
        if (!changed) continue;
        json::drop_duplicates(*doc);  // a member given twice has no one value to write back
        if (auto b = update->bind_all(json::dump(*doc), uuid); !b) return b;
        if (auto r = update->run(); !r) return r;
        update->reset();
    }
    return {};
}

Res<void> step_e(Db& db) {
    if (auto r = backfill_skipped_retryable(db); !r) return r;
    return set_version(db, 5);
}

// What identifies a result's file, stored with the result. (The table of files dropped as not receivable,
// dropped_sources, is new and comes with the schema every open makes sure of.)
Res<void> step_f(Db& db) {
    for (const char* def : {"source_name TEXT", "source_size INTEGER", "source_sha256 TEXT"}) {
        if (auto r = add_column(db, std::string("ALTER TABLE results ADD COLUMN ") + def); !r) return r;
    }
    return set_version(db, 6);
}

// Why a result waits (held for the user, or its upload failed) and when its upload is tried again.
Res<void> step_g(Db& db) {
    for (const char* def : {"wait_reason TEXT", "upload_failures INTEGER NOT NULL DEFAULT 0", "retry_at INTEGER"}) {
        if (auto r = add_column(db, std::string("ALTER TABLE results ADD COLUMN ") + def); !r) return r;
    }
    return set_version(db, 7);
}

bool migrating(std::int64_t version) { return version >= 0 && version < kQueueSchemaVersion; }

// Each step is one transaction, so a failed step leaves the previous version whole and runs again next time.
Res<void> migrate(Db& db) {
    using Step = Res<void> (*)(Db&);
    static constexpr Step kSteps[] = {step_a, step_b, step_c, step_d, step_e, step_f, step_g};
    for (;;) {
        // Read first without the write lock, which a current file never needs.
        auto version = read_version(db);
        if (!version) return std::unexpected(version.error());
        if (!migrating(*version)) return {};
        auto tx = detail::sql::Tx::begin_immediate(db);
        if (!tx) return std::unexpected(tx.error());
        // Another connection may have run the step meanwhile.
        version = read_version(db);
        if (!version) return std::unexpected(version.error());
        if (migrating(*version)) {
            if (auto r = kSteps[*version](db); !r) return r;
        }
        if (auto c = tx->commit(); !c) return c;
    }
}

Res<bool> has_tables(Db& db) {
    auto st = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
    if (!st) return std::unexpected(st.error());
    if (auto row = st->step(); !row) return std::unexpected(row.error());
    auto n = st->int64(0);
    if (!n) return std::unexpected(n.error());
    return *n > 0;
}

// A new file gets its tables, indexes and version in one transaction: a reader sees no queue or all of it,
// never some tables without the others. The ladder would change nothing on the full column set.
Res<void> create_if_new(Db& db) {
    auto tables = has_tables(db);
    if (!tables) return std::unexpected(tables.error());
    if (*tables) return {};
    auto tx = detail::sql::Tx::begin_immediate(db);
    if (!tx) return std::unexpected(tx.error());
    tables = has_tables(db);  // another open may have created it meanwhile
    if (!tables) return std::unexpected(tables.error());
    auto version = read_version(db);
    if (!version) return std::unexpected(version.error());
    if (!*tables && *version == 0) {
        if (auto r = db.exec(kSchema); !r) return r;
        if (auto r = db.exec(kIndexes.c_str()); !r) return r;
        if (auto r = db.exec(kJobCountsTable); !r) return r;
        if (auto r = db.exec(kJobCountsTriggers.c_str()); !r) return r;
        if (auto r = set_version(db, kQueueSchemaVersion); !r) return r;
    }
    return tx->commit();
}

// Makes the file, and its -wal and -shm companions where they exist, private to the user. SQLite creates a new
// file 0644 less the umask and gives the companions the file's own mode, so creating the file 0600 first keeps
// all three private; one an earlier version left wider is narrowed. Failures are left to SQLite's own open.
void make_private(const std::filesystem::path& path) {
    if (path.native().starts_with("file:")) return;  // a URI, not a path of ours
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string name = path.native() + suffix;
        const int create = *suffix ? 0 : O_CREAT;
        int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | create, 0600);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
        ::close(fd);
    }
}

}  // namespace

Queue::Queue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Queue::Queue(Queue&&) noexcept = default;
Queue& Queue::operator=(Queue&&) noexcept = default;
Queue::~Queue() = default;

QueueResult<Queue> Queue::open(const std::filesystem::path& path) { return open(path, path.parent_path() / "spool"); }

QueueResult<void> Queue::transaction(const std::function<QueueResult<void>()>& body) {
    std::lock_guard lock(impl_->mu);
    auto tx = detail::sql::Tx::begin_immediate(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    if (auto done = body(); !done) return done;  // the guard rolls back
    return tx->commit();
}

namespace {

QueueResult<void> run_body(const std::function<QueueResult<void>()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(QueueError::sqlite(e.what()));
    } catch (...) {
        return std::unexpected(QueueError::sqlite("unknown exception"));
    }
}

}  // namespace

std::vector<QueueResult<void>> Queue::transactions(std::span<const std::function<QueueResult<void>()>> bodies) {
    std::vector<QueueResult<void>> out;
    out.reserve(bodies.size());
    if (bodies.empty()) return out;
    std::lock_guard lock(impl_->mu);
    auto& db = impl_->db;
    if (bodies.size() > 1) {
        bool whole = false;
        if (auto tx = detail::sql::Tx::begin_immediate(db)) {
            whole = true;
            for (const auto& body : bodies) {
                if (!db.exec("SAVEPOINT body")) {
                    whole = false;
                    break;
                }
                auto done = run_body(body);
                // An I/O error or a full disk may have ended the whole transaction: the group is lost then.
                if (sqlite3_get_autocommit(db.raw())) {
                    whole = false;
                    break;
                }
                if (!done && !db.exec("ROLLBACK TO body")) {
                    whole = false;
                    break;
                }
                if (!db.exec("RELEASE body")) {
                    whole = false;
                    break;
                }
                out.push_back(std::move(done));
            }
            if (whole && !tx->commit()) whole = false;
        }
        if (whole) return out;
        out.clear();  // the guard rolled back: every body again, alone
    }
    for (const auto& body : bodies) out.push_back(transaction([&] { return run_body(body); }));
    return out;
}

QueueResult<Queue> Queue::open(const std::filesystem::path& path, const std::filesystem::path& spool_dir) {
    auto db = detail::open_queue_db(path);
    if (!db) return std::unexpected(db.error());
    return Queue(std::make_unique<Impl>(std::move(*db), spool_dir));
}

namespace detail {

Res<Db> open_queue_db(const std::filesystem::path& path) {
    make_private(path);
    auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::unexpected(db.error());
    // A file SQLite could only open for reading would fail at the first write, with a vaguer text.
    if (sqlite3_db_readonly(db->raw(), "main") == 1)
        return sql::fail("attempt to write a readonly database", SQLITE_READONLY);
    if (auto r = db->exec("PRAGMA journal_mode=WAL;"); !r) return std::unexpected(r.error());
    if (auto r = create_if_new(*db); !r) return std::unexpected(r.error());
    if (auto r = db->exec(kSchema); !r) return std::unexpected(r.error());
    if (auto r = migrate(*db); !r) return std::unexpected(r.error());
    if (auto r = db->exec(kIndexes.c_str()); !r) return std::unexpected(r.error());
    if (auto r = ensure_job_counts(*db); !r) return std::unexpected(r.error());
    return db;
}

Res<void> rebuild_job_counts(Db& db) {
    if (auto r = db.exec("DELETE FROM job_counts;"); !r) return r;
    return db.exec(kJobCountsFill);
}

Res<void> migrate_from(Db& db, std::int64_t version) {
    if (!migrating(version)) return {};
    if (auto r = set_version(db, static_cast<int>(version)); !r) return r;
    return migrate(db);
}

}  // namespace detail

}  // namespace proxy_core
