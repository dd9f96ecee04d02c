// GDT parse + decode throughput on a few MB of realistic 6310 result files, beside a plain CR LF split
// of the same bytes, and the ratio of the two measured side by side.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gdt/parser.hpp"
#include "support/gdt_fixtures.hpp"

namespace {

// About 4 MB: result files of varying patients and between two and twenty tests.
const std::vector<std::string>& files(gdt::Charset cs) {
    static std::map<gdt::Charset, std::vector<std::string>> cache;
    auto& out = cache[cs];
    if (!out.empty()) return out;
    const char* names[] = {"Müller", "Schäfer", "Öztürk", "Weiß", "Bäcker-Lüdenscheidt", "Nguyen", "Großmann"};
    const char* units[] = {"mmol/l", "µmol/l", "°C", "kg/m²", "mg/dl", "%", "U/l"};
    std::size_t total = 0;
    for (int i = 0; total < 4'000'000; ++i) {
        auto r = vc_test::sample_result();
        r.patient.nummer = std::to_string(100000 + i);
        r.patient.name = names[i % 7];
        r.measurements.clear();
        for (int t = 0; t < 2 + i % 19; ++t) {
            r.measurements.push_back({"T" + std::to_string(t), "Messwert Nr. " + std::to_string(t) + " ±",
                                      std::to_string(i % 97) + "," + std::to_string(t), units[t % 7],
                                      std::to_string(t) + "-" + std::to_string(t + 10)});
        }
        out.push_back(vc_test::gdt_record("6310", vc_test::result_fields(r), cs));
        total += out.back().size();
    }
    return out;
}

std::size_t bytes_of(const std::vector<std::string>& fs) {
    std::size_t n = 0;
    for (const auto& f : fs) n += f.size();
    return n;
}

std::size_t split_lines(const std::vector<std::string>& fs, std::vector<std::string_view>& lines) {
    std::size_t n = 0;
    for (const auto& f : fs) {
        lines.clear();
        std::string_view rest = f;
        while (!rest.empty()) {
            std::size_t at = rest.find("\r\n");
            if (at == std::string_view::npos) {
                lines.push_back(rest);
                break;
            }
            lines.push_back(rest.substr(0, at));
            rest.remove_prefix(at + 2);
        }
        benchmark::DoNotOptimize(lines.data());
        n += lines.size();
    }
    return n;
}

std::size_t parse_all(const std::vector<std::string>& fs, gdt::Charset cs) {
    std::size_t n = 0;
    for (const auto& f : fs) {
        auto msg = gdt::parse(f, cs);
        benchmark::DoNotOptimize(msg);
        n += msg->field_count();
    }
    return n;
}

void BM_LineSplit(benchmark::State& state) {
    const auto& fs = files(gdt::Charset::Cp437);
    std::vector<std::string_view> lines;
    for (auto _ : state) benchmark::DoNotOptimize(split_lines(fs, lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(fs)));
}
BENCHMARK(BM_LineSplit);

void BM_GdtParse(benchmark::State& state) {
    const auto cs = static_cast<gdt::Charset>(state.range(0));
    const auto& fs = files(cs);
    for (auto _ : state) benchmark::DoNotOptimize(parse_all(fs, cs));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(fs)));
    state.SetLabel(std::string(gdt::settings_string(cs)));
}
BENCHMARK(BM_GdtParse)->DenseRange(0, 4);

// Split and parse of the same bytes, alternating pass by pass so that load on a shared machine hits both
// alike; `ratio` is parse throughput as a share of the split's.
void BM_ParseVsSplit(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto cs = static_cast<gdt::Charset>(state.range(0));
    const auto& fs = files(cs);
    std::vector<std::string_view> lines;
    Clock::duration split{}, parse{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(split_lines(fs, lines));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(parse_all(fs, cs));
        auto t2 = Clock::now();
        split += t1 - t0;
        parse += t2 - t1;
    }
    state.counters["ratio_%"] = 100.0 * static_cast<double>(split.count()) / static_cast<double>(parse.count());
    state.SetLabel(std::string(gdt::settings_string(cs)));
}
BENCHMARK(BM_ParseVsSplit)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
