// The desktop program with its window (the driven build, apps/desktop/backend/tests/program/driven_main.cpp) on a
// virtual display: run it under tests/support/gui-session.
//   BM_ColdStart: from the start of the process to the window's first paint of the page (two animation frames
//     after the page has loaded), each start with a fresh HOME and data directory; where the page's part went
//     (its navigation, its document fetched, the document ready, the first contentful paint).
//   BM_Idle/shown:0|1/about:0|1: paired to the fake cloud, the window hidden or shown, on the overview page or
//     the software list: CPU time and resident set of the program and of the web engine's
//     helper processes over $VC_IDLE_SECONDS (60 s) after $VC_IDLE_SETTLE_SECONDS (5 s) to settle; the web
//     process's main thread per 3 s tick, and with $VC_REST_THREADS every thread's share.
//   BM_AtRest: side by side on the same display, $VC_REST_ROUNDS (two) rounds of six subjects, $VC_REST_SECONDS
//     (120 s) each:
//     the program on the overview with its window closed, the same program shown, a bare window showing a
//     static page (bench/bare_window), the same window sending one script message every 3 s (--poll: the least
//     a page costs that polls as ours must), the same with one text moving on each answer (--poll-text: one
//     frame drawn per poll, as the overview's relative times draw) and the engine alone
//     (tests/crash/engine_child.cpp). CPU of each
//     subject with its web engine's processes; the ratio of the program to the bare window plus the engine, and
//     to the polling bare window plus the engine; how often the page's document changed meanwhile. With
//     $VC_REST_THREADS set, each subject's threads are listed with their CPU and wake-ups.
//   BM_FrameCost / BM_BareFrameCost: what one frame drawn for one changed text costs, in the program's window on
//     the overview and in the bare window, each against the same turns without the change.
//   BM_TickParts: a shown overview's tick in parts: the page's own script, the second command, a round trip, the
//     frame of the moved text.
// $VC_WINDOW_PROGRAM names another build of the driven program to measure in place of this one.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <csignal>
#include <cstdio>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "driver_client.hpp"
#include "platform/secret_store.hpp"
#include "proc_stats.hpp"
#include "proxy_core/store/token_store.hpp"
#include "support/child_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;

vc_test::SecretServiceSession& keyring() {
    static vc_test::SecretServiceSession session;
    return session;
}

// The driven build, or another one named by $VC_WINDOW_PROGRAM (an older build, to measure two side by side).
std::string program() {
    const char* other = std::getenv("VC_WINDOW_PROGRAM");
    return other && *other ? other : VC_DRIVEN_PROGRAM;
}

// One started program with its folders, its control socket and a fake cloud.
struct Running {
    vc_test::TempDir dir;
    vc_test::FakeCloud cloud;
    std::string socket = (dir / "driver.sock").string();
    std::unique_ptr<vc_test::ChildProcess> child;

    void start() {
        child =
            std::make_unique<vc_test::ChildProcess>(program(), std::vector<std::string>{}, dir / "output.log",
                                                    vc_program::program_env(dir / "home", socket, cloud.base_url()));
    }
    json request(const json& what) { return vc_program::driver_request(socket, what, kLimit); }
    // The steady-clock time of the first paint, waiting for it.
    std::int64_t painted() {
        const auto deadline = Clock::now() + kLimit;
        while (Clock::now() < deadline) {
            const auto ns = request({{"op", "painted"}}).value("value", json(0)).get<std::int64_t>();
            if (ns != 0) return ns;
            std::this_thread::sleep_for(2ms);
        }
        return 0;
    }
    std::string invoke(const std::string& cmd) {
        json r = request({{"op", "script"},
                          {"body", "try { return 'ok ' + JSON.stringify(await window.vcBridge.invoke('" + cmd +
                                       "', {})); } catch (e) { return 'err ' + e; }"}});
        json text = json::parse(r.value("value", ""), nullptr, false);
        return text.is_string() ? text.get<std::string>() : std::string();
    }
    std::string hash() {
        json text = json::parse(request({{"op", "script"}, {"body", "return location.hash"}}).value("value", ""),
                                nullptr, false);
        return text.is_string() ? text.get<std::string>() : std::string();
    }
    // Waits until the page shows `route`; false when it does not within the limit.
    bool wait_for_route(const std::string& route) {
        const auto deadline = Clock::now() + kLimit;
        while (Clock::now() < deadline) {
            if (hash() == route) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Starts, pairs with the fake cloud (which approves at once) and shows `route`; false when any step fails.
    // The frame leaves the pairing page on its own once its poll sees the binding; a route set before that
    // would be taken back to the overview.
    bool start_paired(const std::string& route) {
        start();
        if (painted() == 0 || invoke("start_device_authorization").rfind("ok", 0) != 0 ||
            invoke("poll_activation").find("approved") == std::string::npos || !wait_for_route("#/"))
            return false;
        if (!request({{"op", "script"}, {"body", "location.hash = '" + route + "'; return null;"}}).value("ok", false))
            return false;
        return wait_for_route(route);
    }
    // The number of changes to the page's document (mutation records) since the last call; -1 when the page
    // cannot tell. The first call starts the count.
    long count_changes() {
        json r = request({{"op", "script"},
                          {"body",
                           "if (!window.restChanges) { window.restChanges = { n: 0 }; new MutationObserver((l) => { "
                           "window.restChanges.n += l.length; }).observe(document, { subtree: true, childList: "
                           "true, attributes: true, characterData: true }); } const n = window.restChanges.n; "
                           "window.restChanges.n = 0; return n;"}});
        json n = json::parse(r.value("value", ""), nullptr, false);
        return n.is_number_integer() ? n.get<long>() : -1;
    }
    void quit() {
        request({{"op", "tray"}, {"id", "quit"}});
        child->wait_for_exit(kLimit);
    }
};

// Where a start's time went in the page, from its own timings: the milliseconds from the process's start to the
// page's navigation, and from the navigation to its document fetched, the document ready (the frame's script has
// run by then: a module script runs before it) and the first contentful paint.
struct PageTimes {
    double navigation = 0, document = 0, ready = 0, contentful = 0;
};

void BM_ColdStart(benchmark::State& state) {
    keyring();
    double loop_ms = 0;
    PageTimes sum;
    for (auto _ : state) {
        Running r;
        const auto begin = Clock::now();
        const double begin_wall_ms =
            std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
        r.start();
        // The control socket listens once the window and the tray exist, as the main loop starts.
        while (r.request({{"op", "uri"}}).value("ok", false) == false && Clock::now() - begin < kLimit)
            std::this_thread::sleep_for(1ms);
        loop_ms += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        const std::int64_t painted = r.painted();
        if (painted == 0) {
            state.SkipWithError("no first paint");
            break;
        }
        const auto begin_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(begin.time_since_epoch()).count();
        state.SetIterationTime(static_cast<double>(painted - begin_ns) / 1e9);
        json t = json::parse(r.request({{"op", "script"},
                                        {"body",
                                         "const n = performance.getEntriesByType('navigation')[0]; const f = "
                                         "performance.getEntriesByName('first-contentful-paint')[0]; return { origin: "
                                         "performance.timeOrigin, document: n ? n.responseEnd : -1, ready: n ? "
                                         "n.domContentLoadedEventEnd : -1, contentful: f ? f.startTime : -1 };"}})
                                 .value("value", ""),
                             nullptr, false);
        if (t.is_object()) {
            sum.navigation += t.value("origin", 0.0) - begin_wall_ms;
            sum.document += t.value("document", -1.0);
            sum.ready += t.value("ready", -1.0);
            sum.contentful += t.value("contentful", -1.0);
        }
        r.quit();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["to_main_loop_ms"] = loop_ms / n;
    state.counters["to_navigation_ms"] = sum.navigation / n;
    state.counters["then_document_ms"] = sum.document / n;
    state.counters["then_ready_ms"] = sum.ready / n;
    state.counters["then_contentful_ms"] = sum.contentful / n;
}
BENCHMARK(BM_ColdStart)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Idle(benchmark::State& state) {
    const bool shown = state.range(0) != 0;
    // The overview polls its counters every 3 s; the software list polls nothing but the frame's link status.
    const char* route = state.range(1) == 0 ? "#/" : "#/about/libraries";
    const char* env = std::getenv("VC_IDLE_SECONDS");
    const int seconds = env && *env ? std::atoi(env) : 60;
    // A longer settling ($VC_IDLE_SETTLE_SECONDS) shows what the page costs once its script is compiled.
    const char* settle_env = std::getenv("VC_IDLE_SETTLE_SECONDS");
    const int settle = settle_env && *settle_env ? std::atoi(settle_env) : 5;
    keyring();
    for (auto _ : state) {
        Running r;
        if (!r.start_paired(route)) {
            state.SkipWithError("the program did not start and pair");
            break;
        }
        if (!shown) r.request({{"op", "close"}});
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        const pid_t pid = r.child->pid();
        const auto tree = vc_bench::process_tree(pid);
        auto tree_cpu = [&] {
            double s = 0;
            for (pid_t p : tree) s += vc_bench::cpu_seconds(p);
            return s;
        };
        auto tree_rss = [&] {
            long k = 0;
            for (pid_t p : tree) k += vc_bench::rss_kib(p);
            return k;
        };
        const auto threads0 = vc_bench::thread_times(tree);
        const double cpu0 = vc_bench::cpu_seconds(pid), tree_cpu0 = tree_cpu();
        const long rss0 = vc_bench::rss_kib(pid), tree_rss0 = tree_rss();
        long rss_max = rss0;
        const auto start = Clock::now();
        for (int i = 0; i < seconds; ++i) {
            std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
            rss_max = std::max(rss_max, vc_bench::rss_kib(pid));
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
        // The web process's main thread per 3 s tick: where the page's script on each poll runs (its frames too).
        double web_main_ms = 0;
        const char* threads_env = std::getenv("VC_REST_THREADS");
        for (const auto& t : vc_bench::thread_rates(threads0, vc_bench::thread_times(tree), wall)) {
            if (t.name == "WebKitWebProces/(main)") web_main_ms = t.cpu_ms_per_s * 3;
            if (threads_env && *threads_env && t.cpu_ms_per_s >= 0.01)
                std::printf("  %-40s %7.3f ms/s %7.2f wake-ups/s\n", t.name.c_str(), t.cpu_ms_per_s, t.wakeups_per_s);
        }
        std::fflush(stdout);
        state.counters["web_main_ms_per_tick"] = web_main_ms;
        state.counters["visible"] = r.request({{"op", "visible"}}).value("value", false) ? 1 : 0;
        state.counters["page_hidden"] =
            r.request({{"op", "script"}, {"body", "return document.visibilityState"}}).value("value", "") ==
            "\"hidden\"";
        state.counters["on_route"] = r.hash() == route;
        state.counters["cpu_pct_of_core"] = 100 * (vc_bench::cpu_seconds(pid) - cpu0) / wall;
        state.counters["tree_cpu_pct_of_core"] = 100 * (tree_cpu() - tree_cpu0) / wall;
        state.counters["processes"] = static_cast<double>(tree.size());
        state.counters["rss_start_kib"] = static_cast<double>(rss0);
        state.counters["rss_end_kib"] = static_cast<double>(vc_bench::rss_kib(pid));
        state.counters["rss_max_kib"] = static_cast<double>(rss_max);
        state.counters["tree_rss_start_kib"] = static_cast<double>(tree_rss0);
        state.counters["tree_rss_end_kib"] = static_cast<double>(tree_rss());
        r.quit();
    }
}
BENCHMARK(BM_Idle)
    ->ArgNames({"shown", "about"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// What one bridge call costs the program, paired, with the window hidden: 100 calls one after another.
void BM_CommandCost(benchmark::State& state) {
    static const char* kCommands[] = {"get_link_status", "get_overview_counters", "get_app_info"};
    const char* command = kCommands[state.range(0)];
    state.SetLabel(command);
    keyring();
    for (auto _ : state) {
        Running r;
        if (!r.start_paired("#/about/libraries")) {
            state.SkipWithError("the program did not start and pair");
            break;
        }
        r.request({{"op", "close"}});
        const pid_t pid = r.child->pid();
        const double cpu0 = vc_bench::cpu_seconds(pid);
        const auto start = Clock::now();
        r.request({{"op", "script"},
                   {"body", std::string("for (let i = 0; i < 100; ++i) await window.vcBridge.invoke('") + command +
                                "', {}); return null;"}});
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall / 100);
        state.counters["cpu_ms_per_call"] = 1000 * (vc_bench::cpu_seconds(pid) - cpu0) / 100;
        r.quit();
    }
}
BENCHMARK(BM_CommandCost)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// What one frame of the shown overview costs when one text changes: the program with its web processes over
// 60 turns of an animation frame and 100 ms, once as they are and once changing the first account's "Letzte
// Verbindung" on each turn (one frame drawn each); the difference per turn is the frame (`frame_ms`), the first
// span's CPU per turn what a turn costs without drawing (`turn_ms`, the page's own polls included).
// $VC_FRAME_CSS is added to the page as a style sheet first (to try what a rule does to the frame).
void BM_FrameCost(benchmark::State& state) {
    constexpr int kChanges = 60;
    const char* css = std::getenv("VC_FRAME_CSS");
    // To try another page in the same window: $VC_FRAME_SETUP runs in the page first, and the text changed is
    // the first element $VC_FRAME_SELECTOR names.
    const char* setup = std::getenv("VC_FRAME_SETUP");
    const char* selector_env = std::getenv("VC_FRAME_SELECTOR");
    const std::string selector = selector_env && *selector_env ? selector_env : ".account-card .stat .value";
    keyring();
    for (auto _ : state) {
        (void)proxy_core::KeyringTokenStore(platform::system_secret_store()).clear_all();
        Running r;
        if (!r.start_paired("#/")) {
            state.SkipWithError("the program did not start and pair");
            break;
        }
        if (css && *css)
            r.request({{"op", "script"},
                       {"body", "const s = document.createElement('style'); s.textContent = " + json(css).dump() +
                                    "; document.head.appendChild(s); return null;"}});
        if (setup && *setup) r.request({{"op", "script"}, {"body", setup}});
        std::this_thread::sleep_for(5s);
        const auto tree = vc_bench::process_tree(r.child->pid());
        auto cpu = [&] {
            double s = 0;
            for (pid_t p : tree) s += vc_bench::cpu_seconds(p);
            return s;
        };
        // The same loop in both spans, 60 turns of an animation frame and 100 ms, the text changed only in the
        // second; with $VC_FRAME_WITH_CALL each turn first asks the program for its link status, as a poll does.
        const char* with_call = std::getenv("VC_FRAME_WITH_CALL");
        const std::string call = with_call && *with_call ? "await window.vcBridge.invoke('get_link_status', {}); " : "";
        auto loop = [&](bool change) {
            return "const v = document.querySelector(" + json(selector).dump() + "); if (!v) return -1; let n = 0; " +
                   "for (let i = 0; i < " + std::to_string(kChanges) + "; ++i) { " + call +
                   (change ? "v.textContent = 'vor ' + (i % 50 + 10) + ' Sekunden'; " : "") +
                   "await new Promise((res) => requestAnimationFrame(() => { ++n; res(); })); "
                   "await new Promise((res) => setTimeout(res, 100)); } return n;";
        };
        // With $VC_FRAME_PLAIN_REST the first span is a plain wait of the same length: `frame_ms` is then the whole
        // frame, its rendering update included.
        const char* plain = std::getenv("VC_FRAME_PLAIN_REST");
        const std::string at_rest = plain && *plain ? "await new Promise((res) => setTimeout(res, " +
                                                          std::to_string(kChanges * 100) + ")); return 0;"
                                                    : loop(false);
        const std::string changing = loop(true);
        double rest = 0, changed = 0, extra = 0, turns = 0;
        long frames = 0;
        for (int round = 0; round < 2; ++round) {
            const double c0 = cpu();
            const auto t0 = Clock::now();
            r.request({{"op", "script"}, {"body", at_rest}});
            const double w0 = std::chrono::duration<double>(Clock::now() - t0).count();
            const double c1 = cpu();
            const auto t1 = Clock::now();
            json n = json::parse(r.request({{"op", "script"}, {"body", changing}}).value("value", ""), nullptr, false);
            const double w1 = std::chrono::duration<double>(Clock::now() - t1).count();
            const double c2 = cpu();
            rest += (c1 - c0) / w0;
            changed += (c2 - c1) / w1;
            extra += (c2 - c1) - (c1 - c0) / w0 * w1;
            turns += c1 - c0;
            frames += n.is_number_integer() ? n.get<long>() : -1;
        }
        // Per change: the CPU of the changing span beyond what the same time at rest costs.
        state.counters["frame_ms"] = 1000 * extra / (2 * kChanges);
        state.counters["turn_ms"] = 1000 * turns / (2 * kChanges);
        state.counters["rest_pct"] = 100 * rest / 2;
        state.counters["changing_pct"] = 100 * changed / 2;
        state.counters["frames"] = static_cast<double>(frames) / 2;
        state.SetIterationTime(1);
        r.quit();
    }
}
BENCHMARK(BM_FrameCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same for the bare window (bench/bare_window --frames, or --frames-poll with $VC_FRAME_WITH_CALL): its page
// marks the two spans of 60 turns, the second changing its text on each. $VC_FRAME_BARE_ENV adds variables
// (NAME=VALUE, space-separated) to its environment.
void BM_BareFrameCost(benchmark::State& state) {
    constexpr int kChanges = 60;
    for (auto _ : state) {
        vc_test::TempDir dir;
        auto env = vc_program::program_env(dir / "home", "", "");
        if (const char* extra = std::getenv("VC_FRAME_BARE_ENV")) {
            std::istringstream words(extra);
            for (std::string w; words >> w;)
                if (auto eq = w.find('='); eq != std::string::npos) env.emplace_back(w.substr(0, eq), w.substr(eq + 1));
        }
        const char* with_call = std::getenv("VC_FRAME_WITH_CALL");
        const char* plain = std::getenv("VC_FRAME_PLAIN_REST");
        std::vector<std::string> args{with_call && *with_call ? "--frames-poll" : "--frames"};
        if (plain && *plain) args.emplace_back("--plain-rest");
        vc_test::ChildProcess bare(VC_BARE_WINDOW, args, dir / "output.log", env);
        std::vector<pid_t> tree;
        auto cpu = [&] {
            double s = 0;
            for (pid_t p : tree) s += vc_bench::cpu_seconds(p);
            return s;
        };
        // The CPU and the time at the page's mark `n`; a negative CPU when it never comes.
        auto at_mark = [&](int n) {
            const std::string line = "mark " + std::to_string(n);
            const auto deadline = Clock::now() + kLimit;
            while (Clock::now() < deadline) {
                std::ifstream log(dir / "output.log");
                std::stringstream text;
                text << log.rdbuf();
                if (text.str().find(line) != std::string::npos) {
                    if (tree.empty()) tree = vc_bench::process_tree(bare.pid());
                    return std::pair{cpu(), Clock::now()};
                }
                std::this_thread::sleep_for(5ms);
            }
            return std::pair{-1.0, Clock::now()};
        };
        const auto [c1, t1] = at_mark(1);
        const auto [c2, t2] = at_mark(2);
        const auto [c3, t3] = at_mark(3);
        if (c1 < 0 || c2 < 0 || c3 < 0) {
            state.SkipWithError("the bare window did not mark its spans");
            break;
        }
        const double w_rest = std::chrono::duration<double>(t2 - t1).count();
        const double w_changing = std::chrono::duration<double>(t3 - t2).count();
        state.counters["frame_ms"] = 1000 * ((c3 - c2) - (c2 - c1) / w_rest * w_changing) / kChanges;
        state.counters["turn_ms"] = 1000 * (c2 - c1) / kChanges;
        state.counters["rest_pct"] = 100 * (c2 - c1) / w_rest;
        state.counters["changing_pct"] = 100 * (c3 - c2) / w_changing;
        state.SetIterationTime(1);
        bare.end(SIGTERM);
    }
}
BENCHMARK(BM_BareFrameCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Where a shown overview's 3 s tick goes: the program with its web processes over $VC_TICK_TURNS (20) ticks of each
// kind, the web process's main thread and all together, per tick. First the page as it is (its own clock). Then
// the page's clocks are stopped (the page is told it is hidden; the window still draws) and a script does the bare
// part of a tick every 3 s: both polls in one message and one text moved, the link status alone and the text, the
// text alone. The page's own script per tick is the first less the second; the second command the second less
// the third; a round trip the third less the fourth.
void BM_TickParts(benchmark::State& state) {
    const char* turns_env = std::getenv("VC_TICK_TURNS");
    const int turns = turns_env && *turns_env ? std::atoi(turns_env) : 20;
    keyring();
    for (auto _ : state) {
        (void)proxy_core::KeyringTokenStore(platform::system_secret_store()).clear_all();
        Running r;
        if (!r.start_paired("#/")) {
            state.SkipWithError("the program did not start and pair");
            break;
        }
        std::this_thread::sleep_for(20s);
        const auto tree = vc_bench::process_tree(r.child->pid());
        auto cpu = [&] {
            double s = 0;
            for (pid_t p : tree) s += vc_bench::cpu_seconds(p);
            return s;
        };
        auto web_main_ns = [&] {
            for (const auto& [key, t] : vc_bench::thread_times(tree))
                if (t.name == "WebKitWebProces/(main)") return t.run_ns;
            return 0.0;
        };
        // Per tick: the web process's main thread and the whole tree, in ms.
        auto measure = [&](const std::string& body) {
            const double c0 = cpu(), m0 = web_main_ns();
            const auto t0 = Clock::now();
            if (body.empty())
                std::this_thread::sleep_until(t0 + std::chrono::seconds(3 * turns));
            else
                r.request({{"op", "script"}, {"body", body}});
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            const double ticks = wall / 3;
            return std::pair{(web_main_ns() - m0) / 1e6 / ticks, 1000 * (cpu() - c0) / ticks};
        };
        const auto page = measure("");
        r.request({{"op", "script"},
                   {"body",
                    "Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' }); "
                    "document.dispatchEvent(new Event('visibilitychange')); return null;"}});
        auto loop = [&](const std::string& calls) {
            return "const v = document.querySelector('.account-card .stat .value'); if (!v) return -1; for (let i = 0; "
                   "i < " +
                   std::to_string(turns) + "; ++i) { const t0 = Date.now(); " + calls +
                   "v.textContent = 'vor ' + (i % 50 + 10) + ' Sekunden'; await new Promise((res) => setTimeout(res, "
                   "Math.max(0, 3000 - (Date.now() - t0)))); } return 0;";
        };
        const std::string link = "window.vcBridge.invoke('get_link_status', {})";
        const std::string counters = "window.vcBridge.invoke('get_overview_counters', {})";
        const auto both = measure(loop("let a, b; window.vcBridge.together(() => { a = " + link + "; b = " + counters +
                                       "; }); await Promise.all([a, b]); "));
        const auto alone = measure(loop("await " + link + "; "));
        const auto text = measure(loop(""));
        state.counters["page_web_main_ms"] = page.first;
        state.counters["page_ms"] = page.second;
        state.counters["both_web_main_ms"] = both.first;
        state.counters["both_ms"] = both.second;
        state.counters["link_web_main_ms"] = alone.first;
        state.counters["link_ms"] = alone.second;
        state.counters["text_web_main_ms"] = text.first;
        state.counters["text_ms"] = text.second;
        state.SetIterationTime(1);
        r.quit();
    }
}
BENCHMARK(BM_TickParts)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// CPU of `pid` and the processes below it (looked up anew: the web engine starts its own) over `seconds`, as a
// percentage of one core. With $VC_REST_THREADS set, each kind of thread's share is printed under `what`.
double tree_cpu_pct(pid_t pid, int seconds, const char* what) {
    const auto tree = vc_bench::process_tree(pid);
    auto cpu = [&] {
        double s = 0;
        for (pid_t p : tree) s += vc_bench::cpu_seconds(p);
        return s;
    };
    const char* threads_env = std::getenv("VC_REST_THREADS");
    const bool threads = threads_env && *threads_env;
    const auto threads0 = threads ? vc_bench::thread_times(tree) : decltype(vc_bench::thread_times(tree)){};
    const double cpu0 = cpu();
    const auto start = Clock::now();
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double pct = 100 * (cpu() - cpu0) / wall;
    if (threads) {
        std::printf("%s: %.2f %% of a core\n", what, pct);
        for (const auto& t : vc_bench::thread_rates(threads0, vc_bench::thread_times(tree), wall))
            if (t.cpu_ms_per_s >= 0.01)
                std::printf("  %-40s %7.3f ms/s %7.2f wake-ups/s\n", t.name.c_str(), t.cpu_ms_per_s, t.wakeups_per_s);
        std::fflush(stdout);
    }
    return pct;
}

// CPU of the bare window (bench/bare_window) started with `args`, as tree_cpu_pct measures it after `settle`.
double bare_window_pct(std::vector<std::string> args, int seconds, std::chrono::seconds settle, const char* what) {
    vc_test::TempDir dir;
    vc_test::ChildProcess bare(VC_BARE_WINDOW, std::move(args), dir / "output.log",
                               vc_program::program_env(dir / "home", "", ""));
    std::this_thread::sleep_for(settle);
    const double pct = tree_cpu_pct(bare.pid(), seconds, what);
    bare.end(SIGTERM);
    return pct;
}

void BM_AtRest(benchmark::State& state) {
    const char* env = std::getenv("VC_REST_SECONDS");
    const int seconds = env && *env ? std::atoi(env) : 120;
    const char* rounds_env = std::getenv("VC_REST_ROUNDS");
    const int round_count = rounds_env && *rounds_env ? std::atoi(rounds_env) : 2;
    constexpr auto kSettle = 5s;
    keyring();
    struct Figures {
        double hidden = 0, shown = 0, bare = 0, bare_poll = 0, bare_text = 0, engine = 0;
        long hidden_changes = -1, shown_changes = -1;
    };
    std::vector<Figures> rounds;
    for (auto _ : state) {
        for (int round = 0; round < round_count; ++round) {
            Figures f;
            // Every round's program sees its own binding only, not the earlier round's or the engine's.
            (void)proxy_core::KeyringTokenStore(platform::system_secret_store()).clear_all();
            {
                Running r;
                if (!r.start_paired("#/")) {
                    state.SkipWithError("the program did not start and pair");
                    return;
                }
                r.request({{"op", "close"}});
                std::this_thread::sleep_for(kSettle);
                r.count_changes();
                f.hidden = tree_cpu_pct(r.child->pid(), seconds, "hidden");
                f.hidden_changes = r.count_changes();
                r.request({{"op", "tray"}, {"id", "open"}});
                std::this_thread::sleep_for(kSettle);
                r.count_changes();
                f.shown = tree_cpu_pct(r.child->pid(), seconds, "shown");
                f.shown_changes = r.count_changes();
                if (r.hash() != "#/") state.SkipWithError("the program left the overview");
                r.quit();
            }
            f.bare = bare_window_pct({}, seconds, kSettle, "bare");
            f.bare_poll = bare_window_pct({"--poll"}, seconds, kSettle, "bare polling");
            f.bare_text = bare_window_pct({"--poll-text"}, seconds, kSettle, "bare polling, a text moving");
            {
                vc_test::TempDir data;
                vc_test::FakeCloud cloud;
                cloud.set_open_jobs(json::array());
                proxy_core::KeyringTokenStore tokens(platform::system_secret_store());
                vc_test::prepare_engine_data(data.path(), proxy_core::AppSettings{}, json::object(), tokens,
                                             proxy_core::TokenSet{"access-0", "refresh-0", 4'000'000'000, "dev"});
                vc_test::ChildProcess engine(VC_ENGINE_CHILD, {data.path().string(), cloud.base_url(), "defaults"},
                                             data / "child.log");
                std::this_thread::sleep_for(kSettle);
                f.engine = tree_cpu_pct(engine.pid(), seconds, "engine");
                engine.end(SIGTERM);
            }
            std::printf(
                "round %d: hidden %.2f %%, shown %.2f %%, bare window %.2f %%, bare window polling %.2f %%, "
                "bare window polling with a moving text %.2f %%, engine %.2f %% -> %.2f / %.2f x the bare window, "
                "%.2f / %.2f x the polling one, shown %.2f x the one with the moving text (each plus the engine); "
                "changes to the page %ld / %ld\n",
                round + 1, f.hidden, f.shown, f.bare, f.bare_poll, f.bare_text, f.engine,
                f.hidden / (f.bare + f.engine), f.shown / (f.bare + f.engine), f.hidden / (f.bare_poll + f.engine),
                f.shown / (f.bare_poll + f.engine), f.shown / (f.bare_text + f.engine), f.hidden_changes,
                f.shown_changes);
            std::fflush(stdout);
            rounds.push_back(f);
        }
        state.SetIterationTime(1);
    }
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const auto& f = rounds[i];
        const std::string n = std::to_string(i + 1);
        state.counters["hidden_pct_" + n] = f.hidden;
        state.counters["shown_pct_" + n] = f.shown;
        state.counters["bare_pct_" + n] = f.bare;
        state.counters["bare_poll_pct_" + n] = f.bare_poll;
        state.counters["engine_pct_" + n] = f.engine;
        state.counters["hidden_ratio_" + n] = f.hidden / (f.bare + f.engine);
        state.counters["shown_ratio_" + n] = f.shown / (f.bare + f.engine);
        state.counters["hidden_poll_ratio_" + n] = f.hidden / (f.bare_poll + f.engine);
        state.counters["shown_poll_ratio_" + n] = f.shown / (f.bare_poll + f.engine);
        state.counters["bare_text_pct_" + n] = f.bare_text;
        state.counters["shown_text_ratio_" + n] = f.shown / (f.bare_text + f.engine);
    }
}
BENCHMARK(BM_AtRest)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
