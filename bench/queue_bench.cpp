// Queue throughput: a result inserted and marked uploaded through `Queue`, against the same two single-row
// commits on raw SQLite with the same pragmas (WAL, 5 s busy time-out) and prepared statements kept.
#include <cstdio>
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "proxy_core/store/queue.hpp"
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

// Distinct v4-shaped ids from a counter.
proxy_core::Uuid nth_uuid(std::uint64_t n) {
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(n >> 32),
                  static_cast<unsigned>((n >> 16) & 0xffff), 0u, 0u,
                  static_cast<unsigned long long>(n & 0xffffffffffffULL));
    return *proxy_core::Uuid::parse(buf);
}

// Arg 0: the system temp folder (a real disk, fsync on every commit); arg 1: /dev/shm, where the commit costs
// nothing and the CPU work of each layer shows.
class BenchDir {
public:
    explicit BenchDir(std::int64_t where) {
        std::string tmpl = (where == 1 ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
                           "vc-queue-bench-XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~BenchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

const std::string kValues = R"([{"name":"HB","wert":"13.5","einheit":"g/dl","referenzbereich":"12-16"}])";
const std::string kAttachments = R"(["/data/spool/00000000-0000-4000-8000-000000000000/bericht.pdf"])";
const std::string kMatch = R"({"name":"Muster","vorname":"Max","geburtsdatum":"01011970"})";

// Raw SQLite doing the same two single-row commits with the queue's pragmas and kept prepared statements.
class RawResults {
public:
    explicit RawResults(const std::filesystem::path& path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(db_, 5000);
        sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db_,
                           "INSERT OR IGNORE INTO results (uuid, job_uuid, device_id, values_json, attachments_json, "
                           "uploaded_at, patient_match_json, notes_json, tenant_id, match_state, patient_ref, "
                           "patient_svnr, created_at) VALUES (?1, NULL, ?2, ?3, ?4, NULL, ?5, NULL, ?6, 'pending', "
                           "?7, NULL, ?8)",
                           -1, &ins_, nullptr);
        sqlite3_prepare_v2(db_, "UPDATE results SET uploaded_at = ?1 WHERE uuid = ?2", -1, &upd_, nullptr);
    }
    ~RawResults() {
        sqlite3_finalize(ins_);
        sqlite3_finalize(upd_);
        sqlite3_close(db_);
    }
    bool insert_and_mark(const std::string& id) {
        sqlite3_bind_text(ins_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins_, 2, "dev1", -1, SQLITE_STATIC);
        sqlite3_bind_text(ins_, 3, kValues.data(), static_cast<int>(kValues.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins_, 4, kAttachments.data(), static_cast<int>(kAttachments.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins_, 5, kMatch.data(), static_cast<int>(kMatch.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins_, 6, "tenant-1", -1, SQLITE_STATIC);
        sqlite3_bind_text(ins_, 7, "4711", -1, SQLITE_STATIC);
        sqlite3_bind_int64(ins_, 8, 1700000000);
        bool ok = sqlite3_step(ins_) == SQLITE_DONE;
        sqlite3_reset(ins_);
        sqlite3_bind_int64(upd_, 1, 1700000100);
        sqlite3_bind_text(upd_, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        ok = sqlite3_step(upd_) == SQLITE_DONE && ok;
        sqlite3_reset(upd_);
        return ok;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* ins_ = nullptr;
    sqlite3_stmt* upd_ = nullptr;
};

// Each iteration inserts one result and marks it uploaded through the queue, then does the same on raw SQLite
// in a second file of the same schema; alternating cancels the drift of a shared machine's disk.
void BM_QueueVsRawInsertAndMarkUploaded(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    BenchDir dir(state.range(0));
    auto q = proxy_core::Queue::open(dir / "queue.sqlite");
    auto schema = proxy_core::Queue::open(dir / "raw.sqlite");
    if (!q || !schema) {
        state.SkipWithError("open failed");
        return;
    }
    RawResults raw(dir / "raw.sqlite");
    Clock::duration in_queue{}, in_raw{};
    std::uint64_t n = 0;
    for (auto _ : state) {
        auto id = nth_uuid(++n);
        const std::string text = id.to_string();
        auto t0 = Clock::now();
        auto ins = q->insert_result(id, "tenant-1", std::nullopt, "dev1", kValues, kAttachments, kMatch, std::nullopt,
                                    std::string("4711"), std::nullopt, 1700000000);
        auto up = q->mark_result_uploaded(id, 1700000100);
        auto t1 = Clock::now();
        bool raw_ok = raw.insert_and_mark(text);
        auto t2 = Clock::now();
        if (!ins || !up || !raw_ok) {
            state.SkipWithError("insert or update failed");
            return;
        }
        in_queue += t1 - t0;
        in_raw += t2 - t1;
    }
    const double iters = static_cast<double>(state.iterations());
    const double q_us = std::chrono::duration<double, std::micro>(in_queue).count() / iters;
    const double raw_us = std::chrono::duration<double, std::micro>(in_raw).count() / iters;
    state.counters["queue_us"] = q_us;
    state.counters["raw_us"] = raw_us;
    state.counters["ratio_pct"] = 100.0 * raw_us / q_us;
}

BENCHMARK(BM_QueueVsRawInsertAndMarkUploaded)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
