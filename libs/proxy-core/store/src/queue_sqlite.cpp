/*
 * Wraps a SQLite connection, its statements and its transactions so that failures come back as
 * values with SQLite's message and code. A caller opens a Db, takes a statement from it, binds
 * parameters counted from 1, then steps through rows or runs it to the end. Statements share a
 * damage flag with their connection, which is raised when a step, prepare or exec fails with a
 * damage code. Cached statements belong to the connection and are shared by SQL text, so two uses
 * of one text must not overlap. A transaction that is not committed is rolled back when its Tx
 * goes away.
 */
#include "queue_sqlite.hpp"

#include <string>

#include "proxy_core/records/text.hpp"

namespace proxy_core::detail::sql {
namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

}  // namespace

// An owned statement is finalized; a cached one is only reset and unbound, which ends its read and
// leaves it ready for the next caller. Clearing the pointer makes a second call harmless.
void Stmt::release() {
    if (!s_) return;
    if (owned_) {
        sqlite3_finalize(s_);
    } else {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    s_ = nullptr;
}

Res<void> Stmt::check_bind(int rc, int) {
    if (rc == SQLITE_OK) return {};
    return fail(sqlite3_errmsg(sqlite3_db_handle(s_)), rc);
}

Res<void> Stmt::bind(int i, std::string_view v) {
    // SQLite binds a null pointer as NULL, and an empty view may carry one: an empty text is still a text.
    const char* data = v.data() ? v.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the view may die before the
    // statement runs. The explicit length keeps embedded NUL bytes.
    return check_bind(sqlite3_bind_text64(s_, i, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), i);
}
Res<void> Stmt::bind(int i, std::int64_t v) { return check_bind(sqlite3_bind_int64(s_, i, v), i); }
Res<void> Stmt::bind(int i, std::nullopt_t) { return check_bind(sqlite3_bind_null(s_, i), i); }

Res<bool> Stmt::step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Copied before the reset, because the text belongs to the connection and later calls may
    // overwrite it.
    std::string msg = sqlite3_errmsg(sqlite3_db_handle(s_));
    sqlite3_reset(s_);
    if (damaged_ && is_damage_code(rc)) *damaged_ = true;
    return fail(std::move(msg), rc);
}

// Steps to the end and discards any rows. It does not reset, so a statement reused in a loop needs
// reset() before it is bound again.
Res<void> Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

// Unlike a plain SQLite reset, this also sets the parameters back to NULL, so each must be bound
// again before the next run.
void Stmt::reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
}

std::string Stmt::type_error(int col, int type) const {
    const char* name = sqlite3_column_name(s_, col);
    return std::string("Invalid column type ") + type_name(type) + " at index: " + std::to_string(col) +
           ", name: " + (name ? name : "");
}

Res<void> Stmt::check_col(int col) const {
    if (col < 0 || col >= sqlite3_column_count(s_)) return fail("Invalid column index: " + std::to_string(col));
    return {};
}

// SQL NULL becomes an empty optional, while any other non-text value is an error: the integer 5 is
// not turned into "5".
Res<std::optional<std::string>> Stmt::opt_text(int col) const {
    if (auto c = check_col(col); !c) return std::unexpected(c.error());
    // Asked before the value is fetched, since SQLite leaves the type undefined after a
    // conversion.
    int type = sqlite3_column_type(s_, col);
    if (type == SQLITE_NULL) return std::optional<std::string>{};
    if (type != SQLITE_TEXT) return fail(type_error(col, type));
    const unsigned char* p = sqlite3_column_text(s_, col);
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(s_, col));
    if (!p) return std::optional<std::string>(std::string{});
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n)))
        return fail("Invalid UTF-8 sequence at index: " + std::to_string(col));
    return std::optional<std::string>(std::string(reinterpret_cast<const char*>(p), n));
}

// For columns that must hold a value: NULL is reported as a type error.
Res<std::string> Stmt::text(int col) const {
    auto v = opt_text(col);
    if (!v) return std::unexpected(v.error());
    if (!*v) return fail(type_error(col, SQLITE_NULL));
    return std::move(**v);
}

Res<std::optional<std::int64_t>> Stmt::opt_int64(int col) const {
    if (auto c = check_col(col); !c) return std::unexpected(c.error());
    int type = sqlite3_column_type(s_, col);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
    if (type != SQLITE_INTEGER) return fail(type_error(col, type));
    return std::optional<std::int64_t>(sqlite3_column_int64(s_, col));
}

Res<std::int64_t> Stmt::int64(int col) const {
    auto v = opt_int64(col);
    if (!v) return std::unexpected(v.error());
    if (!*v) return fail(type_error(col, SQLITE_NULL));
    return **v;
}

Db::~Db() { close(); }

// Cached statements are finalized first, as they hold the connection open. If an owned one is
// still alive, sqlite3_close_v2 defers the actual closing until it is finalized.
void Db::close() {
    if (!db_) return;
    for (auto& [_, s] : cache_) sqlite3_finalize(s);
    cache_.clear();
    sqlite3_close_v2(std::exchange(db_, nullptr));
}

Res<Db> Db::open(const std::filesystem::path& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Db db(raw);  // closes on every failure path below
    if (rc != SQLITE_OK) {
        // SQLite gives no handle when it cannot allocate one; the message then comes from the code
        // alone.
        return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), rc);
    }
    // Keeps result codes in their primary form: extended code 517, for example, arrives as 5 (517
    // & 255).
    sqlite3_extended_result_codes(raw, 0);
    // A lock held by another connection is waited for up to 5000 ms before a call fails as busy.
    if (int b = sqlite3_busy_timeout(raw, 5000); b != SQLITE_OK) return fail(sqlite3_errmsg(raw), b);
    return db;
}

Res<void> Db::check(int rc) {
    if (rc == SQLITE_OK) return {};
    if (is_damage_code(rc)) *damaged_ = true;
    return fail(sqlite3_errmsg(db_), rc);
}

Res<void> Db::exec(const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    // Copied before sqlite3_free releases the buffer that SQLite allocated.
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    if (is_damage_code(rc)) *damaged_ = true;
    return fail(std::move(msg), rc);
}

Res<Stmt> Db::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (auto r = check(sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr)); !r)
        return std::unexpected(r.error());
    return Stmt(s, true, damaged_.get());
}

// The key is the exact SQL text, so texts built at run time with varying placeholders would each
// add an entry that stays until close(). A failed prepare is not stored, and the next call tries
// again.
Res<Stmt> Db::cached(const std::string& sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return Stmt(it->second, false, damaged_.get());
    sqlite3_stmt* s = nullptr;
    if (auto r = check(
            sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr));
        !r)
        return std::unexpected(r.error());
    cache_.emplace(sql, s);
    return Stmt(s, false, damaged_.get());
}

// Deferred takes no database lock until the first read or write.
Res<Tx> Tx::begin(Db& db) {
    if (auto r = db.exec("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
    return Tx(db);
}

// Takes the write lock at once, so a competing writer shows up here and not halfway through the
// work.
Res<Tx> Tx::begin_immediate(Db& db) {
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    return Tx(db);
}

Res<void> Tx::commit() {
    auto r = db_->exec("COMMIT");
    // After a failed COMMIT the pointer stays set, which leaves the rollback to the destructor.
    if (r) db_ = nullptr;
    return r;
}

Tx::~Tx() {
    // SQLite ends a transaction by itself on some errors; autocommit is then on again and a
    // ROLLBACK would fail.
    if (db_ && !sqlite3_get_autocommit(db_->raw())) db_->exec("ROLLBACK");
}

}  // namespace proxy_core::detail::sql
