// Thin RAII layer over the SQLite C API for the queue: connections, prepared statements with a small cache,
// typed column reads that never convert between storage classes, and a deferred transaction guard.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

#include "proxy_core/store/queue.hpp"

namespace proxy_core::detail::sql {

template <typename T>
using Res = std::expected<T, QueueError>;

inline std::unexpected<QueueError> fail(std::string text) {
    return std::unexpected(QueueError::sqlite(std::move(text)));
}
// With SQLite's primary result code, which tells a damaged file, a read-only or full disk from the rest.
inline std::unexpected<QueueError> fail(std::string text, int code) {
    QueueError e = QueueError::sqlite(std::move(text));
    e.code = code & 0xff;
    return std::unexpected(std::move(e));
}
// Whether SQLite took the file for damaged (or for no database at all).
inline bool is_damage_code(int code) { return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB; }

class Stmt {
public:
    Stmt() = default;
    // `owned`: finalized on destruction; otherwise a cached statement that is only reset.
    Stmt(sqlite3_stmt* s, bool owned, bool* damaged = nullptr) : s_(s), owned_(owned), damaged_(damaged) {}
    Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)), owned_(o.owned_), damaged_(o.damaged_) {}
    Stmt& operator=(Stmt&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::exchange(o.s_, nullptr);
            owned_ = o.owned_;
            damaged_ = o.damaged_;
        }
        return *this;
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() { release(); }

    // Parameters are 1-based as in the SQL text.
    Res<void> bind(int i, std::string_view v);
    Res<void> bind(int i, std::int64_t v);
    Res<void> bind(int i, std::nullopt_t);
    Res<void> bind(int i, const std::optional<std::string>& v) {
        return v ? bind(i, std::string_view(*v)) : bind(i, std::nullopt);
    }
    Res<void> bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Res<void> bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Res<void> bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }

    // Binds the arguments at 1, 2, ... in order.
    template <typename... A>
    Res<void> bind_all(const A&... args) {
        int i = 0;
        Res<void> r{};
        ((r = r ? bind(++i, args) : r), ...);
        return r;
    }

    // true: a row is ready; false: done.
    Res<bool> step();
    // Runs to completion, ignoring rows.
    Res<void> run();
    void reset();

    // Typed reads of the current row; a wrong storage class or invalid UTF-8 is an error.
    Res<std::string> text(int col) const;
    Res<std::optional<std::string>> opt_text(int col) const;
    Res<std::int64_t> int64(int col) const;
    Res<std::optional<std::int64_t>> opt_int64(int col) const;

    sqlite3_stmt* raw() const { return s_; }

private:
    void release();
    Res<void> check_bind(int rc, int i);
    std::string type_error(int col, int type) const;
    Res<void> check_col(int col) const;

    sqlite3_stmt* s_ = nullptr;
    bool owned_ = true;
    bool* damaged_ = nullptr;  // the connection's mark of a damaged file
};

class Db {
public:
    Db() = default;
    Db(Db&& o) noexcept
        : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)), damaged_(std::move(o.damaged_)) {}
    // Closes this connection first (a connection that is replaced by a new one on the same file).
    Db& operator=(Db&& o) noexcept {
        if (this != &o) {
            close();
            db_ = std::exchange(o.db_, nullptr);
            cache_ = std::move(o.cache_);
            damaged_ = std::move(o.damaged_);
        }
        return *this;
    }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Opens with the given SQLITE_OPEN_* flags and the 5 s busy time-out.
    static Res<Db> open(const std::filesystem::path& path, int flags);
    static Res<Db> open_readonly(const std::filesystem::path& path) {
        return open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    }

    // One or more statements without parameters.
    Res<void> exec(const char* sql);
    // A fresh statement, finalized when dropped.
    Res<Stmt> prepare(std::string_view sql);
    // A statement kept for the connection's lifetime; reset when the returned handle is dropped.
    Res<Stmt> cached(const std::string& sql);

    std::int64_t changes() const { return sqlite3_changes64(db_); }
    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
    std::string errmsg() const { return sqlite3_errmsg(db_); }
    sqlite3* raw() const { return db_; }
    // Whether a statement of this connection met SQLITE_CORRUPT or SQLITE_NOTADB since it was opened.
    bool damaged() const { return *damaged_; }
    void mark_damaged() { *damaged_ = true; }
    // Closing leaves the WAL as it is: no checkpoint into the main file (which may be damaged), no deletion.
    void keep_wal_on_close() {
        int on = 1;
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
    }

private:
    explicit Db(sqlite3* db) : db_(db) {}
    void close();
    Res<void> check(int rc);
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
    std::unique_ptr<bool> damaged_ = std::make_unique<bool>(false);  // stable for the statements' pointers
};

// BEGIN DEFERRED on creation; rolls back when dropped without commit().
class Tx {
public:
    static Res<Tx> begin(Db& db);
    // Takes the write lock at once (waiting up to the busy time-out), so that a read inside cannot go stale
    // before the first write.
    static Res<Tx> begin_immediate(Db& db);
    Res<void> commit();
    Tx(Tx&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    Tx& operator=(Tx&&) = delete;
    ~Tx();

private:
    explicit Tx(Db& db) : db_(&db) {}
    Db* db_;
};

}  // namespace proxy_core::detail::sql
