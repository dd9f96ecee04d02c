#include "platform/fs_notify.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs_notify_test_file {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects changes from the notifier thread and lets the test wait for a wanted one.
struct Seen {
    using Change = std::pair<platform::FsChange, std::string>;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Change> changes;

    void add(platform::FsChange c, std::string_view name) {
        std::lock_guard l(m);
        changes.emplace_back(c, name);
        cv.notify_all();
    }
    bool wait_for(platform::FsChange c, const std::string& name, std::chrono::milliseconds limit = 5s) {
        std::unique_lock l(m);
        return cv.wait_for(l, limit, [&] {
            return std::find(changes.begin(), changes.end(), Change{c, name}) != changes.end();
        });
    }
    void clear() {
        std::lock_guard l(m);
        changes.clear();
    }
    std::size_t size() {
        std::lock_guard l(m);
        return changes.size();
    }
};

TEST(FsNotify, ReportsChangesOfTheFolderEntriesUntilStopped) {
    vc_test::TempDir tmp;
    fs::create_directories(tmp / "sub");
    Seen seen;
    auto notifier =
        platform::FolderNotifier::create([&](platform::FsChange c, std::string_view name) { seen.add(c, name); });
    ASSERT_TRUE(notifier.has_value()) << notifier.error().message;
    ASSERT_TRUE(notifier->watch(tmp.path()).has_value());
    auto stop = notifier->stopper();
    std::thread t([&] { notifier->run(); });

    // Each change names the entry.
    vc_test::write_file(tmp / "a.gdt", "x");
    EXPECT_TRUE(seen.wait_for(platform::FsChange::Created, "a.gdt"));
    EXPECT_TRUE(seen.wait_for(platform::FsChange::Modified, "a.gdt"));
    seen.clear();
    fs::rename(tmp / "a.gdt", tmp / "b.gdt");
    EXPECT_TRUE(seen.wait_for(platform::FsChange::Created, "b.gdt"));
    EXPECT_TRUE(seen.wait_for(platform::FsChange::Modified, "a.gdt"));
    fs::remove(tmp / "b.gdt");
    EXPECT_TRUE(seen.wait_for(platform::FsChange::Removed, "b.gdt"));

    // Not recursive: a file inside a sub-folder is not reported.
    seen.clear();
    vc_test::write_file(tmp / "sub" / "deep.gdt", "x");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.size(), 0u);

    stop.request();
    t.join();
}

TEST(FsNotify, MissingFolderFailsAndEarlyStopEndsRunAtOnce) {
    vc_test::TempDir tmp;
    auto notifier = platform::FolderNotifier::create([](platform::FsChange, std::string_view) {});
    ASSERT_TRUE(notifier.has_value());
    auto watched = notifier->watch(tmp / "fehlt");
    ASSERT_FALSE(watched.has_value());
    EXPECT_FALSE(watched.error().message.empty());
    notifier->stopper().request();
    notifier->run();  // returns because the stop came first
}

// A folder that is missing at first (a share mounted later), or deleted, or moved away and made again, is watched
// once it is there: changes of its entries are reported again.
TEST(FsNotify, AFolderMissingAtFirstOrMadeAgainIsWatchedOnceItIsThere) {
    vc_test::TempDir tmp;
    const fs::path dir = tmp / "export";
    Seen seen;
    auto notifier =
        platform::FolderNotifier::create([&](platform::FsChange c, std::string_view name) { seen.add(c, name); });
    ASSERT_TRUE(notifier.has_value()) << notifier.error().message;
    ASSERT_FALSE(notifier->watch(dir).has_value());
    auto stop = notifier->stopper();
    std::thread t([&] { notifier->run(); });

    // Files made until one is reported: a file made before the folder is watched again is not.
    int probes = 0;
    auto watched = [&] {
        for (int i = 0; i < 300; ++i) {
            const std::string name = "probe-" + std::to_string(++probes) + ".gdt";
            vc_test::write_file(dir / name, "x");
            if (seen.wait_for(platform::FsChange::Created, name, 100ms)) return true;
        }
        return false;
    };
    fs::create_directories(dir);
    EXPECT_TRUE(seen.wait_for(platform::FsChange::Other, "", 30s)) << "the folder's arrival";
    EXPECT_TRUE(watched());
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_TRUE(watched()) << "made again";
    fs::rename(dir, tmp / "moved");
    fs::create_directories(dir);
    EXPECT_TRUE(watched()) << "moved away and made again";
    // The folder moved away is no longer watched.
    seen.clear();
    vc_test::write_file(tmp / "moved" / "old.gdt", "x");
    EXPECT_TRUE(watched());
    EXPECT_FALSE(seen.wait_for(platform::FsChange::Created, "old.gdt", 0ms));

    stop.request();
    t.join();
}

}  // namespace

}  // namespace fs_notify_test_file
