// One program per data folder: a second process hands its arguments over to the first and ends with status 0;
// the lock in the data folder decides, whatever runtime folder a start sees.
#include "desktop/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <glib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace shell = desktop::shell;
using namespace std::chrono_literals;

namespace {

// Run by the parent test as a second process: it must find the first instance and hand over.
TEST(SingleInstanceChild, HandsOver) {
    const char* dir = std::getenv("VC_INSTANCE_CHILD");
    if (!dir) GTEST_SKIP() << "only as the second process";
    auto claim = shell::claim_single_instance("org.example.test", dir, {{"--zweiter", "Start"}, "/"}, {});
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(claim->instance, nullptr) << "the second process became an instance of its own";
    EXPECT_EQ(claim->notice, "");
}

TEST(SingleInstance, SecondProcessHandsOverAndEnds) {
    if (std::getenv("VC_INSTANCE_CHILD")) GTEST_SKIP();
    vc_test::TempDir tmp;
    const auto runtime = tmp / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(tmp / "data");
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    std::vector<shell::Handover> seen;
    auto first = shell::claim_single_instance("org.example.test", tmp / "data", {{"erster"}, "/"},
                                              [&](shell::Handover h) { seen.push_back(std::move(h)); });
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(first->instance, nullptr);
    const auto folder = first->instance->socket_path().parent_path();
    EXPECT_EQ(folder.parent_path(), runtime);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::string env_dir = "VC_INSTANCE_CHILD=" + (tmp / "data").string();
    const std::string env_run = "XDG_RUNTIME_DIR=" + runtime.string();
    std::vector<std::string> env_text{env_dir, env_run};
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SingleInstanceChild.HandsOver";
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);

    // The first instance hears of it on its main loop while the child waits for the acknowledgement.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    bool ended = false;
    while (!(ended && !seen.empty()) && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
        if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    }
    ASSERT_TRUE(ended) << "the second process did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"--zweiter", "Start"}));
    EXPECT_EQ(seen[0].cwd, "/");

    // Once the first instance is gone, the next start is an instance of its own.
    const auto socket = first->instance->socket_path();
    first->instance.reset();
    EXPECT_FALSE(std::filesystem::exists(socket));
    auto next = shell::claim_single_instance("org.example.test", tmp / "data", {{}, "/"}, {});
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(next->instance, nullptr);
}

// Starts this test program as a second process that hands over to the instance of `data`.
pid_t spawn_second(const std::filesystem::path& data, const std::filesystem::path& runtime) {
    std::vector<std::string> env_text{"VC_INSTANCE_CHILD=" + data.string(), "XDG_RUNTIME_DIR=" + runtime.string()};
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SingleInstanceChild.HandsOver";
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

// A hand-over that comes while nobody runs the main loop (the program is still building its window) waits for
// the loop: it never runs on the thread that heard it, beside the main thread's toolkit calls.
TEST(SingleInstance, AHandOverBeforeTheLoopRunsWaitsForTheMainThread) {
    if (std::getenv("VC_INSTANCE_CHILD")) GTEST_SKIP();
    vc_test::TempDir tmp;
    const auto runtime = tmp / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(tmp / "data");
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    std::mutex mutex;
    std::vector<std::thread::id> heard_on;
    auto first =
        shell::claim_single_instance("org.example.test", tmp / "data", {{"erster"}, "/"}, [&](shell::Handover) {
            std::lock_guard lock(mutex);
            heard_on.push_back(std::this_thread::get_id());
        });
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(first->instance, nullptr);
    const pid_t pid = spawn_second(tmp / "data", runtime);
    ASSERT_GT(pid, 0);
    // The second process ends once the first has acknowledged, which is before the first acts on it.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(heard_on.empty()) << "the hand-over ran on the listener's thread";
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (!heard_on.empty() || std::chrono::steady_clock::now() > deadline) break;
        }
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(heard_on.size(), 1u);
    EXPECT_EQ(heard_on[0], std::this_thread::get_id());
}

// No runtime folder and a data folder too deep for a socket's address: the hand-over still works, through a
// short private folder of this user.
TEST(SingleInstance, ADeepDataFolderWithoutRuntimeFolderFallsBackToAShortSocketPath) {
    if (std::getenv("VC_INSTANCE_CHILD")) GTEST_SKIP();
    vc_test::TempDir tmp;
    const auto data = tmp / std::string(60, 'd') / std::string(60, 'a') / "Daten";
    std::filesystem::create_directories(data);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    auto first = shell::claim_single_instance("org.example.test", data, {{"erster"}, "/"}, {});
    if (!saved.empty()) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(first->instance, nullptr);
    EXPECT_EQ(first->notice, "");
    const auto socket = first->instance->socket_path();
    EXPECT_LT(socket.string().size(), 108u) << socket;
    EXPECT_TRUE(std::filesystem::exists(socket)) << socket;
    struct stat st {};
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(SingleInstance, TheDataFolderDecidesWhoRuns) {
    if (std::getenv("VC_INSTANCE_CHILD")) GTEST_SKIP();
    vc_test::TempDir tmp;
    for (const char* d : {"run-a", "run-b", "one", "two"}) {
        std::filesystem::create_directories(tmp / d);
        ::chmod((tmp / d).c_str(), 0700);
    }
    ::setenv("XDG_RUNTIME_DIR", (tmp / "run-a").c_str(), 1);
    auto one = shell::claim_single_instance("org.example.test", tmp / "one", {{}, "/"}, {});
    ASSERT_TRUE(one) << one.error();
    ASSERT_NE(one->instance, nullptr);
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "one" / shell::kLockFile));
    // Another data folder beside it runs too, with a socket of its own.
    auto two = shell::claim_single_instance("org.example.test", tmp / "two", {{}, "/"}, {});
    ASSERT_TRUE(two) << two.error();
    ASSERT_NE(two->instance, nullptr);
    EXPECT_NE(two->instance->socket_path(), one->instance->socket_path());
    // A start on the same folder that sees another runtime folder finds no socket to hand over to: it still
    // does not run, and says why.
    ::setenv("XDG_RUNTIME_DIR", (tmp / "run-b").c_str(), 1);
    auto again = shell::claim_single_instance("org.example.test", tmp / "one", {{}, "/"}, {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->instance, nullptr);
    EXPECT_EQ(again->notice, "Das Programm läuft bereits, antwortet aber nicht");
    // The lock goes with its holder.
    one->instance.reset();
    auto after = shell::claim_single_instance("org.example.test", tmp / "one", {{}, "/"}, {});
    ASSERT_TRUE(after) << after.error();
    EXPECT_NE(after->instance, nullptr);
    // A data folder that cannot hold the lock file: no start, an error.
    auto none = shell::claim_single_instance("org.example.test", tmp / "missing", {{}, "/"}, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind("Datenordner kann nicht gesperrt werden: ", 0), 0u) << none.error();
}

}  // namespace
