// Orders that waited for one busy device: 31 exam orders for one GDT device are in the cloud's job list when the
// engine starts (as after an outage); a simulated device takes each request file 1 s after it appears. Measured:
// the time from the start until the last request is written, and how many came out of their order.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/engine_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vc_test::EngineHarness;
using Json = nlohmann::json;

constexpr int kOrders = 31;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The device: looks for its request file every 5 ms, takes it 1 s after it appeared and notes whose it was.
class SlowDevice {
public:
    explicit SlowDevice(std::filesystem::path file) : file_(std::move(file)), thread_([this] { run(); }) {}
    ~SlowDevice() {
        stop_ = true;
        thread_.join();
    }
    // The patient numbers in the order the files appeared, with the moments they appeared.
    std::vector<std::pair<int, Clock::time_point>> taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }

private:
    void run() {
        while (!stop_) {
            struct stat st {};
            if (::stat(file_.c_str(), &st) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const auto appeared = Clock::now();
            std::this_thread::sleep_until(appeared + std::chrono::seconds(1));
            const std::string bytes = vc_test::read_file(file_);
            std::filesystem::remove(file_);
            // The patient number: field 3000, "LLL3000<number>\r\n".
            int number = -1;
            if (auto at = bytes.find("3000"); at != std::string::npos) number = std::atoi(bytes.c_str() + at + 4);
            std::lock_guard lock(mutex_);
            taken_.emplace_back(number, appeared);
        }
    }

    std::filesystem::path file_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<int, Clock::time_point>> taken_;
    std::thread thread_;
};

void BM_OrdersForABusyDevice(benchmark::State& state) {
    for (auto _ : state) {
        EngineHarness h;
        // The program's own intervals: a pass of the folders every 3 s, a busy retry every 30 s.
        h.add_device("ekg", "EKG", {"C1"}, Json{{"_test_poll_ms", 3000}});
        h.add_binding("A", "C1");
        Json jobs = Json::array();
        for (int i = 1; i <= kOrders; ++i) {
            char id[37];
            std::snprintf(id, sizeof id, "0b6f4d0e-1c1a-4c3e-9a55-%012d", i);
            jobs.push_back(Json{{"job_id", id},
                                {"status", "received"},
                                {"payload",
                                 {{"type", "exam_order"},
                                  {"device_id", "ekg"},
                                  {"untersuchungsart", "EKG"},
                                  {"patient",
                                   {{"nummer", std::to_string(i)},
                                    {"name", "Muster"},
                                    {"vorname", "Anna"},
                                    {"geburtsdatum", "01011970"},
                                    {"geschlecht", "w"}}}}}});
        }
        h.cloud.set_open_jobs(jobs);
        SlowDevice device(h.export_dir("ekg") / "EXPORT.GDT");
        const auto start = Clock::now();
        if (!h.start()) {
            state.SkipWithError("engine did not start");
            return;
        }
        const auto limit = start + std::chrono::minutes(20);
        while (device.taken().size() < kOrders && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto taken = device.taken();
        h.stop();
        if (taken.size() < kOrders) {
            state.SkipWithError("not every order reached the device");
            return;
        }
        int out_of_order = 0;
        for (std::size_t i = 0; i < taken.size(); ++i) out_of_order += taken[i].first != static_cast<int>(i) + 1;
        const double last = seconds(taken.back().second - start);
        state.SetIterationTime(last);
        state.counters["last_written_s"] = last;
        state.counters["first_written_s"] = seconds(taken.front().second - start);
        state.counters["mean_gap_s"] = seconds(taken.back().second - taken.front().second) / (kOrders - 1);
        state.counters["out_of_order"] = out_of_order;
    }
}
BENCHMARK(BM_OrdersForABusyDevice)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
