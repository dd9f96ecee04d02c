// Queue files as a practice's agent has them after a while, made with raw SQL in one transaction on a file that
// Queue::open created (the benchmarks of the engine at rest and of retention start from them).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "proxy_core/store/queue.hpp"

namespace vc_bench {

enum class QueueFill {
    Empty = 0,
    // 50,000 uploaded jobs of the last 20 hours (inside the grace) and 50,000 results uploaded in the last 29 days
    // (inside the retention), each with the 1 KB device JSON.
    InsideRetention = 1,
    // A year of history that retention has never seen: 100 uploaded jobs, 100 uploaded results and 20 failed jobs
    // with their payload a day, from 400 to 35 days back (all past the grace and the retention of 30 days).
    YearOfOldRows = 2,
};

// A raw connection for filling a queue file; statements are finalized by the caller.
struct RawFill {
    sqlite3* db = nullptr;
    explicit RawFill(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open queue");
    }
    ~RawFill() { sqlite3_close(db); }
    RawFill(const RawFill&) = delete;
    RawFill& operator=(const RawFill&) = delete;
    void exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
        return st;
    }
    // Runs an insert and resets it for the next row.
    void step(sqlite3_stmt* st) {
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(st);
    }
};

inline void fill_queue(const std::filesystem::path& file, QueueFill kind) {
    if (kind == QueueFill::Empty) return;
    (void)proxy_core::Queue::open(file).value();  // the schema
    RawFill raw(file);
    auto exec = [&](const char* sql) { raw.exec(sql); };
    auto prepare = [&](const char* sql) { return raw.prepare(sql); };
    auto step = [&](sqlite3_stmt* st) { raw.step(st); };
    exec("BEGIN");
    sqlite3_stmt* job = prepare(
        "INSERT INTO jobs (uuid, device_id, payload_json, status, created_at, updated_at, tenant_id) "
        "VALUES (?1, 'ekg', ?2, ?4, ?3, ?3, 'A')");
    sqlite3_stmt* result = prepare(
        "INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, tenant_id, "
        "match_state, customer_ref, patient_ref, created_at) VALUES (?1, ?2, 'ekg', ?3, '[]', ?4, 'A', 'assigned', "
        "'cust-1', '4711', ?4)");
    const std::string payload =
        R"({"type":"exam_order","device_id":"ekg","untersuchungsart":"EKG","patient":{"nummer":"4711",)"
        R"("name":"Müller-Lüdenscheidt","vorname":"Jürgen","geburtsdatum":"01021970","geschlecht":"m"}})";
    std::string values = "[";
    for (int i = 0; i < 12; ++i)
        values += std::string(i ? "," : "") + R"({"name":"Messwert )" + std::to_string(i) +
                  R"(","wert":"12,5","einheit":"mmol/l","normbereich":"10-20","kennung":"T)" + std::to_string(i) +
                  R"("})";
    values += "]";
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const bool recent = kind == QueueFill::InsideRetention;
    const int count = recent ? 50'000 : 36'500;
    auto uuid = [](int kind_bit, int n) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012d", kind_bit, n);
        return std::string(buf);
    };
    for (int n = 0; n < count; ++n) {
        const std::int64_t job_at = recent ? now - (n % 72'000) : now - 400 * 86'400 + (n / 100) * 86'400;
        const std::int64_t result_at = recent ? now - (n % (29 * 86'400)) : job_at;
        const std::string j = uuid(1, n), r = uuid(2, n);
        sqlite3_bind_text(job, 1, j.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(job, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(job, 3, job_at);
        sqlite3_bind_text(job, 4, "uploaded", -1, SQLITE_STATIC);
        step(job);
        if (!recent && n % 5 == 0) {
            const std::string f = uuid(3, n);
            sqlite3_bind_text(job, 1, f.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(job, 4, "failed", -1, SQLITE_STATIC);
            step(job);
        }
        sqlite3_bind_text(result, 1, r.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(result, 2, j.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(result, 3, values.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(result, 4, result_at);
        step(result);
    }
    sqlite3_finalize(job);
    sqlite3_finalize(result);
    exec("COMMIT");
}

}  // namespace vc_bench
