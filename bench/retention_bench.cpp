// The first retention pass over a year of old rows (queue_fill.hpp), as the engine's retention tick makes it
// (finished jobs, failed payloads, dropped sources, results), while a second thread stores results through the
// same queue connection the whole time, as the main loop does. Measured: the pass's time and CPU time, how far
// the peak resident set grows during it (VmHWM, reset through /proc/self/clear_refs before the pass), and how
// long each result insert took meanwhile: the longest is the longest the pass held the queue's lock plus the
// insert's own commit. The queue file lies in a temp folder: TMPDIR chooses the disk.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "proxy_core/store/queue.hpp"
#include "queue_fill.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    const std::string k(key);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(k)) return std::stol(line.substr(k.size()));
    return 0;
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void BM_FirstRetentionPassOverAYear(benchmark::State& state) {
    for (auto _ : state) {
        vc_test::TempDir dir;
        const auto file = dir / "queue.sqlite";
        vc_bench::fill_queue(file, vc_bench::QueueFill::YearOfOldRows);
        auto queue = proxy_core::Queue::open(file).value();
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        const proxy_core::Queue::LabRequestArchiver archive = [](std::string_view, std::int64_t) {
            return std::expected<bool, std::error_code>(false);
        };

        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const long rss_before = status_kib("VmRSS:");
        std::atomic<bool> done{false};
        std::vector<double> inserts;
        std::thread writer([&] {
            while (!done.load()) {
                const auto t0 = Clock::now();
                (void)queue.insert_result(proxy_core::Uuid::new_v4(), "A", std::nullopt, "ekg", "[]", "[]",
                                          std::nullopt, std::nullopt, std::string("4711"), std::nullopt, now);
                inserts.push_back(millis(Clock::now() - t0));
            }
        });
        const auto t0 = Clock::now();
        const double cpu0 = thread_cpu_ms();
        const auto jobs = queue.purge_uploaded(std::chrono::hours(24), now, archive).value();
        const auto cleared = queue.clear_failed_payloads(std::chrono::hours(24), now).value();
        (void)queue.purge_dropped_sources(std::chrono::hours(24 * 30), now).value();
        const auto results = queue.purge_results(std::chrono::hours(24 * 30), now, dir / "spool").value();
        const double cpu = thread_cpu_ms() - cpu0;
        const double wall = millis(Clock::now() - t0);
        done = true;
        writer.join();
        const long peak = status_kib("VmHWM:");

        std::sort(inserts.begin(), inserts.end());
        state.SetIterationTime(wall / 1000);
        state.counters["pass_ms"] = wall;
        state.counters["pass_cpu_ms"] = cpu;
        state.counters["jobs_deleted"] = static_cast<double>(jobs.deleted);
        state.counters["payloads_cleared"] = static_cast<double>(cleared);
        state.counters["results_deleted"] = static_cast<double>(results);
        state.counters["rss_growth_kib"] = static_cast<double>(peak - rss_before);
        state.counters["inserts"] = static_cast<double>(inserts.size());
        if (!inserts.empty()) {
            state.counters["insert_p50_ms"] = inserts[inserts.size() / 2];
            state.counters["insert_p99_ms"] = inserts[std::min(inserts.size() - 1, inserts.size() * 99 / 100)];
            state.counters["insert_max_ms"] = inserts.back();
        }
    }
}
BENCHMARK(BM_FirstRetentionPassOverAYear)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The engine's open of a queue of 100,000 rows: plain, and with the check (PRAGMA quick_check) it runs first.
void BM_OpenQueueOf100kRows(benchmark::State& state) {
    vc_test::TempDir dir;
    const auto file = dir / "queue.sqlite";
    vc_bench::fill_queue(file, vc_bench::QueueFill::InsideRetention);
    for (auto _ : state) {
        if (state.range(0) == 0) {
            benchmark::DoNotOptimize(proxy_core::Queue::open(file).value());
        } else {
            std::optional<proxy_core::QueueRecovery> recovered;
            benchmark::DoNotOptimize(proxy_core::Queue::open_checked(file, dir / "spool", recovered).value());
            if (recovered) state.SkipWithError("a whole file was recovered");
        }
    }
    state.counters["file_mib"] = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_OpenQueueOf100kRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
