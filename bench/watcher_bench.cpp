// Folder watcher: how long after a file's last write it is reported, and what a device writing slowly beside
// 10,000 files costs the watching process (getrusage, the writer is a child process and not counted).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/file_writers.hpp"
#include "proxy_core/devices/watcher.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

proxy_core::WatchConfig config(const fs::path& dir, std::chrono::milliseconds interval) {
    proxy_core::WatchConfig c;
    c.dir = dir;
    c.patterns = {"*.gdt"};
    c.poll_interval = interval;
    return c;
}

// The next Ready event's path (an empty path when the watch ended).
fs::path next_ready(runtime::Runtime& rt, runtime::Receiver<proxy_core::WatchEvent>& events) {
    for (;;) {
        auto ev = rt.block_on(events.recv());
        if (!ev) return {};
        if (auto* ready = std::get_if<proxy_core::WatchReady>(&*ev)) return ready->path;
    }
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Writes a file the way a slow device does: eight chunks 20 ms apart; returns the time of the last write.
Clock::time_point write_slowly(const fs::path& file) {
    const std::string chunk(512, 'x');
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Clock::time_point last;
    for (int i = 0; i < 8; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        [[maybe_unused]] auto n = ::write(fd, chunk.data(), chunk.size());
        last = Clock::now();
    }
    ::close(fd);
    return last;
}

// Arg: the poll interval in ms. Reports the mean and the largest time from the last write to the report, in
// poll intervals.
void BM_ReportLatency(benchmark::State& state) {
    const auto interval = std::chrono::milliseconds(state.range(0));
    vc_test::TempDir dir;
    runtime::Runtime rt(2);
    auto [events, handle] = proxy_core::watch(rt.executor(), config(dir.path(), interval));
    std::this_thread::sleep_for(interval / 2);  // the first pass is done
    double sum = 0, worst = 0;
    int n = 0;
    for (auto _ : state) {
        const fs::path file = dir / ("r" + std::to_string(n) + ".gdt");
        const auto last_write = write_slowly(file);
        const fs::path reported = next_ready(rt, events);
        const double late = std::chrono::duration<double>(Clock::now() - last_write).count();
        state.SetIterationTime(late);
        if (reported != file) state.SkipWithError("unexpected report");
        const double in_intervals = late / std::chrono::duration<double>(interval).count();
        sum += in_intervals;
        worst = std::max(worst, in_intervals);
        ++n;
    }
    state.counters["mean_intervals"] = sum / n;
    state.counters["max_intervals"] = worst;
}
BENCHMARK(BM_ReportLatency)->Arg(500)->Arg(3000)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// Arg: the poll interval in ms. A child process appends 64 bytes every 50 ms to one file beside 10,000 reported
// *.gdt files for six poll intervals; reports the watching process's CPU time as a share of one core.
void BM_SlowWriterBeside10000Files(benchmark::State& state) {
    const auto interval = std::chrono::milliseconds(state.range(0));
    vc_test::TempDir dir;
    for (int i = 0; i < 10000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.gdt", i);
        std::FILE* f = std::fopen((dir / name).c_str(), "wb");
        std::fputs("8000 6310 old result\r\n", f);
        std::fclose(f);
    }
    const auto writing = interval * 6;

    // Forked before the runtime's threads exist; the child only writes and sleeps.
    int go[2];
    if (::pipe(go) != 0) return state.SkipWithError("pipe");
    const std::string slow = (dir / "slow.gdt").string();
    const pid_t child = ::fork();
    if (child == 0) {
        char c;
        if (::read(go[0], &c, 1) != 1) ::_exit(1);
        int fd = ::open(slow.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const char bytes[64] = {};
        const auto end = Clock::now() + writing;
        while (Clock::now() < end) {
            [[maybe_unused]] auto n = ::write(fd, bytes, sizeof bytes);
            timespec ts{0, 50'000'000};
            ::nanosleep(&ts, nullptr);
        }
        ::_exit(0);
    }

    runtime::Runtime rt(2);
    auto [events, handle] = proxy_core::watch(rt.executor(), config(dir.path(), interval));
    for (int i = 0; i < 10000; ++i) next_ready(rt, events);  // the old files are reported and stay
    for (auto _ : state) {
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        [[maybe_unused]] auto w = ::write(go[1], "g", 1);
        int status = 0;
        ::waitpid(child, &status, 0);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;
        state.SetIterationTime(wall);
        state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    }
    ::close(go[0]);
    ::close(go[1]);
}
BENCHMARK(BM_SlowWriterBeside10000Files)->Arg(500)->Arg(3000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// What the check for a writer adds to the open test of a ready file: the read lease taken and given back.
void BM_WriterCheck(benchmark::State& state) {
    vc_test::TempDir tmp;
    vc_test::write_file(tmp / "r.gdt", std::string(4096, 'x'));
    const int fd = ::open((tmp / "r.gdt").c_str(), O_RDONLY | O_CLOEXEC);
    for (auto _ : state) benchmark::DoNotOptimize(platform::open_for_writing(fd));
    ::close(fd);
}
BENCHMARK(BM_WriterCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
