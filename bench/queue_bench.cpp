// Queue throughput: a result inserted and marked uploaded through `Queue`, against the same two single-row
// commits on raw SQLite with the same pragmas (WAL, 5 s busy time-out) and prepared statements kept.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "proxy_core/queue.hpp"
#include "support/temp_dir.hpp"

namespace {

// Distinct v4-shaped ids from a counter.
proxy_core::Uuid nth_uuid(std::uint64_t n) {
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(n >> 32),
                  static_cast<unsigned>((n >> 16) & 0xffff), 0u, 0u,
                  static_cast<unsigned long long>(n & 0xffffffffffffULL));
    return *proxy_core::Uuid::parse(buf);
}

const std::string kValues = R"([{"name":"HB","wert":"13.5","einheit":"g/dl","referenzbereich":"12-16"}])";
const std::string kAttachments = R"(["/data/spool/00000000-0000-4000-8000-000000000000/bericht.pdf"])";
const std::string kMatch = R"({"name":"Muster","vorname":"Max","geburtsdatum":"01011970"})";

void BM_QueueInsertAndMarkUploaded(benchmark::State& state) {
    vc_test::TempDir dir;
    auto q = proxy_core::Queue::open(dir / "queue.sqlite");
    if (!q) {
        state.SkipWithError(q.error().message().c_str());
        return;
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
        auto id = nth_uuid(++n);
        auto ins = q->insert_result(id, "tenant-1", std::nullopt, "dev1", kValues, kAttachments, kMatch,
                                    std::nullopt, std::string("4711"), std::nullopt, 1700000000);
        auto up = q->mark_result_uploaded(id, 1700000100);
        if (!ins || !up) {
            state.SkipWithError("queue operation failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawSqliteInsertAndUpdate(benchmark::State& state) {
    vc_test::TempDir dir;
    const auto path = dir / "raw.sqlite";
    {
        auto q = proxy_core::Queue::open(path);  // same schema and indexes
        if (!q) {
            state.SkipWithError(q.error().message().c_str());
            return;
        }
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* upd = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR IGNORE INTO results (uuid, job_uuid, device_id, values_json, attachments_json, "
                       "uploaded_at, patient_match_json, notes_json, tenant_id, match_state, patient_ref, "
                       "patient_svnr, created_at) VALUES (?1, NULL, ?2, ?3, ?4, NULL, ?5, NULL, ?6, 'pending', ?7, "
                       "NULL, ?8)",
                       -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "UPDATE results SET uploaded_at = ?1 WHERE uuid = ?2", -1, &upd, nullptr);
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string id = nth_uuid(++n).to_string();
        sqlite3_bind_text(ins, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 2, "dev1", -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 3, kValues.data(), static_cast<int>(kValues.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 4, kAttachments.data(), static_cast<int>(kAttachments.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 5, kMatch.data(), static_cast<int>(kMatch.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 6, "tenant-1", -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 7, "4711", -1, SQLITE_STATIC);
        sqlite3_bind_int64(ins, 8, 1700000000);
        bool ok = sqlite3_step(ins) == SQLITE_DONE;
        sqlite3_reset(ins);
        sqlite3_bind_int64(upd, 1, 1700000100);
        sqlite3_bind_text(upd, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        ok = sqlite3_step(upd) == SQLITE_DONE && ok;
        sqlite3_reset(upd);
        if (!ok) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(upd);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_QueueInsertAndMarkUploaded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSqliteInsertAndUpdate)->Unit(benchmark::kMicrosecond);

// Prints the console report, then the queue's throughput as a share of raw SQLite's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) per_item_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto q = per_item_.find("BM_QueueInsertAndMarkUploaded");
        auto raw = per_item_.find("BM_RawSqliteInsertAndUpdate");
        if (q != per_item_.end() && raw != per_item_.end() && q->second > 0)
            std::printf("queue throughput / raw SQLite throughput: %.1f %%\n", 100.0 * raw->second / q->second);
    }

private:
    std::map<std::string, double> per_item_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
