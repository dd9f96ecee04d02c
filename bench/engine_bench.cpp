// Engine overhead per result: a whole engine (real start-up, GDT device on temp folders, fake cloud on 127.0.0.1)
// takes 6310 files with one attachment from the import folder to the cloud's upload endpoint. One result at a
// time: from the file's rename into the folder to its upload request at the cloud, minus the watcher's stability
// window (one poll interval). A backlog: the files are in the folder when the engine starts while the cloud is
// down; all are stored, then the cloud comes back and all are uploaded.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/engine_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;
using vc_test::EngineHarness;
using vc_test::FakeCloud;
using vc_test::FakeResponse;
using Json = nlohmann::json;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The moments the cloud received the uploads, in order.
class Arrivals {
public:
    void add() {
        std::lock_guard lock(mutex_);
        at_.push_back(Clock::now());
        cv_.notify_all();
    }
    bool wait(std::size_t n, Clock::duration limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return at_.size() >= n; });
    }
    Clock::time_point at(std::size_t i) {
        std::lock_guard lock(mutex_);
        return at_.at(i);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> at_;
};

// One GDT device polled every `window`, one binding whose customer lookups all succeed.
struct Setup {
    explicit Setup(ms window) {
        h.add_device("ekg", "EKG", {"C1"}, Json{{"_test_poll_ms", window.count()}});
        h.add_binding("A", "C1");
        h.cloud.set("GET", FakeCloud::resource("customers/lookup"),
                    FakeResponse::data(Json{{"customer", {{"id", "cust-1"}, {"last_name", "Muster"}, {"record_url", "https://x/1"}}}}));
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
    std::vector<double> overheads;
    for (auto _ : state) {
        const auto written = s.write(n++);
        if (!s.arrivals.wait(n, std::chrono::seconds(30))) {
            state.SkipWithError("no upload");
            return;
        }
        overheads.push_back(millis(s.arrivals.at(n - 1) - written - window));
        state.SetIterationTime(overheads.back() / 1000);
    }
    std::sort(overheads.begin(), overheads.end());
    double sum = 0;
    for (double o : overheads) sum += o;
    state.counters["mean_ms"] = sum / static_cast<double>(overheads.size());
    state.counters["median_ms"] = overheads[overheads.size() / 2];
    state.counters["max_ms"] = overheads.back();
    s.h.stop();
}
BENCHMARK(BM_OneResult)->Arg(100)->Arg(1000)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Backlog(benchmark::State& state) {
    const auto count = static_cast<unsigned>(state.range(0));
    const ms window(100);
    const unsigned k = std::max(1u, count / 100);  // the first and the last hundredth
    for (auto _ : state) {
        Setup s(window);
        for (unsigned i = 0; i < count; ++i) s.write(i);
        s.h.cloud.shut_down();
        const auto started = Clock::now();
        if (!s.h.start()) {
            state.SkipWithError("engine did not start");
            return;
        }
        // Stored: every result is a pending row.
        Clock::time_point first_k{}, last_k{}, stored{};
        for (;;) {
            const auto pending = proxy_core::open_result_count_readonly(s.h.queue_path());
            const auto now = Clock::now();
            if (first_k == Clock::time_point{} && pending >= k) first_k = now;
            if (last_k == Clock::time_point{} && pending >= count - k) last_k = now;
            if (pending >= count) {
                stored = now;
                break;
            }
            if (now - started > std::chrono::minutes(20)) {
                state.SkipWithError("not all results were stored");
                return;
            }
            std::this_thread::sleep_for(ms(5));
        }
        s.h.cloud.restart();
        const auto released = Clock::now();
        s.h.engine->poll_now();  // the link's back-off wait is no cost of a result
        if (!s.arrivals.wait(count, std::chrono::minutes(20))) {
            state.SkipWithError("not all results were uploaded");
            return;
        }
        const auto last = s.arrivals.at(count - 1);
        Clock::duration gap{};
        for (std::size_t i = 1; i < count; ++i) gap = std::max(gap, s.arrivals.at(i) - s.arrivals.at(i - 1));
        state.counters["upload_max_gap_ms"] = millis(gap);
        const double store_ms = millis(stored - started - window) / count;
        const double upload_ms = millis(last - released) / count;
        state.counters["store_ms_per_result"] = store_ms;
        state.counters["store_first_ms"] = millis(first_k - started - window) / k;
        state.counters["store_last_ms"] = millis(stored - last_k) / k;
        state.counters["upload_ms_per_result"] = upload_ms;
        state.counters["upload_first_ms"] = millis(s.arrivals.at(k - 1) - released) / k;
        state.counters["upload_last_ms"] = millis(last - s.arrivals.at(count - 1 - k)) / k;
        state.counters["overhead_ms_per_result"] = store_ms + upload_ms;
        state.SetIterationTime((store_ms + upload_ms) / 1000 * count);
        s.h.stop();
    }
}
BENCHMARK(BM_Backlog)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
