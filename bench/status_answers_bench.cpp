// Many orders that fail at once: N exam orders for a device the practice does not have are in the cloud's list
// when the engine starts. The cloud answers every status report with its whole open list, from which a job leaves
// once it is reported "failed" (as the real cloud does), so the answers add up to the square of N. Two good orders
// for two real devices enter the list when the first failure arrives. Measured: the engine's CPU time until every
// failure is reported and the outbox is empty (the process's time less the fake cloud's thread and this one), the
// time from the good orders' arrival in the list to their request files, and the bytes of all answers.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "support/engine_harness.hpp"
#include "support/open_list_cloud.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vc_test::EngineHarness;
using Json = nlohmann::json;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double process_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}
double thread_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

Json order(const std::string& id, const std::string& device, const std::string& nummer) {
    return Json{{"job_id", id},
                {"status", "received"},
                {"payload",
                 {{"type", "exam_order"},
                  {"device_id", device},
                  {"untersuchungsart", "EKG"},
                  {"patient",
                   {{"nummer", nummer},
                    {"name", "Muster"},
                    {"vorname", "Anna"},
                    {"geburtsdatum", "01011970"},
                    {"geschlecht", "w"}}}}}};
}

std::string job_id(long n) {
    char id[48];
    std::snprintf(id, sizeof id, "0b6f4d0e-1c1a-4c3e-9a55-%012ld", n);
    return id;
}

void BM_FailingOrdersAndTwoGoodOnes(benchmark::State& state) {
    const long n = state.range(0);
    for (auto _ : state) {
        EngineHarness h;
        h.add_device("ekg1", "EKG 1", {"C1"}, Json{{"_test_poll_ms", 3000}});
        h.add_device("ekg2", "EKG 2", {"C1"}, Json{{"_test_poll_ms", 3000}});
        h.add_binding("A", "C1");
        vc_test::OpenListCloud list(h.cloud);
        for (long i = 1; i <= n; ++i) list.add(order(job_id(i), "unbekannt", std::to_string(i)));

        std::once_flag once;
        std::atomic<std::int64_t> added_ns{0};
        list.on_report([&](const std::string&, const std::string& status) {
            if (status != "failed") return;
            std::call_once(once, [&] {
                list.add(order(job_id(900'001), "ekg1", "900001"));
                list.add(order(job_id(900'002), "ekg2", "900002"));
                added_ns = Clock::now().time_since_epoch().count();
            });
        });

        const double cpu_before = process_cpu();
        const double own_before = thread_cpu();
        const auto start = Clock::now();
        if (!h.start()) {
            state.SkipWithError("engine did not start");
            return;
        }
        const auto limit = start + std::chrono::minutes(30);
        Clock::time_point good[2]{};
        Clock::time_point done{};
        const char* devices[2] = {"ekg1", "ekg2"};
        while (Clock::now() < limit) {
            for (int d = 0; d < 2; ++d) {
                const auto file = h.export_dir(devices[d]) / "EXPORT.GDT";
                if (good[d] == Clock::time_point{} && std::filesystem::exists(file)) good[d] = Clock::now();
            }
            if (done == Clock::time_point{} && list.reports("failed") >= static_cast<std::size_t>(n) &&
                h.reader().job_status_pending("A").value().empty())
                done = Clock::now();
            if (done != Clock::time_point{} && good[0] != Clock::time_point{} && good[1] != Clock::time_point{}) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const double cpu = process_cpu() - cpu_before - (thread_cpu() - own_before);
        const double cloud_cpu = list.cpu_seconds();
        const std::uint64_t bytes = h.cloud.body_bytes_sent();
        h.stop();
        if (done == Clock::time_point{} || good[0] == Clock::time_point{} || good[1] == Clock::time_point{}) {
            state.SkipWithError("not every failure was reported or a good order did not reach its device");
            return;
        }
        const Clock::time_point added{Clock::duration(added_ns.load())};
        const double all_s = seconds(done - start);
        state.SetIterationTime(all_s);
        state.counters["engine_cpu_s"] = cpu - cloud_cpu;
        state.counters["cloud_cpu_s"] = cloud_cpu;
        state.counters["all_reported_s"] = all_s;
        state.counters["good_after_s"] = seconds(std::max(good[0], good[1]) - added);
        state.counters["answers_mb"] = static_cast<double>(bytes) / 1e6;
    }
}
BENCHMARK(BM_FailingOrdersAndTwoGoodOnes)
    ->Arg(1000)
    ->Arg(3000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
