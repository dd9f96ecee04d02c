// Engine overhead per result: a whole engine (real start-up, GDT device on temp folders, fake cloud on 127.0.0.1)
// takes 6310 files with one attachment from the import folder to the cloud's upload endpoint. One result at a
// time: from the file's rename into the folder to its upload request at the cloud, minus the watcher's stability
// window (one poll interval). A burst: thousands of files released at once into the running engine.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "arrivals.hpp"
#include "support/engine_harness.hpp"
#include "support/temp_dir.hpp"

// The synced writes the engine makes, as this program sees them: its own fsync, fdatasync and the writes before
// them stand in front of libc's (SQLite, a shared library, calls through them too). Each sync is kept with its
// kind, whether it was a folder's, and the bytes written to that descriptor since its last sync.
namespace sync_log {

struct Sync {
    bool data_only = false;
    bool folder = false;
    std::uint64_t bytes = 0;
    std::chrono::steady_clock::time_point at{};
};

std::atomic<bool> recording{false};
std::mutex mutex;
std::vector<Sync> syncs;
constexpr int kFds = 65536;
std::array<std::atomic<std::uint64_t>, kFds> pending{};

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void wrote(int fd, ssize_t n) {
    if (n > 0 && fd >= 0 && fd < kFds) pending[fd].fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
}

void synced(int fd, bool data_only) {
    if (fd < 0 || fd >= kFds) return;
    const std::uint64_t bytes = pending[fd].exchange(0, std::memory_order_relaxed);
    if (!recording.load(std::memory_order_relaxed)) return;
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    std::lock_guard lock(mutex);
    syncs.push_back(Sync{data_only, folder, bytes, std::chrono::steady_clock::now()});
}

std::vector<Sync> take() {
    std::lock_guard lock(mutex);
    return std::exchange(syncs, {});
}

}  // namespace sync_log

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static auto real = sync_log::next<ssize_t (*)(int, const void*, size_t)>("write");
    const ssize_t r = real(fd, buf, n);
    sync_log::wrote(fd, r);
    return r;
}
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    static auto real = sync_log::next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    const ssize_t r = real(fd, buf, n, at);
    sync_log::wrote(fd, r);
    return r;
}
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
    static auto real = sync_log::next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    const ssize_t r = real(fd, buf, n, at);
    sync_log::wrote(fd, r);
    return r;
}
extern "C" int close(int fd) {
    static auto real = sync_log::next<int (*)(int)>("close");
    if (fd >= 0 && fd < sync_log::kFds) sync_log::pending[fd].store(0, std::memory_order_relaxed);
    return real(fd);
}
extern "C" int fsync(int fd) {
    static auto real = sync_log::next<int (*)(int)>("fsync");
    sync_log::synced(fd, false);
    return real(fd);
}
extern "C" int fdatasync(int fd) {
    static auto real = sync_log::next<int (*)(int)>("fdatasync");
    sync_log::synced(fd, true);
    return real(fd);
}

namespace {

// The anchor: a plain program making exactly these syncs, spread over `threads` threads in turn. Each thread
// appends a file sync's bytes to a file of its own and syncs it as it was synced (fsync or fdatasync); a
// folder's sync is a new entry in a folder of its own, then that folder's fsync. Milliseconds, all of it.
double replay_syncs(const std::filesystem::path& dir, const std::vector<sync_log::Sync>& syncs, unsigned threads) {
    std::vector<std::thread> workers;
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const auto file = dir / ("anchor-" + std::to_string(t));
            const auto folder = dir / ("anchor-dir-" + std::to_string(t));
            std::filesystem::create_directories(folder);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || dfd < 0) {
                failed = true;
                return;
            }
            std::vector<char> block;
            off_t at = 0;
            for (std::size_t i = t; i < syncs.size(); i += threads) {
                const auto& s = syncs[i];
                if (s.folder) {
                    const auto entry = folder / ("e" + std::to_string(i));
                    const int e = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                    if (e >= 0) ::close(e);
                    if (::fsync(dfd) != 0) failed = true;
                    continue;
                }
                block.resize(s.bytes, 'w');
                if (!block.empty() &&
                    ::pwrite(fd, block.data(), block.size(), at) != static_cast<ssize_t>(block.size()))
                    failed = true;
                at += static_cast<off_t>(block.size());
                if ((s.data_only ? ::fdatasync(fd) : ::fsync(fd)) != 0) failed = true;
            }
            ::close(fd);
            ::close(dfd);
        });
    for (auto& w : workers) w.join();
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    for (unsigned t = 0; t < threads; ++t) {
        std::filesystem::remove(dir / ("anchor-" + std::to_string(t)), ec);
        std::filesystem::remove_all(dir / ("anchor-dir-" + std::to_string(t)), ec);
    }
    return failed ? 0 : took;
}

// One customer lookup at the fake cloud over a connection kept open, as the engine's client keeps its own.
class LookupTrip {
public:
    explicit LookupTrip(std::string url) : url_(std::move(url)), curl_(curl_easy_init()) {
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(
            curl_, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        (void)once();  // the connection
    }
    ~LookupTrip() { curl_easy_cleanup(curl_); }
    LookupTrip(const LookupTrip&) = delete;
    LookupTrip& operator=(const LookupTrip&) = delete;
    // Milliseconds of one round trip.
    double once() {
        const auto start = std::chrono::steady_clock::now();
        curl_easy_perform(curl_);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }

private:
    std::string url_;
    CURL* curl_;
};

struct SyncSummary {
    std::size_t fsyncs = 0, fdatasyncs = 0, folders = 0;
    std::uint64_t bytes = 0;
};
SyncSummary summary(const std::vector<sync_log::Sync>& syncs) {
    SyncSummary out;
    for (const auto& s : syncs) {
        if (s.folder)
            ++out.folders;
        else if (s.data_only)
            ++out.fdatasyncs;
        else
            ++out.fsyncs;
        out.bytes += s.bytes;
    }
    return out;
}

using vc_bench::Arrivals;
using vc_bench::Clock;
using vc_bench::millis;
using ms = std::chrono::milliseconds;
using vc_test::EngineHarness;
using vc_test::FakeCloud;
using vc_test::FakeResponse;
using Json = nlohmann::json;

// The synced writes on a lone result's way to the cloud: its attachment's spool copy, the result's spool folder
// that holds it, and the commit of its row (the result folder was made and its entry synced ahead, after the
// device's previous result; the customer found is written with the upload mark afterwards).
constexpr int kSyncedWrites = 3;
// The watcher reports a file once two checks, one poll interval apart each, found it unchanged: the wait that is
// the device's due, not the engine's.
constexpr int kStableChecks = 2;

// The time of `n` plain synced writes of 2 KB in `dir` (a write and an fsync each), as a floor to set the
// engine's figure against: measured in the same run, so that the disk's load of the moment hits both alike.
double plain_fsyncs(const std::filesystem::path& dir, int n) {
    const std::string block(2048, 'f');
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        const auto file = dir / ("fsync-" + std::to_string(i));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return 0;
        const bool ok =
            ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!ok) return 0;
    }
    return millis(Clock::now() - start);
}

// One GDT device polled every `window`, one binding whose customer lookups all succeed.
struct Setup {
    explicit Setup(ms window) {
        h.add_device("ekg", "EKG", {"C1"}, Json{{"_test_poll_ms", window.count()}});
        h.add_binding("A", "C1");
        h.cloud.on("GET", FakeCloud::resource("customers/lookup"), [](const vc_test::RecordedRequest& r) {
            return FakeResponse::data(Json{{"customer",
                                            {{"id", "cust-1"},
                                             {"customer_number", r.query_value("customer_number").value_or("")},
                                             {"last_name", "Muster"},
                                             {"record_url", "https://x/1"}}}});
        });
        h.cloud.on("POST", FakeCloud::resource("results"), [this](const vc_test::RecordedRequest&) {
            arrivals.add();
            return FakeResponse::data(Json{{"skipped", Json::array()}});
        });
        h.cloud.set_open_jobs(Json::array());
    }
    // A result with a 2 KB attachment as a device writes it; the moment of its rename.
    Clock::time_point write(unsigned n) {
        const std::string name = "a" + std::to_string(n) + ".pdf";
        vc_test::write_file(h.import_dir("ekg") / name, std::string(2048, 'p'));
        h.write_import("ekg", "r" + std::to_string(n) + ".gdt",
                       EngineHarness::result_6310(std::to_string(1000 + n), {name}));
        return Clock::now();
    }

    EngineHarness h;
    Arrivals arrivals;
};

void BM_OneResult(benchmark::State& state) {
    const ms window(state.range(0));
    Setup s(window);
    if (!s.h.start()) {
        state.SkipWithError("engine did not start");
        return;
    }
    unsigned n = 0;
    s.write(n++);  // the first upload opens the connections
    if (!s.arrivals.wait(n, std::chrono::seconds(30))) {
        state.SkipWithError("no upload");
        return;
    }
    LookupTrip lookup(s.h.cloud.base_url() + FakeCloud::resource("customers/lookup") + "?customer_number=1");
    std::vector<double> overheads, syncs, anchors, own;
    std::size_t synced = 0;
    for (auto _ : state) {
        // The syncs of this result's way: from its rename to its upload request (a sync after it is not waited
        // for by the upload).
        (void)sync_log::take();
        sync_log::recording = true;
        const auto written = s.write(n++);
        if (!s.arrivals.wait(n, std::chrono::seconds(30))) {
            state.SkipWithError("no upload");
            return;
        }
        sync_log::recording = false;
        const auto mine = sync_log::take();
        synced += mine.size();
        overheads.push_back(millis(s.arrivals.at(n - 1) - written - kStableChecks * window));
        state.SetIterationTime(overheads.back() / 1000);
        syncs.push_back(plain_fsyncs(s.h.dir.path(), kSyncedWrites));
        anchors.push_back(replay_syncs(s.h.dir.path(), mine, 1) + lookup.once());
        own.push_back(overheads.back() - anchors.back());
    }
    std::sort(overheads.begin(), overheads.end());
    std::sort(syncs.begin(), syncs.end());
    std::sort(anchors.begin(), anchors.end());
    std::sort(own.begin(), own.end());
    state.counters["syncs_per_result"] = static_cast<double>(synced) / static_cast<double>(overheads.size());
    state.counters["anchor_median_ms"] = anchors[anchors.size() / 2];
    state.counters["anchor_ratio"] = overheads[overheads.size() / 2] / std::max(1e-3, anchors[anchors.size() / 2]);
    // Each result's time beyond its own anchor, measured right after it: the engine's own work, with the disk's
    // swings of the moment taken out.
    state.counters["own_median_ms"] = own[own.size() / 2];
    double sum = 0;
    for (double o : overheads) sum += o;
    state.counters["mean_ms"] = sum / static_cast<double>(overheads.size());
    state.counters["median_ms"] = overheads[overheads.size() / 2];
    state.counters["max_ms"] = overheads.back();
    state.counters["fsyncs_median_ms"] = syncs[syncs.size() / 2];
    state.counters["ratio"] = overheads[overheads.size() / 2] / std::max(1e-3, syncs[syncs.size() / 2]);
    s.h.stop();
}
BENCHMARK(BM_OneResult)->Arg(100)->Arg(1000)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// A burst into a running engine with the cloud up, as after a device's batch or an outage of the device link:
// `count` result files are written under names the import ignores and then renamed into the folder one after
// the other (the moment of its rename is a file's "complete"); 2 s into the burst a lone result arrives from a
// second device of the same practice. Measured: the time from the first rename to the last upload, each file's
// time from complete to its upload (p50, p99, max; the watcher's stability window included) and the lone
// result's, beyond the window.
void BM_Burst(benchmark::State& state) {
    const auto count = static_cast<unsigned>(state.range(0));
    const ms window(100);
    for (auto _ : state) {
        Setup s(window);
        s.h.add_device("lab", "Labor", {"C1"}, Json{{"_test_poll_ms", window.count()}});
        std::mutex m;
        std::map<std::string, Clock::time_point> arrived;  // attachment name → arrival of its upload
        s.h.cloud.on("POST", FakeCloud::resource("results"), [&](const vc_test::RecordedRequest& req) {
            if (const auto* f = req.part("file_0"); f && f->filename) {
                std::lock_guard lock(m);
                arrived.emplace(*f->filename, Clock::now());
            }
            s.arrivals.add();
            return FakeResponse::data(Json{{"skipped", Json::array()}});
        });
        if (!s.h.start()) {
            state.SkipWithError("engine did not start");
            return;
        }
        // Ready under names the import ignores.
        const auto dir = s.h.import_dir("ekg");
        for (unsigned i = 0; i < count; ++i) {
            const std::string name = "a" + std::to_string(i) + ".pdf";
            vc_test::write_file(dir / name, std::string(2048, 'p'));
            vc_test::write_file(dir / (".r" + std::to_string(i) + ".part"),
                                EngineHarness::result_6310(std::to_string(1000 + i), {name}));
        }
        std::vector<Clock::time_point> complete(count);
        (void)sync_log::take();
        sync_log::recording = true;
        const auto released = Clock::now();
        Clock::time_point lone_written{};
        std::thread lone([&] {
            std::this_thread::sleep_until(released + std::chrono::seconds(2));
            vc_test::write_file(s.h.import_dir("lab") / "lone.pdf", std::string(2048, 'l'));
            s.h.write_import("lab", "lone.gdt", EngineHarness::result_6310("9999", {"lone.pdf"}));
            lone_written = Clock::now();
        });
        for (unsigned i = 0; i < count; ++i) {
            std::filesystem::rename(dir / (".r" + std::to_string(i) + ".part"),
                                    dir / ("r" + std::to_string(i) + ".gdt"));
            complete[i] = Clock::now();
        }
        lone.join();
        if (!s.arrivals.wait(count + 1, std::chrono::minutes(20))) {
            state.SkipWithError("not all results were uploaded");
            return;
        }
        sync_log::recording = false;
        const auto burst_syncs = sync_log::take();
        std::lock_guard lock(m);
        std::vector<double> latency;
        Clock::time_point last{};
        for (unsigned i = 0; i < count; ++i) {
            const auto at = arrived.at("a" + std::to_string(i) + ".pdf");
            last = std::max(last, at);
            latency.push_back(millis(at - complete[i]));
        }
        std::sort(latency.begin(), latency.end());
        auto pct = [&](double p) {
            return latency[std::min(latency.size() - 1, static_cast<std::size_t>(p * latency.size()))];
        };
        state.counters["last_upload_s"] = millis(last - released) / 1000;
        state.counters["p50_ms"] = pct(0.50);
        state.counters["p99_ms"] = pct(0.99);
        state.counters["max_ms"] = latency.back();
        state.counters["lone_ms"] = millis(arrived.at("lone.pdf") - lone_written - kStableChecks * window);
        state.SetIterationTime(millis(last - released) / 1000);
        s.h.stop();
        // The same syncs from a plain program on four threads, in the same data folder.
        const SyncSummary sum = summary(burst_syncs);
        const double anchor_ms = replay_syncs(s.h.dir.path(), burst_syncs, 4);
        state.counters["fsyncs"] = static_cast<double>(sum.fsyncs);
        state.counters["fdatasyncs"] = static_cast<double>(sum.fdatasyncs);
        state.counters["folder_syncs"] = static_cast<double>(sum.folders);
        state.counters["synced_kb"] = static_cast<double>(sum.bytes) / 1024;
        state.counters["anchor_s"] = anchor_ms / 1000;
        state.counters["anchor_ratio"] = millis(last - released) / std::max(1e-3, anchor_ms);
        // When the import's last file sync (an attachment's spool copy) was made: the store's end, near enough.
        Clock::time_point copied = released;
        for (const auto& sync : burst_syncs)
            if (!sync.folder && !sync.data_only) copied = std::max(copied, sync.at);
        state.counters["last_copy_s"] = millis(copied - released) / 1000;
    }
}
BENCHMARK(BM_Burst)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// An outage of the cloud as a practice has it: the engine runs with the settings' poll interval (30 s) and the
// link's own back-off; 20 s after the start (so that the worker's sweep timer, a minute from the start, does not
// fall on the return) the cloud goes down, `count` results arrive during the 60 s it stays down and are stored
// (their uploads fail), then it comes back. Measured from its return: the first and the last upload.
void BM_OutageDrain(benchmark::State& state) {
    const auto count = static_cast<unsigned>(state.range(0));
    const ms window(100);
    for (auto _ : state) {
        Setup s(window);
        s.h.tweak = [](proxy_core::engine::EngineConfig& c) { c.settings.abruf_sekunden = 30; };
        if (!s.h.start()) {
            state.SkipWithError("engine did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(20));
        s.h.cloud.shut_down();
        const auto down = Clock::now();
        for (unsigned i = 0; i < count; ++i) {
            std::this_thread::sleep_until(down + std::chrono::seconds(50) * i / count);
            s.write(i);
        }
        std::this_thread::sleep_until(down + std::chrono::seconds(60));
        if (proxy_core::open_result_count_readonly(s.h.queue_path()) < count) {
            state.SkipWithError("not all results were stored during the outage");
            return;
        }
        s.h.cloud.restart();
        const auto back = Clock::now();
        if (!s.arrivals.wait(count, std::chrono::minutes(5))) {
            state.SkipWithError("not all results were uploaded");
            return;
        }
        state.counters["first_upload_s"] = millis(s.arrivals.at(0) - back) / 1000;
        state.counters["last_upload_s"] = millis(s.arrivals.at(count - 1) - back) / 1000;
        state.SetIterationTime(millis(s.arrivals.at(count - 1) - back) / 1000);
        s.h.stop();
    }
}
BENCHMARK(BM_OutageDrain)->Arg(170)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
