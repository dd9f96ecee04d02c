// SIGKILL at random moments while a package is staged: whatever the moment, what the next start finds is either
// nothing or the complete verified package, it reads as "ready" only then, and the start installs exactly that
// package or leaves the program alone. VC_UPDATE_KILLS sets the count (scripts/update-kill-test runs 200).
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
        if (app->restarts != restarts && file(prefix / "bin/vartel-connect") == file(source_tree / "bin/vartel-connect") &&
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
            std::this_thread::sleep_for(std::chrono::microseconds(
                std::uniform_int_distribution<long>(0, span.count() * 6 / 5)(rng)));
            child.end(SIGKILL);
        }
        state = make_state("1.0.0");
        app->registered = state;
        auto record = updater::read_staged(tmp / "data");
        updater::set_status_from_staging(*state, std::nullopt);
        if (record) {
            ++staged;
            EXPECT_EQ(status().state, "ready");
            auto key = updater::minisign::decode_public_key(keys.config_key());
            EXPECT_TRUE(updater::verify_staged(tmp / "data", *record, *key));
            EXPECT_EQ(vc_test::read_file(tmp / "data/updates/staged.bin"), vc_test::read_file(file));
        } else {
            ++nothing;
            EXPECT_EQ(status().state, "idle");
        }
        auto applicable = updater::read_applicable_staged(*state);
        EXPECT_EQ(applicable.has_value(), record.has_value());
        const Start start = next_start(tmp / "src");
        EXPECT_EQ(start, record ? Start::installed : Start::untouched);
        installed += start == Start::installed;
        untouched += start == Start::untouched;
        torn += start == Start::torn;
    }
    std::printf("kills: %d, then staged: %d, nothing: %d; the next start installed the whole package: %d, left the "
                "program as it was: %d, torn: %d\n",
                kills, staged, nothing, installed, untouched, torn);
}

}  // namespace
