// Query cost of the queue at scale: every view, statistic and retention call on files of 1k, 10k and 100k jobs
// (and as many results) with 10 or 1,000 results waiting for upload, and the result insert with the JSON of
// parsed device files of 1, 10 and 50 KB against raw SQLite on a file of the same size.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/store/queue.hpp"
#include "support/gdt_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace proxy_core;

namespace {

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kNow = 1'760'000'000;
constexpr std::int64_t kSpan = 100 * kDay;  // the fixture's jobs and results cover the last 100 days
constexpr std::chrono::seconds kGrace{7 * kDay};
constexpr std::chrono::seconds kRetention{120 * kDay};
constexpr int kPinned = 20;  // old rows that every retention run finds and has to keep

const char* const kTenants[] = {"7e000000-0000-4000-8000-000000000001", "7e000000-0000-4000-8000-000000000002",
                                "7e000000-0000-4000-8000-000000000003", "7e000000-0000-4000-8000-000000000004"};
// A binding that is gone: target of the clean-ups, never part of the fixture itself.
constexpr const char* kGone = "7e000000-0000-4000-8000-0000000000ff";

const std::string kPayload =
    R"({"kind":"exam","untersuchungsart":"EKG","patient":{"nummer":"4711","name":"Müller-Lüdenscheidt",)"
    R"("vorname":"Jürgen","geburtsdatum":"01021970","geschlecht":"1"},"device_id":"dev1"})";

// The order of job i as the agent stores it: every job for a patient of its own, so that a result's lookup by
// device and patient number finds what it would in a practice.
std::string order_payload(std::uint64_t i) {
    return R"({"type":"exam_order","device_id":"dev1","untersuchungsart":"EKG","patient":{"nummer":")" +
           std::to_string(i) +
           R"(","name":"Müller-Lüdenscheidt","vorname":"Jürgen","geburtsdatum":"01021970","geschlecht":"1"}})";
}

std::string nth_uuid(std::uint64_t n) {
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4000-8000-%012llx", static_cast<unsigned>(n >> 48),
                  static_cast<unsigned>((n >> 32) & 0xffff), static_cast<unsigned long long>(n & 0xffffffffULL));
    return buf;
}
std::string job_uuid(std::uint64_t i) { return nth_uuid(i); }
std::string result_uuid(std::uint64_t i) { return nth_uuid((1ULL << 32) * 1 + i); }
std::string extra_uuid(std::uint64_t i) { return nth_uuid((1ULL << 32) * 2 + i); }

// Fixtures live in /dev/shm (or $VC_BENCH_DIR): commits cost nothing there, so the query work shows.
class Scratch {
public:
    explicit Scratch(fs::path base) {
        std::string tmpl = (base / "vc-queue-scale-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + base.string());
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

Scratch& shm() {
    static Scratch s(std::getenv("VC_BENCH_DIR") ? fs::path(std::getenv("VC_BENCH_DIR")) : fs::path("/dev/shm"));
    return s;
}
Scratch& disk() {
    static Scratch s(fs::temp_directory_path());
    return s;
}

// ---- raw SQLite ----

class Raw {
public:
    explicit Raw(const fs::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK)
            throw std::runtime_error("open " + path.string());
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Raw() { sqlite3_close_v2(db_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(msg + " in: " + sql);
        }
    }
    sqlite3* raw() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement kept across runs; texts are bound without a copy and must outlive the run.
class St {
public:
    St(Raw& db, const char* sql) {
        if (sqlite3_prepare_v2(db.raw(), sql, -1, &s_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sqlite3_errmsg(db.raw())) + " in: " + sql);
    }
    ~St() { sqlite3_finalize(s_); }
    St(const St&) = delete;
    St& operator=(const St&) = delete;

    St& text(int i, std::string_view v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        return *this;
    }
    St& text(int i, const char* v) { return v ? text(i, std::string_view(v)) : null(i); }
    St& num(int i, std::int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    St& null(int i) {
        sqlite3_bind_null(s_, i);
        return *this;
    }
    bool run() {
        const bool ok = sqlite3_step(s_) == SQLITE_DONE;
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        return ok;
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

constexpr const char* kInsertJob =
    "INSERT INTO jobs (uuid, device_id, payload_json, status, error, created_at, updated_at, tenant_id) "
    "VALUES (?1, 'dev1', ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kInsertResult =
    "INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, patient_match_json, "
    "notes_json, tenant_id, match_state, customer_ref, patient_ref, patient_svnr, created_at, skipped_files_json) "
    "VALUES (?1, ?2, 'dev1', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
// The statement `Queue::insert_result` runs, for the raw half of the insert benchmark.
constexpr const char* kQueueInsert =
    "INSERT OR IGNORE INTO results (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, "
    "patient_match_json, notes_json, tenant_id, match_state, patient_ref, patient_svnr, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
constexpr const char* kInsertReport =
    "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) VALUES (?1, ?2, ?3, ?4)";

// The schema of the queue file with only the three indexes of the first layout: the raw baseline of the insert.
constexpr const char* kPlainSchema = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE jobs (uuid TEXT PRIMARY KEY NOT NULL, device_id TEXT NOT NULL, payload_json TEXT NOT NULL,
    status TEXT NOT NULL, error TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, tenant_id TEXT);
CREATE TABLE results (uuid TEXT PRIMARY KEY NOT NULL, job_uuid TEXT, device_id TEXT NOT NULL,
    values_json TEXT NOT NULL, attachments_json TEXT NOT NULL, uploaded_at INTEGER, patient_match_json TEXT,
    notes_json TEXT, tenant_id TEXT, match_state TEXT NOT NULL DEFAULT 'pending', customer_ref TEXT,
    customer_label TEXT, customer_url TEXT, patient_ref TEXT, patient_svnr TEXT,
    created_at INTEGER NOT NULL DEFAULT 0, upload_error TEXT, skipped_files_json TEXT);
CREATE TABLE job_status_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT NOT NULL, status TEXT NOT NULL,
    created_at INTEGER NOT NULL, tenant_id TEXT);
CREATE INDEX idx_results_pending_upload ON results(tenant_id) WHERE uploaded_at IS NULL;
CREATE INDEX idx_results_created_at ON results(created_at);
CREATE INDEX idx_results_uploaded_at ON results(uploaded_at) WHERE uploaded_at IS NOT NULL;
PRAGMA user_version = 5;
)sql";

// ---- a result as the GDT import makes it ----

struct DeviceResult {
    std::size_t file_bytes = 0;
    std::string values, attachments, patient_match, notes;
    std::optional<std::string> patient_ref, patient_svnr;
};

// A 6310 file of at least `bytes` (the sample result with further tests), read by the GDT import itself.
DeviceResult parse_device_file(std::size_t bytes) {
    auto sample = vc_test::sample_result();
    std::string file = vc_test::gdt_record("6310", vc_test::result_fields(sample), gdt::Charset::Cp437);
    for (int n = 0; file.size() < bytes; ++n) {
        for (int k = 0; k < 10; ++k, ++n)
            sample.measurements.push_back({"T" + std::to_string(n), "Blutbild Größe " + std::to_string(n),
                                           std::to_string(n % 97) + ",5", "µmol/l", "10-20"});
        file = vc_test::gdt_record("6310", vc_test::result_fields(sample), gdt::Charset::Cp437);
    }
    const auto dir = shm() / ("import-" + std::to_string(bytes));
    fs::create_directories(dir);
    vc_test::write_file(dir / "befund.pdf", std::string(2048, 'p'));
    vc_test::write_file(dir / "result.gdt", file);
    ImportSettings settings{dir, shm() / "spool", "dev1", gdt::Charset::Cp437, false};
    auto prepared = prepare_6310(dir / "result.gdt", settings);
    if (!prepared) throw std::runtime_error("the GDT import refused the bench file");
    const IncomingResult& r = prepared->result;
    json::OJson values = json::OJson::array();
    for (const auto& m : r.values) values.push_back(m.to_json());
    json::OJson attachments = json::OJson::array();
    for (const auto& a : r.attachments) attachments.push_back(a.string());
    json::OJson notes = json::OJson::array();
    for (const auto& n : r.notes) notes.push_back(n);
    DeviceResult out;
    out.file_bytes = file.size();
    out.values = json::dump(values);
    out.attachments = json::dump(attachments);
    out.patient_match = r.patient_match ? json::dump(r.patient_match->to_json()) : "null";
    out.notes = json::dump(notes);
    out.patient_ref = r.patient_ref;
    out.patient_svnr = r.patient_svnr;
    return out;
}

const DeviceResult& device_result(std::size_t kb) {
    static std::map<std::size_t, DeviceResult> cache;
    auto it = cache.find(kb);
    if (it == cache.end()) it = cache.emplace(kb, parse_device_file(kb * 1024)).first;
    return it->second;
}

// ---- fixtures ----

struct Fixture {
    fs::path file;
    std::uint64_t open_jobs = 0;  // what open_job_count must answer
};

bool is_open_status(std::string_view s) { return s == "received" || s == "sent_to_device" || s == "awaiting_result"; }

// Fills a file that has the queue's tables with `rows` jobs and results over the last 100 days, in one
// transaction; result i answers job i. As after the hourly retention: older jobs are failed, cancelled or timed
// out with their payload cleared, except the result_processed jobs whose result is still pending and a few
// uploaded jobs with a queued report; the last seven days hold every status. Rows without tenant are never open.
std::uint64_t fill(const fs::path& file, int rows, int pending) {
    static constexpr const char* kRecent[] = {"received",  "sent_to_device",   "awaiting_result",  "uploaded",
                                              "uploaded",  "result_processed", "result_processed", "failed",
                                              "cancelled", "timeout"};
    static constexpr const char* kOld[] = {"failed", "failed",    "failed",    "failed",    "failed",
                                           "failed", "cancelled", "cancelled", "cancelled", "timeout"};
    const DeviceResult& dev = device_result(1);
    Raw db(file);
    db.exec("BEGIN");
    St job(db, kInsertJob), res(db, kInsertResult), rep(db, kInsertReport);
    const int pending_every = rows / pending;
    const int pinned_every = rows / kPinned;
    std::uint64_t open = 0;
    for (int i = 0; i < rows; ++i) {
        const std::string ju = job_uuid(i), ru = result_uuid(i);
        const std::int64_t created = kNow - kSpan + static_cast<std::int64_t>(i) * kSpan / rows;
        const char* tenant = i % 50 == 49 ? nullptr : kTenants[i % 4];
        const bool result_pending = i % pending_every == 0 && i / pending_every < pending;
        const std::string order = order_payload(i);
        std::string_view status, payload = order;
        bool report = false;
        if (created >= kNow - kGrace.count()) {
            status = kRecent[i % 10];
            if (!tenant && is_open_status(status)) status = "cancelled";
            report = is_open_status(status) && i % 20 == 0;
        } else if (result_pending) {
            status = "result_processed";
        } else if (i % pinned_every == 1) {
            status = "uploaded";
            report = tenant != nullptr;
        } else {
            status = kOld[i % 10];
            payload = "{}";
        }
        open += is_open_status(status) || result_pending;
        job.text(1, ju).text(2, payload).text(3, status).num(5, created).num(6, created + 600).text(7, tenant);
        if (status == "failed") job.text(4, "Gerät antwortet nicht");
        if (!job.run()) throw std::runtime_error(sqlite3_errmsg(db.raw()));
        if (report && !rep.text(1, ju).text(2, status).num(3, created + 600).text(4, tenant).run())
            throw std::runtime_error(sqlite3_errmsg(db.raw()));

        static constexpr const char* kStates[] = {"pending", "open", "assigned"};
        const std::string attachments = "[\"/spool/" + ru + "/befund.pdf\"]";
        res.text(1, ru).text(2, ju).text(3, dev.values).text(4, attachments).text(6, dev.patient_match);
        res.text(7, dev.notes).text(8, tenant).text(11, "4711").text(12, "A123456789").num(13, created + 300);
        if (result_pending) {
            res.text(9, kStates[(i / pending_every) % 3]);
        } else {
            res.num(5, created + 360).text(9, "assigned").text(10, "cust-4711");
        }
        if (!res.run()) throw std::runtime_error(sqlite3_errmsg(db.raw()));
    }
    // Uploaded long ago but kept: an attachment may still be sent again.
    for (int k = 0; k < kPinned; ++k) {
        const std::string ru = extra_uuid(k);
        res.text(1, ru).text(3, "[]").text(4, "[]").num(5, kNow - 130 * kDay).text(8, kTenants[0]);
        res.text(9, "assigned").num(13, kNow - 131 * kDay);
        res.text(14, R"([{"file":"befund.pdf","reason":"zu groß","retryable":true}])");
        if (!res.run()) throw std::runtime_error(sqlite3_errmsg(db.raw()));
    }
    db.exec("COMMIT");
    return open;
}

// The queue file as `Queue::open` makes it, filled through its own file with raw SQL.
const Fixture& fixture(int rows, int pending) {
    static std::map<std::pair<int, int>, Fixture> cache;
    const auto key = std::make_pair(rows, pending);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    Fixture f;
    f.file = shm() / ("queue-" + std::to_string(rows) + "-" + std::to_string(pending) + ".sqlite");
    if (auto q = Queue::open(f.file); !q) throw std::runtime_error(q.error().message());
    f.open_jobs = fill(f.file, rows, pending);
    return cache.emplace(key, std::move(f)).first->second;
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int rows : {1'000, 10'000, 100'000})
        for (int pending : {10, 1'000}) b->Args({rows, pending});
    b->ArgNames({"rows", "pending"})->Unit(benchmark::kMicrosecond);
}

// ---- read-only views and statistics ----

template <typename Call>
void view(benchmark::State& state, Call call) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        if (!call(f)) {
            state.SkipWithError("unexpected answer");
            return;
        }
    }
}

void BM_RecentJobs(benchmark::State& s) {
    view(s, [](const Fixture& f) {
        auto r = recent_jobs_readonly(f.file, 50);
        return r && r->size() == 50;
    });
}
void BM_RecentResults(benchmark::State& s) {
    view(s, [](const Fixture& f) {
        auto r = recent_results_readonly(f.file, 50);
        return r && r->size() == 50;
    });
}
void BM_JobByUuid(benchmark::State& s) {
    const auto id = *Uuid::parse(job_uuid(s.range(0) / 2));
    view(s, [&](const Fixture& f) {
        auto r = job_by_uuid_readonly(f.file, id);
        return r && *r;
    });
}
void BM_Stats(benchmark::State& s) {
    view(s, [&](const Fixture& f) {
        auto r = stats_readonly(f.file);
        return r && r->results_pending_upload == static_cast<std::uint64_t>(s.range(1));
    });
}
void BM_OpenJobCount(benchmark::State& s) {
    view(s, [](const Fixture& f) { return open_job_count_readonly(f.file) == f.open_jobs; });
}
void BM_OpenJobCountChecked(benchmark::State& s) {
    view(s, [](const Fixture& f) { return open_job_count_checked_readonly(f.file) == f.open_jobs; });
}
void BM_OpenResultCount(benchmark::State& s) {
    view(s, [](const Fixture& f) { return open_result_count_readonly(f.file) > 0; });
}
void BM_RecentJobCounts(benchmark::State& s) {
    view(s, [](const Fixture& f) { return recent_job_counts_readonly(f.file, kNow - kDay).first > 0; });
}
void BM_LastTransferByTenant(benchmark::State& s) {
    view(s, [](const Fixture& f) { return last_transfer_by_tenant_readonly(f.file).size() == 4; });
}
void BM_OpenJobCountsByTenant(benchmark::State& s) {
    view(s, [](const Fixture& f) { return open_job_counts_by_tenant_readonly(f.file).size() == 4; });
}

// The calls the page polls every 3 s, on 10k to 1M rows, on three layouts of the same file: `layout:2` as the
// queue makes it now; `layout:1` a copy without the index of the jobs by creation and status (the day's count
// reads each job of the day); `layout:0` a copy without that index and without the job counts the triggers keep
// (the counts walk the jobs, as the views did at first).
const fs::path& polled_file(const Fixture& f, int layout) {
    if (layout == 2) return f.file;
    static std::map<std::pair<fs::path, int>, fs::path> copies;
    if (auto it = copies.find({f.file, layout}); it != copies.end()) return it->second;
    const fs::path copy = f.file.string() + ".layout" + std::to_string(layout);
    fs::remove(copy);
    {
        Raw db(f.file);
        db.exec("VACUUM INTO '" + copy.string() + "'");
    }
    {
        Raw db(copy);
        db.exec("DROP INDEX ix_jobs_created_status;");
        if (layout == 0)
            db.exec(
                "DROP TRIGGER job_counts_insert; DROP TRIGGER job_counts_delete; DROP TRIGGER job_counts_update; "
                "DROP TABLE job_counts;");
    }
    return copies.emplace(std::make_pair(f.file, layout), copy).first->second;
}

void polled_sizes(benchmark::internal::Benchmark* b) {
    for (int rows : {10'000, 100'000, 1'000'000})
        for (int layout : {0, 1, 2}) b->Args({rows, 10, layout});
    b->ArgNames({"rows", "pending", "layout"})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
}

template <typename Call>
void polled(benchmark::State& state, Call call) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const fs::path& file = polled_file(f, static_cast<int>(state.range(2)));
    for (auto _ : state) {
        if (!call(f, file)) {
            state.SkipWithError("unexpected answer");
            return;
        }
    }
}

const std::vector<std::string> kBindings(std::begin(kTenants), std::end(kTenants));

void BM_PolledLinkCounts(benchmark::State& s) {
    polled(s, [](const Fixture&, const fs::path& file) {
        return link_counts_readonly(file, kBindings).open_jobs_by_tenant.size() == 4;
    });
}
void BM_PolledOverviewCounts(benchmark::State& s) {
    polled(s, [](const Fixture& f, const fs::path& file) {
        auto r = overview_counts_readonly(file, kNow - kDay, kBindings);
        return r && r->open_jobs == f.open_jobs;
    });
}
void BM_PolledStats(benchmark::State& s) {
    polled(s, [](const Fixture&, const fs::path& file) {
        auto r = stats_readonly(file);
        return r && r->jobs_by_binding.size() == 5;
    });
}

// The first page of the job and result lists, as the page asks for them.
void BM_PolledRecentJobs(benchmark::State& s) {
    polled(s, [](const Fixture&, const fs::path& file) {
        auto r = recent_jobs_readonly(file, 50);
        return r && r->size() == 50;
    });
}
void BM_PolledRecentResults(benchmark::State& s) {
    polled(s, [](const Fixture&, const fs::path& file) {
        auto r = recent_results_readonly(file, 50);
        return r && r->size() == 50;
    });
}

BENCHMARK(BM_PolledLinkCounts)->Apply(polled_sizes);
BENCHMARK(BM_PolledRecentJobs)->Apply(polled_sizes);
BENCHMARK(BM_PolledRecentResults)->Apply(polled_sizes);
BENCHMARK(BM_PolledOverviewCounts)->Apply(polled_sizes);
BENCHMARK(BM_PolledStats)->Apply(polled_sizes);

BENCHMARK(BM_RecentJobs)->Apply(sizes);
BENCHMARK(BM_RecentResults)->Apply(sizes);
BENCHMARK(BM_JobByUuid)->Apply(sizes);
BENCHMARK(BM_Stats)->Apply(sizes);
BENCHMARK(BM_OpenJobCount)->Apply(sizes);
BENCHMARK(BM_OpenJobCountChecked)->Apply(sizes);
BENCHMARK(BM_OpenResultCount)->Apply(sizes);
BENCHMARK(BM_RecentJobCounts)->Apply(sizes);
BENCHMARK(BM_LastTransferByTenant)->Apply(sizes);
BENCHMARK(BM_OpenJobCountsByTenant)->Apply(sizes);

// ---- the engine's reads on its open queue ----

template <typename Call>
void engine_read(benchmark::State& state, Call call) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto q = Queue::open(f.file);
    if (!q) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        if (!call(*q)) {
            state.SkipWithError("unexpected answer");
            return;
        }
    }
}

void BM_JobsByStatusOpen(benchmark::State& s) {
    const std::vector<std::string> tenant{kTenants[1]};
    const std::vector<JobStatus> open(open_job_statuses.begin(), open_job_statuses.end());
    engine_read(s, [&](Queue& q) {
        auto r = q.jobs_by_status(tenant, open);
        return r && !r->empty();
    });
}
void BM_JobStatusPending(benchmark::State& s) {
    engine_read(s, [](Queue& q) {
        auto r = q.job_status_pending(kTenants[0]);
        return r && !r->empty();
    });
}
void BM_ResultsPendingUpload(benchmark::State& s) {
    engine_read(s, [](Queue& q) {
        auto r = q.results_pending_upload(kTenants[0]);
        return r.has_value();
    });
}
void BM_ResultsPendingUploadAll(benchmark::State& s) {
    engine_read(s, [&](Queue& q) {
        auto r = q.results_pending_upload_all();
        return r && r->size() == static_cast<std::size_t>(s.range(1));
    });
}

// What a result costs the engine before it is stored: the jobs it is matched against, read and each payload of
// the result's device parsed and compared as the matching does. `targeted:0` is the list of every open job of the
// released bindings the engine read before, `targeted:1` the lookup by device and patient number; the patient
// is the one of an open job near the end of the fixture, and the answer must name it.
void BM_ResultLookup(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const Fixture& f = fixture(rows, static_cast<int>(state.range(1)));
    const bool targeted = state.range(2) != 0;
    auto q = Queue::open(f.file);
    if (!q) {
        state.SkipWithError("open failed");
        return;
    }
    const std::vector<std::string> released(std::begin(kTenants), std::end(kTenants));
    const std::uint64_t job = static_cast<std::uint64_t>(rows) - 8;  // awaiting_result in the fixture
    const std::string patient = std::to_string(job), expected = job_uuid(job);
    for (auto _ : state) {
        auto found = targeted ? q->jobs_awaiting_result(released, "dev1", patient)
                              : q->jobs_by_status(released, {JobStatus::sent_to_device, JobStatus::awaiting_result});
        std::optional<Uuid> match;
        for (const auto& row : found.value()) {
            if (row.device_id != "dev1") continue;
            auto payload = JobPayload::parse(row.payload_json);
            const ExamOrder* order = payload ? payload->exam_order() : nullptr;
            if (order && order->patient.nummer == patient) {
                match = row.uuid;
                break;
            }
        }
        if (!match || match->to_string() != expected) {
            state.SkipWithError("unexpected answer");
            return;
        }
    }
}

// The poll's check whether a binding still has open jobs when the cloud lists none: `exists:0` reads every open
// job of the binding as the poll did, `exists:1` asks for the first.
void BM_PollHasOpenJobs(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const bool exists = state.range(2) != 0;
    auto q = Queue::open(f.file);
    if (!q) {
        state.SkipWithError("open failed");
        return;
    }
    const std::vector<JobStatus> open(open_job_statuses.begin(), open_job_statuses.end());
    for (auto _ : state) {
        const bool any =
            exists ? q->has_jobs(kTenants[1], open).value() : !q->jobs_by_status({kTenants[1]}, open).value().empty();
        if (!any) {
            state.SkipWithError("unexpected answer");
            return;
        }
    }
}

BENCHMARK(BM_PollHasOpenJobs)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {10}, {0, 1}})
    ->ArgNames({"rows", "pending", "exists"})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ResultLookup)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {10}, {0, 1}})
    ->ArgNames({"rows", "pending", "targeted"})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_JobsByStatusOpen)->Apply(sizes);
BENCHMARK(BM_JobStatusPending)->Apply(sizes);
BENCHMARK(BM_ResultsPendingUpload)->Apply(sizes);
BENCHMARK(BM_ResultsPendingUploadAll)->Apply(sizes);
// The engine's reads of each poll cycle and upload round, at 1M rows beside the sizes above.
BENCHMARK(BM_JobsByStatusOpen)->Args({1'000'000, 10})->ArgNames({"rows", "pending"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JobStatusPending)->Args({1'000'000, 10})->ArgNames({"rows", "pending"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResultsPendingUpload)->Args({1'000'000, 10})->ArgNames({"rows", "pending"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResultsPendingUploadAll)
    ->Args({1'000'000, 10})
    ->ArgNames({"rows", "pending"})
    ->Unit(benchmark::kMicrosecond);

// ---- retention and clean-up: each run finds `batch` rows put in beforehand (outside the timing) ----

void retention_sizes(benchmark::internal::Benchmark* b) {
    for (int rows : {1'000, 10'000, 100'000})
        for (int pending : {10, 1'000}) b->Args({rows, pending, 100});
    b->Args({100'000, 10, 1'000})->Args({100'000, 1'000, 1'000});
    b->ArgNames({"rows", "pending", "batch"})->Unit(benchmark::kMicrosecond)->Iterations(3);
}

const Queue::LabRequestArchiver kNoArchive = [](std::string_view, std::int64_t) {
    return std::expected<bool, std::error_code>(false);
};

std::uint64_t g_batch = 0;  // keeps the ids of every injected batch apart

// `inject(raw, n, first_id)` adds the rows, `call(queue)` answers how many it deleted or changed, `tidy(raw)`
// takes away what a call leaves behind.
template <typename Inject, typename Call>
void retention(benchmark::State& state, Inject inject, Call call, const char* tidy = nullptr) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const auto n = static_cast<std::uint64_t>(state.range(2));
    auto q = Queue::open(f.file);
    if (!q) {
        state.SkipWithError("open failed");
        return;
    }
    Raw raw(f.file);
    for (auto _ : state) {
        state.PauseTiming();
        raw.exec("BEGIN");
        inject(raw, n, (++g_batch) << 20);
        raw.exec("COMMIT");
        state.ResumeTiming();
        const std::uint64_t done = call(*q);
        state.PauseTiming();
        if (tidy) raw.exec(tidy);
        state.ResumeTiming();
        if (done != n) {
            state.SkipWithError(("expected " + std::to_string(n) + ", got " + std::to_string(done)).c_str());
            return;
        }
    }
    state.counters["per_row"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const std::string kDropGone = std::string("DELETE FROM jobs WHERE tenant_id = '") + kGone + "'";

void inject_jobs(Raw& raw, std::uint64_t n, std::uint64_t first, const char* status, std::int64_t updated,
                 const char* tenant) {
    St job(raw, kInsertJob);
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::string id = extra_uuid(first + k);
        job.text(1, id).text(2, kPayload).text(3, status).num(5, updated - 600).num(6, updated).text(7, tenant).run();
    }
}

void BM_PurgeUploaded(benchmark::State& s) {
    retention(
        s, [](Raw& r, auto n, auto first) { inject_jobs(r, n, first, "uploaded", kNow - 30 * kDay, kTenants[0]); },
        [](Queue& q) { return q.purge_uploaded(kGrace, kNow, kNoArchive).value().deleted; });
}
void BM_DeleteClosedJobsOfTenant(benchmark::State& s) {
    retention(
        s, [](Raw& r, auto n, auto first) { inject_jobs(r, n, first, "cancelled", kNow - kDay, kGone); },
        [](Queue& q) { return q.delete_closed_jobs(std::string(kGone), kNoArchive).value().deleted; });
}
void BM_ClearFailedPayloads(benchmark::State& s) {
    retention(
        s, [](Raw& r, auto n, auto first) { inject_jobs(r, n, first, "failed", kNow - 30 * kDay, kGone); },
        [](Queue& q) { return q.clear_failed_payloads(kGrace, kNow).value(); }, kDropGone.c_str());
}
void BM_PurgeResults(benchmark::State& s) {
    retention(
        s,
        [](Raw& r, auto n, auto first) {
            St res(r, kInsertResult);
            for (std::uint64_t k = 0; k < n; ++k) {
                const std::string id = extra_uuid(first + k);
                res.text(1, id).text(3, "[]").text(4, "[]").num(5, kNow - 150 * kDay).text(8, kTenants[3]);
                res.text(9, "assigned").num(13, kNow - 151 * kDay).run();
            }
        },
        [](Queue& q) { return q.purge_results(kRetention, kNow, shm() / "spool").value(); });
}
void BM_FailJobsWithoutBinding(benchmark::State& s) {
    const std::vector<std::string> bound(std::begin(kTenants), std::end(kTenants));
    retention(
        s, [](Raw& r, auto n, auto first) { inject_jobs(r, n, first, "received", kNow - kDay, kGone); },
        [&](Queue& q) { return q.fail_jobs_without_binding(bound, "Account nicht mehr verbunden", kNow).value(); },
        kDropGone.c_str());
}
void BM_DeleteTenantRows(benchmark::State& s) {
    retention(
        s,
        [](Raw& r, auto n, auto first) {
            inject_jobs(r, n, first, "awaiting_result", kNow - kDay, kGone);
            St res(r, kInsertResult), rep(r, kInsertReport);
            for (std::uint64_t k = 0; k < n; ++k) {
                const std::string job = extra_uuid(first + k), id = extra_uuid(first + n + k);
                const std::string attachments = "[\"/spool/" + id + "/befund.pdf\"]";
                res.text(1, id).text(2, job).text(3, "[]").text(4, attachments).text(8, kGone).text(9, "pending");
                res.num(13, kNow - kDay).run();
                rep.text(1, job).text(2, "awaiting_result").num(3, kNow - kDay).text(4, kGone).run();
            }
        },
        [](Queue& q) { return static_cast<std::uint64_t>(q.delete_tenant_rows(kGone).value().size()); });
}

BENCHMARK(BM_PurgeUploaded)->Apply(retention_sizes);
BENCHMARK(BM_DeleteClosedJobsOfTenant)->Apply(retention_sizes);
BENCHMARK(BM_ClearFailedPayloads)->Apply(retention_sizes);
BENCHMARK(BM_PurgeResults)->Apply(retention_sizes);
BENCHMARK(BM_FailJobsWithoutBinding)->Apply(retention_sizes);
BENCHMARK(BM_DeleteTenantRows)->Apply(retention_sizes);

// Clearing every finished job deletes most of the queue: each run works on a fresh copy of the fixture.
void BM_DeleteClosedJobsAll(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const fs::path copy = shm() / "clear-all.sqlite";
    std::uint64_t deleted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(f.file, copy, fs::copy_options::overwrite_existing);
        auto q = Queue::open(copy);
        state.ResumeTiming();
        deleted = q.value().delete_closed_jobs(std::nullopt, kNoArchive).value().deleted;
        state.PauseTiming();
        q = std::unexpected(QueueError::sqlite(""));  // close before the file goes
        for (const char* tail : {"", "-wal", "-shm"}) fs::remove(copy.string() + tail);
        state.ResumeTiming();
    }
    state.counters["deleted"] = static_cast<double>(deleted);
    if (deleted > 0) {
        state.counters["per_row"] = benchmark::Counter(
            static_cast<double>(deleted), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
}
BENCHMARK(BM_DeleteClosedJobsAll)->Apply(sizes)->Iterations(2);

// ---- result insert and upload mark on a 100k-row queue against raw SQLite on a 100k-row file ----

// Arg 0: KB of the device file; arg 1: 0 = the system temp folder (an fsync per commit), 1 = /dev/shm.
// The raw file has only the first layout's three indexes, so the ratio includes what the added indexes cost.
void BM_InsertAndMarkVsRaw(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const DeviceResult& dev = device_result(static_cast<std::size_t>(state.range(0)));
    Scratch& where = state.range(1) == 1 ? shm() : disk();
    static std::map<Scratch*, std::pair<fs::path, fs::path>> files;  // one queue and one raw file per place
    auto& [queue_file, raw_file] = files[&where];
    if (queue_file.empty()) {
        queue_file = where / "insert-queue.sqlite";
        raw_file = where / "insert-raw.sqlite";
        if (auto q = Queue::open(queue_file); !q) throw std::runtime_error(q.error().message());
        fill(queue_file, 100'000, 10);
        Raw(raw_file).exec(kPlainSchema);
        fill(raw_file, 100'000, 10);
    }
    auto q = Queue::open(queue_file);
    if (!q) {
        state.SkipWithError("open failed");
        return;
    }
    Raw raw(raw_file);
    raw.exec("PRAGMA journal_mode=WAL;");
    St ins(raw, kQueueInsert), mark(raw, "UPDATE results SET uploaded_at = ?1 WHERE uuid = ?2");
    Clock::duration in_queue{}, in_raw{};
    for (auto _ : state) {
        const std::string id = extra_uuid(((++g_batch) << 20) | 1);
        const Uuid uuid = *Uuid::parse(id);
        const auto job = std::optional<Uuid>(*Uuid::parse(job_uuid(7)));
        auto t0 = Clock::now();
        auto a = q->insert_result(uuid, kTenants[0], job, "dev1", dev.values, dev.attachments, dev.patient_match,
                                  dev.notes, dev.patient_ref, dev.patient_svnr, kNow);
        auto b = q->mark_result_uploaded(uuid, kNow + 60);
        auto t1 = Clock::now();
        const std::string job_text = job_uuid(7);
        ins.text(1, id).text(2, job_text).text(3, "dev1").text(4, dev.values).text(5, dev.attachments);
        ins.text(6, dev.patient_match).text(7, dev.notes).text(8, kTenants[0]).text(9, "pending").num(12, kNow);
        if (dev.patient_ref) ins.text(10, *dev.patient_ref);
        if (dev.patient_svnr) ins.text(11, *dev.patient_svnr);
        const bool raw_ok = ins.run() && mark.num(1, kNow + 60).text(2, id).run();
        auto t2 = Clock::now();
        if (!a || !b || !raw_ok) {
            state.SkipWithError("insert or mark failed");
            return;
        }
        in_queue += t1 - t0;
        in_raw += t2 - t1;
    }
    const double iters = static_cast<double>(state.iterations());
    const double q_us = std::chrono::duration<double, std::micro>(in_queue).count() / iters;
    const double raw_us = std::chrono::duration<double, std::micro>(in_raw).count() / iters;
    state.counters["file_kb"] = static_cast<double>(dev.file_bytes) / 1024.0;
    state.counters["json_kb"] =
        static_cast<double>(dev.values.size() + dev.attachments.size() + dev.patient_match.size() + dev.notes.size()) /
        1024.0;
    state.counters["queue_us"] = q_us;
    state.counters["raw_us"] = raw_us;
    state.counters["ratio_pct"] = 100.0 * raw_us / q_us;
}
BENCHMARK(BM_InsertAndMarkVsRaw)
    ->ArgsProduct({{1, 10, 50}, {0, 1}})
    ->ArgNames({"kb", "shm"})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
