// Scrubbing an error report's text: a 10 KB message with paths, addresses, dates and numbers spread through it,
// one without any match, and one of plain words with a single match of each kind at its end, so that every
// group of the pattern must be tried at every position (the pattern is compiled once, before the measured runs).
#include <benchmark/benchmark.h>

#include <string>

#include "desktop/reports/scrub.hpp"

namespace {

enum Kind { kPlain = 0, kSpread = 1, kOneOfEach = 2 };

std::string message(int kind) {
    std::string s;
    int i = 0;
    const std::string tail =
        kind == kOneOfEach ? "Job 3f2b8c1a-9d4e-4f6a-8b7c-12345678901a an a@b.de, /x/y.gdt, 01.02.1980" : "";
    while (s.size() + tail.size() < 10 * 1024) {
        if (kind == kSpread && i % 4 == 0) {
            s += "Befund /home/praxis/Export/p" + std::to_string(i) + ".gdt von anna" + std::to_string(i) +
                 "@praxis.de am 01.02.1980 Nr 4711" + std::to_string(i) + " ";
        } else {
            s += "Verbindung zum Dienst unterbrochen, neuer Versuch folgt gleich ";
        }
        ++i;
    }
    return s + tail;
}

void BM_ScrubTenKilobytes(benchmark::State& state) {
    const std::string text = message(static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(desktop::sentry_report::scrub::scrub_text("warm-up 123"));
    for (auto _ : state) benchmark::DoNotOptimize(desktop::sentry_report::scrub::scrub_text(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrubTenKilobytes)->Arg(kSpread)->Arg(kPlain)->Arg(kOneOfEach)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
