// A running engine at rest: one binding, one GDT device, the engine's and the settings' own intervals (poll every
// 30 s, device folder every 3 s). The engine runs in a child process (tests/crash/engine_child.cpp) against the
// fake cloud of this process; its CPU time and resident set are read from /proc/<pid>/stat and
// /proc/<pid>/status once a second. $VC_IDLE_SECONDS sets the measured time (default 60 s, after 5 s to settle).
// The argument chooses the queue it starts on (queue_fill.hpp): empty, 100,000 rows inside the retention period,
// or a year of old rows that the first retention pass at start-up removes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "proc_stats.hpp"
#include "platform/secret_store.hpp"
#include "queue_fill.hpp"
#include "proxy_core/store/token_store.hpp"
#include "support/child_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

using vc_bench::cpu_seconds;

// A line of /proc/<pid>/status in KiB: VmRSS, or VmHWM (the peak of the resident set so far).
long status_kib(pid_t pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    return 0;
}
long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

void BM_IdleEngine(benchmark::State& state) {
    const char* env = std::getenv("VC_IDLE_SECONDS");
    const int seconds = env && *env ? std::atoi(env) : 60;
    for (auto _ : state) {
        // GLib keeps the first session bus it sees: one private Secret Service for every run of the process.
        static vc_test::SecretServiceSession session;
        vc_test::TempDir data;
        vc_test::FakeCloud cloud;
        cloud.set_open_jobs(Json::array());
        {
            proxy_core::KeyringTokenStore tokens(platform::system_secret_store());
            vc_test::prepare_engine_data(data.path(), proxy_core::AppSettings{}, Json::object(), tokens,
                                         proxy_core::TokenSet{"access-0", "refresh-0", 4'000'000'000, "dev"});
        }
        vc_bench::fill_queue(data / "queue.sqlite", static_cast<vc_bench::QueueFill>(state.range(0)));
        vc_test::ChildProcess child(VC_ENGINE_CHILD, {data.path().string(), cloud.base_url(), "defaults"},
                                    data / "child.log");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const pid_t pid = child.pid();
        const std::size_t requests_before = cloud.requests().size();
        const double cpu_start = cpu_seconds(pid);
        const auto start = Clock::now();
        const long rss_start = rss_kib(pid);
        long rss_max = rss_start;
        for (int i = 0; i < seconds; ++i) {
            std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
            rss_max = std::max(rss_max, rss_kib(pid));
        }
        const double cpu = cpu_seconds(pid) - cpu_start;
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const long rss_end = rss_kib(pid);
        state.SetIterationTime(wall);
        state.counters["cpu_pct_of_core"] = 100 * cpu / wall;
        state.counters["rss_start_kib"] = static_cast<double>(rss_start);
        state.counters["rss_end_kib"] = static_cast<double>(rss_end);
        state.counters["rss_max_kib"] = static_cast<double>(rss_max);
        state.counters["rss_peak_kib"] = static_cast<double>(status_kib(pid, "VmHWM:"));
        state.counters["cpu_s_with_start"] = cpu_seconds(pid);
        state.counters["cloud_requests"] = static_cast<double>(cloud.requests().size() - requests_before);
        child.end(SIGTERM);
    }
}
BENCHMARK(BM_IdleEngine)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
