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
    bool wait_for(platform::FsChange c, const std::string& name) {
        std::unique_lock l(m);
        return cv.wait_for(l, 5s, [&] { return std::find(changes.begin(), changes.end(), Change{c, name}) != changes.end(); });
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
    auto notifier = platform::FolderNotifier::create([&](platform::FsChange c, std::string_view name) { seen.add(c, name); });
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

}  // namespace
