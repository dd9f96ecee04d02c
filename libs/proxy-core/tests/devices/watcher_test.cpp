#include "proxy_core/devices/watcher.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <functional>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "support/temp_dir.hpp"

namespace watcher_test_file {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proxy_core::WatchEvent;

namespace {

constexpr auto kPoll = 60ms;

// The next event, or none within `limit`.
std::optional<WatchEvent> next_event(runtime::Runtime& rt, runtime::Receiver<WatchEvent>& rx,
                                     std::chrono::milliseconds limit = 30s) {
    auto r = rt.block_on(runtime::select_biased(rx.recv_case(), runtime::timer_case(limit)));
    if (r.index() != 0) return std::nullopt;
    return std::get<0>(std::move(r));
}

proxy_core::WatchConfig config(const fs::path& dir) {
    proxy_core::WatchConfig c;
    c.dir = dir;
    c.patterns = {"*.gdt"};
    c.poll_interval = kPoll;
    return c;
}

// The live notification threads of this process (by name: sanitizers start helper threads of their own).
std::size_t thread_count() {
    std::size_t n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == proxy_core::kNotifyThreadName;
    }
    return n;
}

TEST(Watcher, MatchesPatterns) {
    using proxy_core::matches_pattern;
    const std::vector<std::string> gdt{"*.gdt"};
    struct Row {
        std::string name;
        std::vector<std::string> patterns;
        bool match;
    } rows[] = {
        {"RESULT.GDT", gdt, true},
        {"result.gdt", gdt, true},
        {"Result.Gdt", gdt, true},
        {"result.gdt.tmp", gdt, false},
        {"result.gd", gdt, false},
        {"x.gdt", {"*.GDT"}, true},
        {"", {"*"}, true},
        {"", {""}, true},
        {"", gdt, false},
        {"a.gdt", {}, false},
        {"aXbYc", {"a*b*c"}, true},
        {"abc", {"a*b*c"}, true},
        {"a?c", {"a?c"}, true},
        {"abc", {"a?c"}, false},
        {"ÄRZTE.GDT", {"ärzte.gdt"}, true},
        {"abcabd", {"*abd"}, true},
        {"x.txt", {"*.pdf", "*.txt"}, true},
    };
    for (const auto& r : rows) EXPECT_EQ(matches_pattern(r.name, r.patterns), r.match) << r.name;
}

// A result written in several chunks is reported once, after it stopped growing; other entries stay untouched.
TEST(Watcher, ReportsASlowlyWrittenFileOnceWhenStableAndLeavesOthersAlone) {
    vc_test::TempDir tmp;
    fs::create_directories(tmp / "sub");
    fs::create_directories(tmp / "y.gdt");
    vc_test::write_file(tmp / "sub" / "x.gdt", "deep");
    vc_test::write_file(tmp / "notes.txt", "n");
    vc_test::write_file(tmp / "target.bin", "t");
    fs::create_symlink(tmp / "target.bin", tmp / "z.gdt");

    runtime::Runtime rt(2);
    auto [events, handle] = proxy_core::watch(rt.executor(), config(tmp.path()));

    const std::string chunk(4096, 'x');
    {
        std::ofstream out(tmp / "result.gdt", std::ios::binary);
        for (int i = 0; i < 8; ++i) {
            out << chunk << std::flush;
            std::this_thread::sleep_for(15ms);
        }
    }
    auto ev = next_event(rt, events);
    ASSERT_TRUE(ev.has_value());
    auto* ready = std::get_if<proxy_core::WatchReady>(&*ev);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->path, tmp / "result.gdt");
    EXPECT_EQ(fs::file_size(ready->path), 8 * chunk.size());
    // Unchanged: not reported again; the other entries never.
    EXPECT_FALSE(next_event(rt, events, 6 * kPoll).has_value());
    EXPECT_TRUE(fs::exists(tmp / "notes.txt"));
    EXPECT_TRUE(fs::exists(tmp / "sub" / "x.gdt"));
    EXPECT_TRUE(fs::is_symlink(tmp / "z.gdt"));

    // Rewritten after being reported: a new candidate, reported again.
    vc_test::write_file(tmp / "result.gdt", "neu");
    ev = next_event(rt, events);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(std::get<proxy_core::WatchReady>(*ev).path, tmp / "result.gdt");
}

// A reported file whose result could not be kept is reported again on request, unchanged as it is, each time
// after a longer pause; the request for a file the watch does not know does nothing.
TEST(Watcher, ReportsAnUnchangedFileAgainWhenAskedToAfterAGrowingPause) {
    vc_test::TempDir tmp;
    runtime::Runtime rt(2);
    auto [events, handle] = proxy_core::watch(rt.executor(), config(tmp.path()));
    const auto recount = handle.recount();
    vc_test::write_file(tmp / "result.gdt", "r");
    auto ev = next_event(rt, events);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(std::get<proxy_core::WatchReady>(*ev).path, tmp / "result.gdt");

    recount.again(tmp / "unknown.gdt");
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const auto asked = std::chrono::steady_clock::now();
        recount.again(tmp / "result.gdt");
        ev = next_event(rt, events);
        ASSERT_TRUE(ev.has_value());
        EXPECT_EQ(std::get<proxy_core::WatchReady>(*ev).path, tmp / "result.gdt");
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_GE(took, (1 << (k - 1)) * kPoll);  // never sooner; how much later is the scheduler's business
    }
}

TEST(Watcher, SetsAsideAFileThatCannotBeOpenedAndReportsItFailed) {
    vc_test::TempDir tmp;
    vc_test::write_file(tmp / "fehlgeschlagen" / "locked.gdt", "older");
    vc_test::write_file(tmp / "locked.gdt", "content");
    auto cfg = config(tmp.path());
    std::atomic<int> tries{0};
    cfg.open_check = [&](const fs::path&) {
        ++tries;
        return std::make_error_code(std::errc::permission_denied);
    };
    runtime::Runtime rt(2);
    auto [events, handle] = proxy_core::watch(rt.executor(), std::move(cfg));
    auto ev = next_event(rt, events);
    ASSERT_TRUE(ev.has_value());
    auto* failed = std::get_if<proxy_core::WatchFailed>(&*ev);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(tries.load(), 3);
    EXPECT_EQ(failed->path, tmp / "locked.gdt");
    EXPECT_EQ(failed->error, std::make_error_code(std::errc::permission_denied).message());
    EXPECT_EQ(failed->code, std::make_error_code(std::errc::permission_denied));
    ASSERT_TRUE(failed->moved_to.has_value());
    EXPECT_EQ(failed->moved_to->parent_path(), tmp / "fehlgeschlagen");
    EXPECT_NE(failed->moved_to->filename(), "locked.gdt");  // the name was taken there
    EXPECT_EQ(vc_test::read_file(*failed->moved_to), "content");
    EXPECT_EQ(vc_test::read_file(tmp / "fehlgeschlagen" / "locked.gdt"), "older");
    EXPECT_FALSE(fs::exists(tmp / "locked.gdt"));
}

TEST(Watcher, PollsAFolderCreatedLaterAndClosesEventsWhenHandleIsDropped) {
    vc_test::TempDir tmp;
    runtime::Runtime rt(2);
    auto [events, handle] = proxy_core::watch(rt.executor(), config(tmp / "import"));
    std::this_thread::sleep_for(2 * kPoll);
    vc_test::write_file(tmp / "import" / "late.gdt", "x");
    auto ev = next_event(rt, events);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(std::get<proxy_core::WatchReady>(*ev).path, tmp / "import" / "late.gdt");

    { auto dropped = std::move(handle); }
    auto r = rt.block_on(runtime::select_biased(events.recv_case(), runtime::timer_case(30s)));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_FALSE(std::get<0>(r).has_value());  // closed: the polling task ended
}

// With notifications, a file is reported one interval after its last write: the check that saw the last change
// and one a full interval later. Never before one interval (the rule).
TEST(Watcher, ReportsAFileOneIntervalAfterItsLastWrite) {
    constexpr auto interval = 600ms;
    vc_test::TempDir tmp;
    auto cfg = config(tmp.path());
    cfg.poll_interval = interval;
    runtime::Runtime rt(2);
    auto [events, handle] = proxy_core::watch(rt.executor(), std::move(cfg));
    std::this_thread::sleep_for(100ms);  // the notification thread is watching

    const std::string chunk(1024, 'x');
    std::ofstream out(tmp / "result.gdt", std::ios::binary);
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(20ms);
        out << chunk << std::flush;
    }
    const auto before_last = std::chrono::steady_clock::now();
    out << chunk << std::flush;
    out.close();

    auto ev = next_event(rt, events);
    const auto late = std::chrono::steady_clock::now() - before_last;
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(std::get<proxy_core::WatchReady>(*ev).path, tmp / "result.gdt");
    // Never before the interval; how long after it is the scheduler's business (a loaded machine is slow).
    EXPECT_GE(late, interval) << std::chrono::duration_cast<std::chrono::milliseconds>(late).count() << " ms";
}

// The notification thread belongs to its watch: it is joined when the watch ends, and when the runtime goes while
// a watch still runs, before the runtime is torn down, so that no change in the folder reaches a runtime being
// destroyed. Dropping the handle after the runtime has gone is harmless.
TEST(Watcher, NotificationThreadIsJoinedWhenTheWatchOrTheRuntimeEnds) {
    vc_test::TempDir tmp;
    const auto before = thread_count();
    {
        runtime::Runtime rt(2);
        const auto with_runtime = thread_count();
        auto [events, handle] = proxy_core::watch(rt.executor(), config(tmp.path()));
        vc_test::write_file(tmp / "a.gdt", "a");
        ASSERT_TRUE(next_event(rt, events).has_value());
        ASSERT_EQ(thread_count(), with_runtime + 1);
        { auto dropped = std::move(handle); }
        auto r = rt.block_on(runtime::select_biased(events.recv_case(), runtime::timer_case(30s)));
        ASSERT_EQ(r.index(), 0u);
        ASSERT_FALSE(std::get<0>(r).has_value());  // the watch has ended
        EXPECT_EQ(thread_count(), with_runtime);
    }
    EXPECT_EQ(thread_count(), before);

    std::optional<proxy_core::WatchHandle> outlives;
    {
        runtime::Runtime rt(2);
        auto [events, handle] = proxy_core::watch(rt.executor(), config(tmp.path()));
        outlives.emplace(std::move(handle));
        vc_test::write_file(tmp / "b.gdt", "b");
        ASSERT_TRUE(next_event(rt, events).has_value());
    }  // the runtime goes while the watch runs
    EXPECT_EQ(thread_count(), before);
    vc_test::write_file(tmp / "c.gdt", "c");
    std::this_thread::sleep_for(2 * kPoll);
    outlives.reset();
}

}  // namespace

// A watch for files that go: each matching file it knew reports once when it is deleted or moved out of the
// folder, one it had not seen once when it is deleted, between passes too (notifications alone: no pass comes within
// the test); nothing is ever reported ready.
TEST(Watcher, InGoneModeReportsEachMatchingFileThatGoesAndNothingElse) {
    vc_test::TempDir tmp;
    fs::create_directories(tmp / "sub");
    vc_test::write_file(tmp / "before.gdt", "b");
    vc_test::write_file(tmp / "moved.gdt", "m");
    vc_test::write_file(tmp / "notes.txt", "n");
    vc_test::write_file(tmp / "sentinel.gdt", "s");
    auto cfg = config(tmp.path());
    cfg.poll_interval = std::chrono::hours(1);
    cfg.gone_only = true;
    runtime::Runtime rt(2);
    auto [events, handle] = proxy_core::watch(rt.executor(), std::move(cfg));

    // The next event that is not a probe's nor a repeat of a file reported before (a repeat costs its reader
    // only one more look at a free device).
    std::set<fs::path> reported;
    auto next = [&]() -> std::optional<WatchEvent> {
        for (;;) {
            auto ev = next_event(rt, events);
            const auto* gone = ev ? std::get_if<proxy_core::WatchGone>(&*ev) : nullptr;
            if (!gone) return ev;
            if (gone->path.filename().string().starts_with("probe-") || reported.contains(gone->path)) continue;
            reported.insert(gone->path);
            return ev;
        }
    };
    // Notifications are on once a file that came and went is reported: only a notification names such a file.
    bool live = false;
    for (int i = 0; !live && i < 300; ++i) {
        const auto probe = tmp / ("probe-" + std::to_string(i) + ".gdt");
        vc_test::write_file(probe, "p");
        fs::remove(probe);
        auto ev = next_event(rt, events, 100ms);
        live = ev && std::holds_alternative<proxy_core::WatchGone>(*ev);
    }
    ASSERT_TRUE(live);

    struct Step {
        const char* what;
        std::function<void()> act;
        fs::path gone;
    } steps[] = {
        {"known from the first pass, deleted", [&] { fs::remove(tmp / "before.gdt"); }, tmp / "before.gdt"},
        {"came and went at once",
         [&] {
             vc_test::write_file(tmp / "quick.gdt", "q");
             fs::remove(tmp / "quick.gdt");
         },
         tmp / "quick.gdt"},
        {"known, moved out of the folder", [&] { fs::rename(tmp / "moved.gdt", tmp / "sub" / "moved.gdt"); },
         tmp / "moved.gdt"},
        {"a name that does not match goes unreported",
         [&] {
             fs::remove(tmp / "notes.txt");
             fs::remove(tmp / "sentinel.gdt");
         },
         tmp / "sentinel.gdt"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        auto ev = next();
        ASSERT_TRUE(ev.has_value());
        const auto* gone = std::get_if<proxy_core::WatchGone>(&*ev);
        ASSERT_NE(gone, nullptr) << ev->index();
        EXPECT_EQ(gone->path, s.gone);
    }
}

}  // namespace watcher_test_file
