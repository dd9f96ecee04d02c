// Engine overhead per result: a whole engine (real start-up, GDT device on temp folders, fake cloud on 127.0.0.1)
// takes 6310 files with one attachment from the import folder to the cloud's upload endpoint. One result at a
// time: from the file's rename into the folder to its upload request at the cloud, minus the watcher's stability
// window (one poll interval). A burst: thousands of files released at once into the running engine.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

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
    std::vector<double> overheads, syncs;
    for (auto _ : state) {
        const auto written = s.write(n++);
        if (!s.arrivals.wait(n, std::chrono::seconds(30))) {
            state.SkipWithError("no upload");
            return;
        }
        overheads.push_back(millis(s.arrivals.at(n - 1) - written - window));
        state.SetIterationTime(overheads.back() / 1000);
        syncs.push_back(plain_fsyncs(s.h.dir.path(), kSyncedWrites));
    }
    std::sort(overheads.begin(), overheads.end());
    std::sort(syncs.begin(), syncs.end());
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
        state.counters["lone_ms"] = millis(arrived.at("lone.pdf") - lone_written - window);
        state.SetIterationTime(millis(last - released) / 1000);
        s.h.stop();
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
