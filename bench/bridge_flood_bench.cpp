// A flood of the page's calls against a result import: a whole engine (GDT device on temp folders, fake cloud on
// 127.0.0.1) and the command dispatcher on the same runtime, as the program has them. N asynchronous calls arrive at
// once, as the bridge hands them over, each doing a short piece of work on the blocking pool (a stand-in for the
// page's reads: 0.5 ms of CPU); right after them a result file enters the import folder. Measured: the time from
// the file's rename to its upload request at the cloud, less the watcher's stability window; and how many of the
// calls were refused. Gated: the dispatcher as built; ungated: the same without its turns (every call spawned at
// once, as before).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "desktop/core/dispatcher.hpp"
#include "runtime/blocking.hpp"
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

runtime::Task<desktop::Reply> page_read(desktop::Ctx) {
    co_await runtime::spawn_blocking([] {
        const auto until = Clock::now() + std::chrono::microseconds(500);
        while (Clock::now() < until) {
        }
    });
    co_return proxy_core::json::OJson(1);
}

void BM_ImportDuringAFlood(benchmark::State& state) {
    const auto calls = static_cast<std::size_t>(state.range(0));
    const bool gated = state.range(1) != 0;
    const ms window(200);
    EngineHarness h;
    Arrivals arrivals;
    h.add_device("ekg", "EKG", {"C1"}, Json{{"_test_poll_ms", window.count()}});
    h.add_binding("A", "C1");
    h.cloud.set("GET", FakeCloud::resource("customers/lookup"),
                FakeResponse::data(
                    Json{{"customer", {{"id", "cust-1"}, {"last_name", "Muster"}, {"record_url", "https://x/1"}}}}));
    h.cloud.on("POST", FakeCloud::resource("results"), [&](const vc_test::RecordedRequest&) {
        arrivals.add();
        return FakeResponse::data(Json{{"skipped", Json::array()}});
    });
    h.cloud.set_open_jobs(Json::array());
    if (!h.start()) {
        state.SkipWithError("engine did not start");
        return;
    }
    std::vector<desktop::Command> table{desktop::async_command("page_read", desktop::kNothing, &page_read)};
    desktop::CommandDispatcher dispatcher =
        gated
            ? desktop::CommandDispatcher(h.rt.executor(), std::move(table))
            : desktop::CommandDispatcher(h.rt.executor(), std::move(table), std::numeric_limits<std::size_t>::max(), 0);
    unsigned n = 0;
    auto write = [&] {
        h.write_import("ekg", "r" + std::to_string(n) + ".gdt", EngineHarness::result_6310(std::to_string(1000 + n)));
        ++n;
        return Clock::now();
    };
    write();  // the first upload opens the connections
    if (!arrivals.wait(n, std::chrono::seconds(60))) {
        state.SkipWithError("no upload");
        return;
    }
    std::vector<double> latencies;
    double refused = 0;
    for (auto _ : state) {
        std::atomic<std::size_t> answered{0}, busy{0};
        for (std::size_t i = 0; i < calls; ++i) {
            dispatcher(desktop::Call{"page_read", Json::object(), nullptr, [&](desktop::Reply r) {
                                         if (!r) busy.fetch_add(1);
                                         answered.fetch_add(1);
                                     }});
        }
        const auto written = write();
        if (!arrivals.wait(n, std::chrono::seconds(600))) {
            state.SkipWithError("no upload");
            return;
        }
        latencies.push_back(millis(arrivals.at(n - 1) - written - window));
        state.SetIterationTime(latencies.back() / 1000);
        if (!EngineHarness::wait_until([&] { return answered.load() == calls; }, std::chrono::seconds(600))) {
            state.SkipWithError("calls left unanswered");
            return;
        }
        refused += static_cast<double>(busy.load());
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["max_ms"] = latencies.back();
    state.counters["refused"] = refused / static_cast<double>(latencies.size());
    h.stop();
}

}  // namespace

BENCHMARK(BM_ImportDuringAFlood)
    ->ArgNames({"calls", "gated"})
    ->Args({0, 1})
    ->Args({500, 1})
    ->Args({500, 0})
    ->Args({20000, 1})
    ->Args({20000, 0})
    ->Args({100000, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
