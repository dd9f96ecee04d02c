// Installing at the next start: a package staged by a real check, a fresh state as after a restart, the
// start-up step against the feed, and the install tree swapped on disk.
#include <sys/stat.h>

#include <cstdio>

#include "update_fixture.hpp"

using namespace desktop_test;
namespace updater = desktop::updater;

namespace {

// Drives apply_staged_if_any against an install tree laid out in the test's temporary folder. The
// tests put a package in place through check(), exchange state for a new one so that only what
// lies on disk carries over, and then call start(). The feed stays up in between, so a test can
// change its answer before the start-up step asks. Outcomes are read from the restart counter of
// app, from the events and status of the new state, and from what the program in the tree prints.
class UpdateInstall : public UpdateFixture {
protected:
    // All members are initialised before this body runs, so prefix is set here although it is
    // declared further down.
    UpdateInstall() { make_tree(prefix, "1.0.0"); }

    // Stages `v` as the running program does, then starts again.
    void stage_and_restart(const std::string& v) {
        publish(v);
        check();
        // A fatal assertion in a helper leaves only the helper: the calling test goes on, with the
        // old state still registered.
        ASSERT_EQ(status().state, "ready");
        // The new state starts with an empty event list, so the "update_staged" event of the check
        // does not show up among the events of the start.
        state = make_state("1.0.0");
        app->registered = state;
    }
    void start() { rt.block_on(updater::apply_staged_if_any(app, state)); }

    std::filesystem::path prefix = tmp / "opt/vc";
};

TEST_F(UpdateInstall, NextStartInstallsTheStagedPackageAndRestarts) {
    stage_and_restart("1.1.0");
    start();
    EXPECT_EQ(app->restarts, 1);
    EXPECT_EQ(program_output(prefix / "bin/vartel-connect"), "1.1.0\n");
    // The replaced tree is kept beside the new one and still runs.
    EXPECT_EQ(program_output(tmp / "opt/vc.old/bin/vartel-connect"), "1.0.0\n");
    // With the staging folder gone, a further start finds no package to install a second time.
    EXPECT_FALSE(std::filesystem::exists(tmp / "data/updates"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "opt/vc.new"));

    // The new program's first start drops the kept tree.
    state = make_state("1.1.0");
    app->registered = state;
    start();
    EXPECT_FALSE(std::filesystem::exists(tmp / "opt/vc.old"));
    // Still 1: dropping the kept tree does not count as an install and causes no second restart.
    EXPECT_EQ(app->restarts, 1);
}

TEST_F(UpdateInstall, WhatTheFeedSaysAtStartDecides) {
    struct Case {
        std::string name;
        std::function<void()> feed_now;
        std::string event;
        desktop::UpdateStatus status;
        bool staged_after;
    };
    // Silence keeps the package: a feed that is down or answers 204 leaves 1.1.0 staged and ready.
    // Only a feed that names another version, here 1.2.0, makes the start drop it.
    const std::vector<Case> cases{
        {"feed down", [&] { feed.set("GET", feed_path("beta"), vc_test::FakeResponse::dropped()); },
         "update_apply_skipped", {"ready", "1.1.0", std::nullopt}, true},
        {"nothing offered", [&] { feed.set("GET", feed_path("beta"), vc_test::FakeResponse::empty(204)); },
         "update_apply_skipped", {"ready", "1.1.0", std::nullopt}, true},
        {"another version", [&] { publish("1.2.0"); }, "update_staged_discarded", {"available", "1.2.0", std::nullopt},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stage_and_restart("1.1.0");
        // Has to come after the staging, which needs the 1.1.0 offer, and before the start, which
        // asks the feed again.
        c.feed_now();
        start();
        EXPECT_EQ(app->restarts, 0);
        EXPECT_EQ(event_codes(), std::vector<std::string>{c.event});
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(staged_files(), c.staged_after);
        EXPECT_EQ(program_output(prefix / "bin/vartel-connect"), "1.0.0\n");
    }
}

// A package that would leave the tree or is not a tree is not installed; the record is marked and the running
// tree stays as it was.
TEST_F(UpdateInstall, RefusedPackagesLeaveTheTreeAndMarkTheRecord) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> spoil;  // on the unpacked source before packing
        std::string tar_args;
        std::string reason_start;
    };
    // Tar normally strips a leading "../" from entry names; -P keeps it, so the third archive
    // really holds an entry that points outside.
    const std::vector<Case> cases{
        {"link out of the tree", [](const std::filesystem::path& src) { std::filesystem::create_symlink("/etc", src / "etc"); },
         ".", "Verknüpfung verlässt den Programmordner"},
        {"fifo", [](const std::filesystem::path& src) { ::mkfifo((src / "pipe").c_str(), 0600); }, ".",
         "Paket enthält einen Eintrag, der keine Datei ist"},
        {"dot-dot entry", [](const std::filesystem::path&) {}, "-P . ../outside", "Paketeintrag verlässt den Programmordner"},
        {"no program", [](const std::filesystem::path& src) { std::filesystem::remove(src / "bin/vartel-connect"); }, ".",
         "Paket enthält das Programm vartel-connect nicht"},
    };
    // The dot-dot case packs this file: tar works in tmp/bad-2, from where ../outside is
    // tmp/outside.
    vc_test::write_file(tmp / "outside", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)updater::clear_staged(tmp / "data");
        // The distance of c from the first element is its index, giving bad-0 to bad-3, a new
        // source folder per case. This needs c to be a reference into cases, not a copy.
        auto src = tmp / ("bad-" + std::to_string(&c - cases.data()));
        make_tree(src, "1.1.0");
        c.spoil(src);
        auto file = tmp / "bad.tar.gz";
        run("tar -C '" + src.string() + "' -czf '" + file.string() + "' " + c.tar_args + " 2>/dev/null");
        // Signed after spoiling and packing, so the signature fits and the package gets staged;
        // the refusal comes at the install.
        auto sig = keys.sign(file, "version:1.1.0");
        feed.set("GET", "/pkg/bad", vc_test::FakeResponse::make(200, vc_test::read_file(file), "application/octet-stream"));
        announce("1.1.0", "beta", sig, "/pkg/bad");
        check();
        state = make_state("1.0.0");
        app->registered = state;
        start();
        EXPECT_EQ(app->restarts, 0);
        auto s = status();
        EXPECT_EQ(s.state, "failed");
        ASSERT_TRUE(s.message);
        EXPECT_TRUE(s.message->starts_with("Update 1.1.0 konnte nicht eingespielt werden: " + c.reason_start)) << *s.message;
        EXPECT_EQ(event_codes(), std::vector<std::string>{"update_install_failed"});
        // The record is kept with its mark, not discarded, so later checks can still see that this
        // version failed.
        EXPECT_TRUE(updater::read_staged(tmp / "data")->install_failed);
        EXPECT_EQ(program_output(prefix / "bin/vartel-connect"), "1.0.0\n");
        EXPECT_FALSE(std::filesystem::exists(tmp / "opt/vc.new"));
        EXPECT_FALSE(std::filesystem::exists(tmp / "etc"));
    }
}

TEST_F(UpdateInstall, ABuildTreeDoesNotInstallAndSaysWhy) {
    // The marker file is what makes a folder count as an installed tree; the program inside is
    // unchanged.
    std::filesystem::remove(prefix / updater::kTreeMarker);
    stage_and_restart("1.1.0");
    start();
    EXPECT_EQ(app->restarts, 0);
    auto s = status();
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(*s.message, "Update 1.1.0 konnte nicht eingespielt werden: Das Programm läuft nicht aus einem "
                          "installierten Programmordner (" + prefix.string() + ")");
}

// The staged files are checked again at start: a package changed on disk after staging is never installed and
// never reads as ready.
TEST_F(UpdateInstall, APackageChangedOnDiskIsDiscarded) {
    stage_and_restart("1.1.0");
    auto bytes = vc_test::read_file(tmp / "data/updates/staged.bin");
    // Flips one bit and keeps the length, so a comparison of sizes alone would not notice the
    // change.
    bytes[bytes.size() / 3] ^= 0x20;
    vc_test::write_file(tmp / "data/updates/staged.bin", bytes);
    start();
    EXPECT_EQ(app->restarts, 0);
    EXPECT_EQ(status().state, "idle");
    EXPECT_EQ(event_codes(), std::vector<std::string>{"update_staged_discarded"});
    EXPECT_FALSE(std::filesystem::exists(tmp / "data/updates"));
}

TEST_F(UpdateInstall, NotNewerPackagesAreDiscarded) {
    stage_and_restart("1.1.0");
    // Replaces the 1.0.0 state made by the helper: the staged 1.1.0 now equals the running
    // version, and equal is not newer.
    state = make_state("1.1.0");
    app->registered = state;
    start();
    auto events = state->events->recent(10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Abgelegtes Update 1.1.0 wird verworfen: Version 1.1.0 läuft bereits");
    EXPECT_FALSE(std::filesystem::exists(tmp / "data/updates"));
}

}  // namespace
