// A running engine at rest: one binding, one GDT device, the engine's and the settings' own intervals (poll every
// 30 s, device folder every 3 s). The engine runs in a child process (tests/crash/engine_child.cpp) against the
// fake cloud of this process; its CPU time and resident set are read from /proc/<pid>/stat and
// /proc/<pid>/status once a second. $VC_IDLE_SECONDS sets the measured time (default 60 s, after 5 s to settle).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "proc_stats.hpp"
#include "platform/secret_store.hpp"
#include "proxy_core/token_store.hpp"
#include "support/child_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

using vc_bench::cpu_seconds;
using vc_bench::rss_kib;

void BM_IdleEngine(benchmark::State& state) {
    const char* env = std::getenv("VC_IDLE_SECONDS");
    const int seconds = env && *env ? std::atoi(env) : 60;
    for (auto _ : state) {
        vc_test::SecretServiceSession session;
        vc_test::TempDir data;
        vc_test::FakeCloud cloud;
        cloud.set_open_jobs(Json::array());
        {
            proxy_core::KeyringTokenStore tokens(platform::system_secret_store());
            vc_test::prepare_engine_data(data.path(), proxy_core::AppSettings{}, Json::object(), tokens,
                                         proxy_core::TokenSet{"access-0", "refresh-0", 4'000'000'000, "dev"});
        }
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
        state.counters["cloud_requests"] = static_cast<double>(cloud.requests().size() - requests_before);
        child.end(SIGTERM);
    }
}
BENCHMARK(BM_IdleEngine)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
