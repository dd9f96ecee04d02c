// SIGKILL at random moments while a package is staged: whatever the moment, what the next start finds is either
// nothing or the complete verified package, it reads as "ready" only then, and the start installs exactly that
// package or leaves the program alone; the same for kills during the install. VC_UPDATE_KILLS sets the count
// (scripts/update-kill-test runs 200).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "support/child_process.hpp"
#include "update_fixture.hpp"

using namespace desktop_test;
namespace updater = desktop::updater;

namespace {

class UpdateKill : public UpdateFixture {
protected:
    enum class Start { installed, untouched, torn };
    // The next start on a copy of what the kill left (the staging itself stays for the next round): the tree is
    // then wholly the package's (and the program restarts) or still the running one, anything else is torn.
    Start next_start(const std::filesystem::path& source_tree) {
        namespace fs = std::filesystem;
        const auto prefix = tmp / "opt/vc";
        fs::remove_all(prefix);
        fs::remove_all(tmp / "opt/vc.old");
        make_tree(prefix, "1.0.0");
        const auto next = tmp / "next";
        fs::remove_all(next);
        fs::create_directories(next);
        if (fs::exists(tmp / "data/updates"))
            fs::copy(tmp / "data/updates", next / "updates", fs::copy_options::recursive);
        auto s = std::make_shared<desktop::AppState>(next, next / "logs", "1.0.0", secrets);
        proxy_core::http::ClientOptions o;
        o.ca_file = ca_file;
        s->http_client->configure(o);
        const int restarts = app->restarts;
        rt.block_on(updater::apply_staged_if_any(app, s));
        const auto file = [](const fs::path& p) { return fs::exists(p) ? vc_test::read_file(p) : std::string("-"); };
        if (fs::exists(tmp / "opt/vc.new")) return Start::torn;
        if (app->restarts != restarts &&
            file(prefix / "bin/vartel-connect") == file(source_tree / "bin/vartel-connect") &&
            file(prefix / "share/noise.bin") == file(source_tree / "share/noise.bin") && !fs::exists(next / "updates"))
            return Start::installed;
        if (app->restarts == restarts && file(prefix / "bin/vartel-connect") == "#!/bin/sh\necho 1.0.0\n" &&
            !fs::exists(prefix / "share/noise.bin"))
            return Start::untouched;
        return Start::torn;
    }
};

TEST_F(UpdateKill, StagingKilledAtRandomLeavesAllOrNothing) {
    const char* count_env = std::getenv("VC_UPDATE_KILLS");
    const int kills = count_env ? std::atoi(count_env) : 20;
    // A package large enough that staging takes a while.
    make_tree(tmp / "src", "1.1.0");
    {
        std::mt19937_64 rng(7);
        std::string noise(8u << 20, '\0');
        for (auto& c : noise) c = static_cast<char>(rng());
        vc_test::write_file(tmp / "src/share/noise.bin", noise);
    }
    auto file = pack(tmp / "src", tmp / "big.tar.gz");
    auto sig = keys.sign(file, "version:1.1.0");
    feed.set("GET", "/pkg/big", vc_test::FakeResponse::make(200, vc_test::read_file(file), "application/octet-stream"));
    announce("1.1.0", "beta", sig, "/pkg/big");
    const std::vector<std::string> args{(tmp / "data").string(), feed.base_url(), ca_file.string(), keys.config_key()};

    // One whole run gives the span over which the kills are spread.
    auto t0 = std::chrono::steady_clock::now();
    {
        vc_test::ChildProcess whole(VC_UPDATE_STAGE_CHILD, args, tmp / "child.log");
        const int status = whole.end(0);  // signal 0: only waits for the end
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(updater::read_staged(tmp / "data"));

    std::mt19937 rng(std::random_device{}());
    int staged = 0, nothing = 0, installed = 0, untouched = 0, torn = 0;
    for (int i = 0; i < kills; ++i) {
        SCOPED_TRACE("kill " + std::to_string(i));
        if (i % 2 == 0) (void)updater::clear_staged(tmp / "data");  // half the runs replace an earlier staging
        {
            vc_test::ChildProcess child(VC_UPDATE_STAGE_CHILD, args, tmp / "child.log");
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<long>(0, span.count() * 6 / 5)(rng)));
            child.end(SIGKILL);
        }
        state = make_state("1.0.0");
        app->registered = state;
        auto record = updater::read_staged(tmp / "data");
        updater::set_status_from_staging(*state, std::nullopt);
        if (record) {
            ++staged;
            EXPECT_EQ(desktop::update_state_text(status().state), "ready");
            auto key = updater::minisign::decode_public_key(keys.config_key());
            EXPECT_TRUE(updater::verify_staged(tmp / "data", *record, *key));
            EXPECT_EQ(vc_test::read_file(tmp / "data/updates/staged.bin"), vc_test::read_file(file));
        } else {
            ++nothing;
            EXPECT_EQ(desktop::update_state_text(status().state), "idle");
        }
        auto applicable = updater::read_applicable_staged(*state);
        EXPECT_EQ(applicable.has_value(), record.has_value());
        const Start start = next_start(tmp / "src");
        EXPECT_EQ(start, record ? Start::installed : Start::untouched);
        installed += start == Start::installed;
        untouched += start == Start::untouched;
        torn += start == Start::torn;
    }
    std::printf(
        "kills: %d, then staged: %d, nothing: %d; the next start installed the whole package: %d, left the "
        "program as it was: %d, torn: %d\n",
        kills, staged, nothing, installed, untouched, torn);
}

// SIGKILL while a package is installed, at each step an install passes and at random moments: what the kill
// leaves is the whole old tree or the whole new one, and the next two starts end with the package's tree in
// place and nothing beside it (no "<prefix>.new" holding the old tree, no "<prefix>.old", no record).
TEST_F(UpdateKill, InstallKilledAnywhereLeavesAWholeTreeAndNothingBeside) {
    namespace fs = std::filesystem;
    const char* count_env = std::getenv("VC_UPDATE_KILLS");
    const int kills = count_env ? std::atoi(count_env) : 20;
    make_tree(tmp / "src", "1.1.0");
    {
        std::mt19937_64 rng(11);
        std::string noise(4u << 20, '\0');
        for (auto& c : noise) c = static_cast<char>(rng());
        vc_test::write_file(tmp / "src/share/noise.bin", noise);
    }
    publish_file(pack(tmp / "src", tmp / "big.tar.gz"), "1.1.0");
    check();
    ASSERT_EQ(desktop::update_state_text(status().state), "ready");
    const auto prefix = tmp / "opt/vc", fresh = tmp / "opt/vc.new", old = tmp / "opt/vc.old";
    const auto round = tmp / "round";
    auto start_as_installed = [&] {
        const auto v = program_output(prefix / "bin/vartel-connect");
        auto s = std::make_shared<desktop::AppState>(round, round / "logs", v.empty() ? "-" : v.substr(0, v.size() - 1),
                                                     secrets);
        proxy_core::http::ClientOptions o;
        o.ca_file = ca_file;
        s->http_client->configure(o);
        rt.block_on(updater::apply_staged_if_any(app, s));
    };
    auto prepare = [&] {
        for (const auto& p : {prefix, fresh, old, round}) fs::remove_all(p);
        make_tree(prefix, "1.0.0");
        fs::create_directories(round);
        fs::copy(tmp / "data/updates", round / "updates", fs::copy_options::recursive);
    };
    auto args = [&](const std::string& step) {
        return std::vector<std::string>{round.string(), prefix.string(), (round / "updates/staged.bin").string(), step};
    };

    // One whole install gives the span over which the random kills are spread.
    prepare();
    auto t0 = std::chrono::steady_clock::now();
    {
        vc_test::ChildProcess whole(VC_UPDATE_INSTALL_CHILD, args("-"), tmp / "child.log");
        const int st = whole.end(0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << vc_test::read_file(tmp / "child.log");
    }
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(program_output(prefix / "bin/vartel-connect"), "1.1.0\n");

    std::vector<std::string> steps{"recorded", "unpacked", "swapped", "renamed"};
    for (int i = 0; i < kills; ++i) steps.push_back("");
    std::mt19937 rng(std::random_device{}());
    int old_whole = 0, new_whole = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.empty() ? "random kill" : "kill at " + step);
        prepare();
        {
            vc_test::ChildProcess child(VC_UPDATE_INSTALL_CHILD, args(step.empty() ? "-" : step), tmp / "child.log");
            if (step.empty()) {
                std::this_thread::sleep_for(
                    std::chrono::microseconds(std::uniform_int_distribution<long>(0, span.count() * 6 / 5)(rng)));
                child.end(SIGKILL);
            } else {
                const int st = child.end(0);
                EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
            }
        }
        const auto left = program_output(prefix / "bin/vartel-connect");
        EXPECT_TRUE(left == "1.0.0\n" || left == "1.1.0\n") << left;
        EXPECT_TRUE(updater::check_tree(prefix)) << "torn: " << updater::check_tree(prefix).error();
        old_whole += left == "1.0.0\n";
        new_whole += left == "1.1.0\n";
        if (step == "swapped") {
            EXPECT_EQ(program_output(fresh / "bin/vartel-connect"), "1.0.0\n") << "the old tree under .new";
        }

        start_as_installed();
        start_as_installed();
        EXPECT_EQ(program_output(prefix / "bin/vartel-connect"), "1.1.0\n");
        EXPECT_EQ(vc_test::read_file(prefix / "share/noise.bin"), vc_test::read_file(tmp / "src/share/noise.bin"));
        EXPECT_TRUE(updater::check_tree(prefix));
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_FALSE(fs::exists(old));
        EXPECT_FALSE(fs::exists(round / updater::kInstallRecord));
        EXPECT_FALSE(fs::exists(round / "updates"));
    }
    std::printf("install kills: %zu, then the old tree whole: %d, the new tree whole: %d\n", steps.size(), old_whole,
                new_whole);
}

}  // namespace
