// GDT parse + decode throughput on a few MB of realistic 6310 result files, beside a plain CR LF split
// of the same bytes; the ratio of the two is printed at the end of the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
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

void BM_LineSplit(benchmark::State& state) {
    const auto& fs = files(gdt::Charset::Cp437);
    std::vector<std::string_view> lines;
    for (auto _ : state) {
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
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(fs)));
}
BENCHMARK(BM_LineSplit);

void BM_GdtParse(benchmark::State& state) {
    const auto cs = static_cast<gdt::Charset>(state.range(0));
    const auto& fs = files(cs);
    for (auto _ : state) {
        for (const auto& f : fs) {
            auto msg = gdt::parse(f, cs);
            benchmark::DoNotOptimize(msg);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(fs)));
    state.SetLabel(std::string(gdt::settings_string(cs)));
}
BENCHMARK(BM_GdtParse)->DenseRange(0, 4);

// Keeps each run's throughput so that the ratio can be printed after the console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates.emplace_back(r.benchmark_name(), r.report_label, it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Rate {
        Rate(std::string n, std::string l, double v) : name(std::move(n)), label(std::move(l)), value(v) {}
        std::string name, label;
        double value;
    };
    std::vector<Rate> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double split = 0;
    for (const auto& r : reporter.rates)
        if (r.name.starts_with("BM_LineSplit")) split = r.value;
    if (split > 0) {
        std::printf("\nparse + decode vs. plain line split (same bytes, same run):\n");
        for (const auto& r : reporter.rates)
            if (r.name.starts_with("BM_GdtParse"))
                std::printf("  %-13s %6.1f MB/s  %5.1f %%\n", r.label.c_str(), r.value / 1e6, 100.0 * r.value / split);
        std::printf("  line split    %6.1f MB/s\n", split / 1e6);
    }
    benchmark::Shutdown();
    return 0;
}
