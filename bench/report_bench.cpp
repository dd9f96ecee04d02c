// Scrubbing an error report's text: a 10 KB message with paths, addresses, dates and numbers spread through it,
// and one without any match (the pattern is compiled once, before the first measured run).
#include <benchmark/benchmark.h>

#include <string>

#include "desktop/scrub.hpp"

namespace {

std::string message(bool with_matches) {
    std::string s;
    int i = 0;
    while (s.size() < 10 * 1024) {
        if (with_matches && i % 4 == 0) {
            s += "Befund /home/praxis/Export/p" + std::to_string(i) + ".gdt von anna" + std::to_string(i) +
                 "@praxis.de am 01.02.1980 Nr 4711" + std::to_string(i) + " ";
        } else {
            s += "Verbindung zum Dienst unterbrochen, neuer Versuch folgt gleich ";
        }
        ++i;
    }
    return s;
}

void BM_ScrubTenKilobytes(benchmark::State& state) {
    const std::string text = message(state.range(0) != 0);
    benchmark::DoNotOptimize(desktop::sentry_report::scrub::scrub_text("warm-up 123"));
    for (auto _ : state) benchmark::DoNotOptimize(desktop::sentry_report::scrub::scrub_text(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrubTenKilobytes)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
