// The window a one-use refresh token leaves open: from a rotated set's arrival at the token store to the moment it
// is durable in the journal (one write in place and one fdatasync), against what the journal did before (the
// whole journal into "*.tmp", synced, renamed, the folder synced). Run it beside a build to see the disk under
// load; the data folder is a temporary folder on the disk of $TMPDIR (or /var/tmp).
//
//     ninja -C build token_journal_bench && ./build/bench/token_journal_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/secret_store.hpp"
#include "proxy_core/store/token_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace proxy_core;
using Clock = std::chrono::steady_clock;

class FixedKey final : public KeyProvider {
public:
    std::expected<ConfigKey, std::string> key_bytes() const override {
        ConfigKey k{};
        k.fill(5);
        return k;
    }
};

fs::path bench_dir() {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/var/tmp");
    fs::path dir = base / ("token_journal_bench." + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

void report(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
}

// Arrival to durable, as the program does it now; the keyring (in memory here) is asked only afterwards.
void BM_JournalWindow(benchmark::State& state) {
    const fs::path dir = bench_dir();
    auto keyring = std::make_shared<KeyringTokenStore>(std::make_shared<platform::MemorySecretStore>());
    JournaledTokenStore tokens(keyring, dir / "tokens.journal", std::make_shared<FixedKey>());
    (void)tokens.save_pairing("t1", TokenSet{"acc-0", "ref-0", 1000, "dev"});
    (void)tokens.load_all();  // makes the journal ready, as the engine's start does
    Clock::time_point arrived;
    std::vector<double> ms;
    tokens.observe([&](JournaledTokenStore::Mark m, std::string_view, const TokenSet&) {
        if (m == JournaledTokenStore::Mark::received)
            arrived = Clock::now();
        else
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - arrived).count());
    });
    std::int64_t n = 0;
    for (auto _ : state) {
        ++n;
        const std::string s = std::to_string(n);
        (void)tokens.save_tokens("t1", TokenSet{"acc-" + s, "ref-" + s, 1000 + n, "dev"});
    }
    report(state, ms);
    fs::remove_all(dir);
}
BENCHMARK(BM_JournalWindow)->Iterations(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The former window: a journal of the same size written whole beside it, synced, renamed over it, the folder
// synced.
void BM_FormerJournalWindow(benchmark::State& state) {
    const fs::path dir = bench_dir();
    const fs::path path = dir / "tokens.journal", tmp = dir / "tokens.journal.tmp";
    const std::string bytes(400, 'x');
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::fsync(fd) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        ::close(fd);
        fs::rename(tmp, path);
        const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        (void)::fsync(d);
        ::close(d);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        fs::remove(path);  // as the journal went once the keyring held the set
        const int d2 = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        (void)::fsync(d2);
        ::close(d2);
    }
    report(state, ms);
    fs::remove_all(dir);
}
BENCHMARK(BM_FormerJournalWindow)->Iterations(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
