// SIGKILL at random moments while a package is staged: whatever the moment, what the next start finds is either
// nothing or the complete verified package, and it reads as "ready" only then. VC_UPDATE_KILLS sets the count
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

class UpdateKill : public UpdateFixture {};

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
    int staged = 0, nothing = 0;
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
    }
    std::printf("kills: %d, then staged: %d, nothing: %d\n", kills, staged, nothing);
}

}  // namespace
