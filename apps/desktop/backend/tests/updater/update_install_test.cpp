// Installing at the next start: a package staged by a real check, a fresh state as after a restart, the
// start-up step against the feed, and the install tree swapped on disk.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <random>
#include <thread>

#include "desktop/core/cause_text.hpp"
#include "support/file_limits.hpp"
#include "update_fixture.hpp"

namespace update_install_test_file {

using namespace desktop_test;
namespace updater = desktop::updater;
namespace fs = std::filesystem;

namespace {

std::string umlauts(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "ä";
    return out;
}

class UpdateInstall : public UpdateFixture {
protected:
    UpdateInstall() { make_tree(prefix, "1.0.0"); }

    // Stages `v` as the running program does, then starts again.
    void stage_and_restart(const std::string& v) {
        publish(v);
        check();
        ASSERT_EQ(desktop::update_state_text(status().state), "ready");
        restart_as("1.0.0");
    }
    void restart_as(const std::string& running) {
        state = make_state(running);
        app->registered = state;
    }
    void start() { rt.block_on(updater::apply_staged_if_any(app, state)); }
    std::string installed() { return program_output(prefix / "bin/vartel-connect"); }

    fs::path prefix = tmp / "opt/vc";
    fs::path old_tree = tmp / "opt/vc.old";
    fs::path new_tree = tmp / "opt/vc.new";
};

TEST_F(UpdateInstall, NextStartInstallsTheStagedPackageAndRestarts) {
    stage_and_restart("1.1.0");
    start();
    EXPECT_EQ(app->restarts, 1);
    EXPECT_EQ(installed(), "1.1.0\n");
    EXPECT_EQ(program_output(old_tree / "bin/vartel-connect"), "1.0.0\n");
    EXPECT_FALSE(fs::exists(tmp / "data/updates"));
    EXPECT_FALSE(fs::exists(new_tree));
    // The new tree's manifest lists what was unpacked, so the next update can swap it again.
    EXPECT_TRUE(updater::check_tree(prefix));
    EXPECT_EQ(*updater::read_manifest(prefix),
              (std::vector<std::string>{"bin/vartel-connect", std::string(updater::kTreeMarker)}));

    // The new program's first start drops the kept tree, and the record that named it.
    restart_as("1.1.0");
    start();
    EXPECT_FALSE(fs::exists(old_tree));
    EXPECT_FALSE(fs::exists(tmp / "data" / updater::kInstallRecord));
    EXPECT_EQ(app->restarts, 1);
}

// Every package and feed a check may meet, from the check through the next start: what is staged, what the
// start installs, and what is left on disk.
TEST_F(UpdateInstall, PackagesAndFeedsFromCheckToInstall) {
    // Names beyond ASCII are UTF-8, as under the locale the window's toolkit sets for the program.
    struct Locale {
        std::string saved = std::setlocale(LC_CTYPE, nullptr);
        Locale() { std::setlocale(LC_CTYPE, "C.UTF-8"); }
        ~Locale() { std::setlocale(LC_CTYPE, saved.c_str()); }
    } utf8_names;
    const auto with_tree = [](std::vector<Entry> extra) {
        auto entries = tree_entries("1.1.0");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    std::vector<Entry> many = tree_entries("1.1.0");
    many.push_back({Entry::dir, "many/", "", "", 0755});
    for (int i = 0; i < 10000; ++i) many.push_back({Entry::file, "many/f" + std::to_string(i), "", "", 0644});
    auto no_program = tree_entries("1.1.0");
    no_program.erase(no_program.begin() + 1);
    auto no_manifest = tree_entries("1.1.0");
    no_manifest.pop_back();
    auto not_executable = tree_entries("1.1.0");
    not_executable[1].perm = 0644;
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "d/";
    std::vector<Entry> long_names = tree_entries("1.1.0");
    for (int i = 0; i < 9000; ++i)
        long_names.push_back({Entry::file, "share/" + std::string(200, 'n') + std::to_string(i), "", "", 0644});
    updater::PackageLimits small;
    small.max_bytes = 1 << 20;
    const fs::path absolute = tmp / "absolute-entry";

    struct Row {
        std::string name = {};
        std::vector<Entry> package = {};
        std::string trusted = {};  // empty: "version:<announced>"
        std::string announced = "1.1.0";
        updater::PackageLimits limits = {};
        std::string running_at_start = "1.0.0";
        // after the check
        std::string checked = {};  // the status's state
        std::string reason = {};   // how the status's message begins after "Update <v> konnte nicht …: "
        bool staged = false;
        // after the next start
        std::string installed = {};
        std::vector<std::string> start_events = {};
        bool staged_after = false;
        bool old_kept = false;
    };
    const std::vector<Row> rows{
        {.name = "good package",
         .package = tree_entries("1.1.0"),
         .checked = "ready",
         .staged = true,
         .installed = "1.1.0\n",
         .old_kept = true},
        {.name = "signature without version token",
         .package = tree_entries("1.1.0"),
         .trusted = "timestamp:1700000000\tfile:1.1.0.tar.gz\thashed",
         .checked = "failed",
         .reason = "Die Signatur nennt keine Version",
         .installed = "1.0.0\n"},
        {.name = "signed 0.9.0 announced as 1.1.0",
         .package = tree_entries("0.9.0"),
         .trusted = "version:0.9.0",
         .checked = "failed",
         .reason = "Das Update ist für Version 0.9.0 signiert",
         .installed = "1.0.0\n"},
        {.name = "feed offers an older version",
         .package = tree_entries("0.9.0"),
         .announced = "0.9.0",
         .checked = "idle",
         .installed = "1.0.0\n"},
        {.name = "a newer program runs at the start",
         .package = tree_entries("1.1.0"),
         .running_at_start = "1.2.0",
         .checked = "ready",
         .staged = true,
         .installed = "1.0.0\n",
         .start_events = {"update_staged_discarded"}},
        {.name = "link chain out of the tree",
         .package = with_tree({{Entry::dir, "a/", "", "", 0755},
                               {Entry::dir, "a/b/", "", "", 0755},
                               {Entry::symlink, "a/b/s", "", "..", 0777},
                               {Entry::symlink, "a/b/t", "", "s/../../../outside", 0777}}),
         .checked = "failed",
         .reason = "Paket enthält eine Verknüpfung: a/b/s",
         .installed = "1.0.0\n"},
        {.name = "link to /etc",
         .package = with_tree({{Entry::symlink, "etc", "", "/etc", 0777}}),
         .checked = "failed",
         .reason = "Paket enthält eine Verknüpfung: etc",
         .installed = "1.0.0\n"},
        {.name = "hard link",
         .package = with_tree({{Entry::hardlink, "bin/copy", "", "bin/vartel-connect", 0755}}),
         .checked = "failed",
         .reason = "Paket enthält eine Verknüpfung: bin/copy",
         .installed = "1.0.0\n"},
        {.name = "fifo",
         .package = with_tree({{Entry::fifo, "pipe", "", "", 0600}}),
         .checked = "failed",
         .reason = "Paket enthält einen Eintrag, der keine Datei ist: pipe",
         .installed = "1.0.0\n"},
        {.name = "dot-dot entry",
         .package = with_tree({{Entry::file, "../outside", "x", "", 0644}}),
         .checked = "failed",
         .reason = "Paketeintrag verlässt den Programmordner: ../outside",
         .installed = "1.0.0\n"},
        {.name = "absolute entry",
         .package = with_tree({{Entry::file, absolute.string(), "x", "", 0644}}),
         .checked = "failed",
         .reason = "Paketeintrag verlässt den Programmordner: " + absolute.string(),
         .installed = "1.0.0\n"},
        {.name = "control character in a name",
         .package = with_tree({{Entry::file, "bin/a\nb", "x", "", 0644}}),
         .checked = "failed",
         .reason = "Paketeintrag hat einen ungültigen Namen: bin/a?b",
         .installed = "1.0.0\n"},
        {.name = "a C1 control character in a name",
         .package = with_tree({{Entry::file, "bin/a\u0085b", "x", "", 0644}}),
         .checked = "failed",
         .reason = "Paketeintrag hat einen ungültigen Namen: bin/a?b",
         .installed = "1.0.0\n"},
        {.name = "a long name is cut between characters",
         .package = with_tree({{Entry::file, "../" + umlauts(150), "x", "", 0644}}),
         .checked = "failed",
         .reason = "Paketeintrag verlässt den Programmordner: ../" + umlauts(97) + "…",
         .installed = "1.0.0\n"},
        {.name = "a character the manifest's other reader splits at",
         .package = with_tree({{Entry::file, "share/a;b", "x", "", 0644}}),
         .checked = "failed",
         .reason = "Paketeintrag hat einen ungültigen Namen: share/a;b",
         .installed = "1.0.0\n"},
        {.name = "more entries than allowed",
         .package = many,
         .checked = "failed",
         .reason = "Paket enthält mehr als 10000 Einträge",
         .installed = "1.0.0\n"},
        {.name = "expands beyond the limit",
         .package = with_tree({{Entry::file, "share/big", std::string((1 << 20) + 1, '\0'), "", 0644}}),
         .limits = small,
         .checked = "failed",
         .reason = "Paket wird entpackt größer als 1048576 Bytes",
         .installed = "1.0.0\n"},
        {.name = "no program",
         .package = no_program,
         .checked = "failed",
         .reason = "Paket enthält das Programm vartel-connect nicht",
         .installed = "1.0.0\n"},
        {.name = "no manifest",
         .package = no_manifest,
         .checked = "failed",
         .reason = "Paket ist kein installierter Programmordner",
         .installed = "1.0.0\n"},
        {.name = "program not executable",
         .package = not_executable,
         .checked = "failed",
         .reason = "Das Programm vartel-connect im Paket ist nicht ausführbar",
         .installed = "1.0.0\n"},
        {.name = "an entry twice",
         .package = with_tree({{Entry::file, "bin/vartel-connect", stand_in("6.6.6"), "", 0755}}),
         .checked = "failed",
         .reason = "Paket enthält einen Eintrag doppelt: bin/vartel-connect",
         .installed = "1.0.0\n"},
        {.name = "a folder below a file",
         .package = with_tree({{Entry::file, "share/x", "x", "", 0644}, {Entry::file, "share/x/y", "y", "", 0644}}),
         .checked = "failed",
         .reason = "Paket enthält einen Eintrag doppelt: share/x",
         .installed = "1.0.0\n"},
        {.name = "the manifest's temporary name",
         .package = with_tree({{Entry::file, std::string(updater::kTreeMarker) + ".tmp", "x", "", 0644}}),
         .checked = "failed",
         .reason = "Paketeintrag hat einen reservierten Namen: share/vartel-connect/install-tree.tmp",
         .installed = "1.0.0\n"},
        {.name = "deeper than allowed",
         .package = with_tree({{Entry::file, deep + "f", "x", "", 0644}}),
         .checked = "failed",
         .reason = "Paketeintrag liegt zu tief oder hat einen zu langen Pfad: d/d/d/",
         .installed = "1.0.0\n"},
        {.name = "a name too long",
         .package = with_tree({{Entry::file, "share/" + std::string(300, 'n'), "x", "", 0644}}),
         .checked = "failed",
         .reason = "Paketeintrag hat einen zu langen Namen: share/nnn",
         .installed = "1.0.0\n"},
        {.name = "a manifest its reader would refuse",
         .package = long_names,
         .checked = "failed",
         .reason = "Paket enthält zu viele oder zu lange Namen für das Verzeichnis der Programmdateien",
         .installed = "1.0.0\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        (void)updater::clear_staged(tmp / "data");
        fs::remove_all(prefix);
        fs::remove_all(old_tree);
        fs::remove(tmp / "data" / updater::kInstallRecord);
        make_tree(prefix, "1.0.0");
        cfg.package_limits = row.limits;
        updater::configure(cfg);
        restart_as("1.0.0");
        const int restarts = app->restarts;

        auto file = write_package(tmp / ("p" + std::to_string(&row - rows.data()) + ".tar.gz"), row.package);
        publish_file(file, row.announced, "beta", row.trusted);
        check();
        const auto checked = status();
        EXPECT_EQ(desktop::update_state_text(checked.state), row.checked);
        if (row.checked == "failed") {
            ASSERT_TRUE(checked.message);
            EXPECT_TRUE(
                checked.message->starts_with("Update " + row.announced + " konnte nicht geladen werden: " + row.reason))
                << *checked.message;
        }
        EXPECT_EQ(staged_files(), row.staged);
        EXPECT_FALSE(fs::exists(absolute));

        restart_as(row.running_at_start);
        start();
        EXPECT_EQ(installed(), row.installed);
        EXPECT_EQ(app->restarts, restarts + (row.installed == "1.1.0\n" ? 1 : 0));
        EXPECT_EQ(event_codes(), row.start_events);
        if (row.start_events == std::vector<std::string>{"update_install_failed"}) {
            auto s = status();
            ASSERT_TRUE(s.message);
            EXPECT_EQ(*s.message, "Update 1.1.0 konnte nicht eingespielt werden: " + row.reason +
                                      ". Das Programm bleibt, wie es ist; der nächste Start versucht es erneut");
            EXPECT_TRUE(updater::read_staged(tmp / "data")->install_failed);
        }
        EXPECT_EQ(staged_files(), row.staged_after);
        EXPECT_EQ(fs::exists(old_tree), row.old_kept);
        EXPECT_FALSE(fs::exists(new_tree));
        EXPECT_FALSE(fs::exists(tmp / "outside"));
        EXPECT_FALSE(fs::exists(tmp / "opt/outside"));
        EXPECT_TRUE(updater::check_tree(prefix)) << updater::check_tree(prefix).error();
    }
}

TEST_F(UpdateInstall, WhatTheFeedSaysAtStartDecides) {
    struct Case {
        std::string name;
        std::function<void()> feed_now;
        std::string event;
        desktop::UpdateStatus status;
        bool staged_after;
    };
    const std::vector<Case> cases{
        {"feed down",
         [&] { feed.set("GET", feed_path("beta"), vc_test::FakeResponse::dropped()); },
         "update_apply_skipped",
         {desktop::UpdateState::ready, "1.1.0", std::nullopt},
         true},
        {"nothing offered",
         [&] { feed.set("GET", feed_path("beta"), vc_test::FakeResponse::empty(204)); },
         "update_apply_skipped",
         {desktop::UpdateState::ready, "1.1.0", std::nullopt},
         true},
        {"another version",
         [&] { publish("1.2.0"); },
         "update_staged_discarded",
         {desktop::UpdateState::available, "1.2.0", std::nullopt},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stage_and_restart("1.1.0");
        c.feed_now();
        start();
        EXPECT_EQ(app->restarts, 0);
        EXPECT_EQ(event_codes(), std::vector<std::string>{c.event});
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(staged_files(), c.staged_after);
        EXPECT_EQ(installed(), "1.0.0\n");
    }
}

// A program installed into a shared prefix (as an older `cmake --install ~/.local` left it, the data folder
// beside it) is never swapped: the start says why, keeps the package, and every other file stays as it was,
// also a "<prefix>.old" that this program did not make.
TEST_F(UpdateInstall, ASharedPrefixIsNeverSwapped) {
    const fs::path shared = tmp / "home/.local";
    fs::create_directories(shared / "bin");
    vc_test::write_file(shared / "bin/vartel-connect", stand_in("1.0.0"));
    ::chmod((shared / "bin/vartel-connect").c_str(), 0755);
    vc_test::write_file(shared / updater::kTreeMarker, "1.0.0\n");  // the marker of an older install
    vc_test::write_file(shared / "bin/other-tool", "#!/bin/sh\n");
    vc_test::write_file(shared / "share/de.vartel.connect/settings.bin", "practice data");
    vc_test::write_file(shared / "lib/python3/site.py", "x = 1\n");
    vc_test::write_file(tmp / "home/.local.old/keep", "the user's own");
    cfg.executable = shared / "bin/vartel-connect";
    updater::configure(cfg);
    const auto before = snapshot(tmp / "home");

    stage_and_restart("1.1.0");
    start();
    EXPECT_EQ(app->restarts, 0);
    const auto s = status();
    EXPECT_EQ(desktop::update_state_text(s.state), "failed");
    ASSERT_TRUE(s.message);
    EXPECT_EQ(*s.message,
              "Update 1.1.0 konnte nicht eingespielt werden: Der Ordner " + shared.string() +
                  " enthält, was nicht zum Programm gehört (bin/other-tool, lib/, share/de.vartel.connect/); "
                  "ausgetauscht wird nur ein Ordner, der allein das Programm enthält. Entfernen Sie bin/other-tool, "
                  "lib/, share/de.vartel.connect/ aus " +
                  shared.string() + ". Das Programm bleibt, wie es ist; der nächste Start versucht es erneut");
    EXPECT_EQ(event_codes(), std::vector<std::string>{"update_install_failed"});
    EXPECT_TRUE(staged_files());
    EXPECT_EQ(snapshot(tmp / "home"), before);
    // The next check keeps the reason and what to do.
    check();
    EXPECT_EQ(status().message, s.message);

    // Later starts leave it all alone too.
    restart_as("1.0.0");
    start();
    EXPECT_EQ(snapshot(tmp / "home"), before);
    EXPECT_EQ(program_output(shared / "bin/vartel-connect"), "1.0.0\n");
}

// "<prefix>.new" or "<prefix>.old" that this program did not make are neither removed nor replaced.
TEST_F(UpdateInstall, FoldersBesideTheTreeThatAreNotOursStay) {
    for (const auto& foreign : {new_tree, old_tree}) {
        SCOPED_TRACE(foreign.string());
        (void)updater::clear_staged(tmp / "data");
        fs::remove_all(new_tree);
        fs::remove_all(old_tree);
        vc_test::write_file(foreign / "keep", "not ours");
        stage_and_restart("1.1.0");
        start();
        EXPECT_EQ(app->restarts, 0);
        ASSERT_TRUE(status().message);
        EXPECT_EQ(*status().message, "Update 1.1.0 konnte nicht eingespielt werden: Der Ordner " + foreign.string() +
                                         " besteht schon und stammt nicht von diesem Programm; er bleibt, wie er "
                                         "ist. Das Programm bleibt, wie es ist; der nächste Start versucht es erneut");
        EXPECT_EQ(vc_test::read_file(foreign / "keep"), "not ours");
        EXPECT_EQ(installed(), "1.0.0\n");
        EXPECT_TRUE(staged_files());
        restart_as("1.0.0");
        rt.block_on(updater::apply_staged_if_any(app, state));
        EXPECT_EQ(vc_test::read_file(foreign / "keep"), "not ours");
    }
}

// What an earlier install's record names is removed only where it is "<prefix>.new" or "<prefix>.old" of the
// running tree and still the folder that install made; whatever else it names stays, and the record goes.
TEST_F(UpdateInstall, AStartRemovesOnlyTheFoldersItsInstallMade) {
    struct Row {
        std::string name;
        std::function<std::string()> lay_out;  // makes the folders, answers the record's text
        std::vector<fs::path> stay;
    };
    const auto keep = [&](const fs::path& dir) {
        vc_test::write_file(dir / "keep", "the user's own");
        return dir;
    };
    // A record line for `dir` as an install writes it ("<device> <inode> <birth s> <birth ns> <path>"), with `sign`
    // before the first two numbers; "-" with the numbers' negations, which wrap round to the folder's own.
    const auto numbered = [&](const fs::path& dir, const std::string& sign) {
        struct statx sx {};
        EXPECT_EQ(::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx), 0) << dir;
        auto dev = static_cast<unsigned long long>(::makedev(sx.stx_dev_major, sx.stx_dev_minor)),
             ino = static_cast<unsigned long long>(sx.stx_ino);
        if (sign == "-") {
            dev = 0 - dev;
            ino = 0 - ino;
        }
        return sign + std::to_string(dev) + " " + sign + std::to_string(ino) + " " +
               std::to_string(sx.stx_btime.tv_sec) + " " + std::to_string(sx.stx_btime.tv_nsec) + " " + dir.string() +
               "\n";
    };
    const std::vector<Row> rows{
        {"a folder of the user's that ends in .old",
         [&] { return keep(tmp / "photos.old").string() + "\n"; },
         {tmp / "photos.old"}},
        {"a path with ..",
         [&] {
             keep(old_tree);
             return (tmp / "opt/x/../vc.old").string() + "\n";
         },
         {old_tree}},
        {"a path through a linked folder",
         [&] {
             keep(tmp / "elsewhere/vc.old");
             fs::create_directory_symlink(tmp / "elsewhere", tmp / "via");
             return (tmp / "via/vc.old").string() + "\n";
         },
         {tmp / "elsewhere/vc.old"}},
        {"another tree's folder", [&] { return keep(tmp / "other/vc.new").string() + "\n"; }, {tmp / "other/vc.new"}},
        {"the tree's own .old without what identifies it", [&] { return keep(old_tree).string() + "\n"; }, {old_tree}},
        // Only digits name a folder: a sign or a blank in front makes a line of another form.
        {"the tree's own .old with signed numbers", [&] { return numbered(keep(old_tree), "+"); }, {old_tree}},
        {"the tree's own .old with negative numbers", [&] { return numbered(keep(old_tree), "-"); }, {old_tree}},
        {"the tree's own .old with blanks before the numbers",
         [&] { return " " + numbered(keep(old_tree), ""); },
         {old_tree}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& p : {old_tree, new_tree, tmp / "photos.old", tmp / "elsewhere", tmp / "via", tmp / "other"})
            fs::remove_all(p);
        vc_test::write_file(tmp / "data" / updater::kInstallRecord, row.lay_out());
        restart_as("1.0.0");
        start();
        for (const auto& p : row.stay)
            EXPECT_EQ(fs::exists(p / "keep") ? vc_test::read_file(p / "keep") : "(removed)", "the user's own") << p;
        EXPECT_FALSE(fs::exists(tmp / "data" / updater::kInstallRecord));
        EXPECT_EQ(installed(), "1.0.0\n");
    }

    // The same line in the form an install writes names the folder, which goes.
    fs::remove_all(old_tree);
    vc_test::write_file(tmp / "data" / updater::kInstallRecord, numbered(keep(old_tree), ""));
    restart_as("1.0.0");
    start();
    EXPECT_FALSE(fs::exists(old_tree));
    EXPECT_FALSE(fs::exists(tmp / "data" / updater::kInstallRecord));

    // An install that ends right after its record was written (a kill): the next start removes the folder it
    // made, and leaves the copy the user made meanwhile at "<prefix>.old".
    fs::remove_all(old_tree);
    const auto file = write_package(tmp / "p.tar.gz", tree_entries("1.1.0"));
    const int package = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(package, 0);
    struct Killed {};
    try {
        (void)updater::install_package(package, {prefix, prefix / "bin/vartel-connect"}, tmp / "data", {},
                                       [](std::string_view step) {
                                           if (step == "recorded") throw Killed{};
                                       });
        ADD_FAILURE() << "the install did not reach its record";
    } catch (const Killed&) {
    }
    ::close(package);
    fs::copy(prefix, old_tree, fs::copy_options::recursive);
    keep(old_tree);
    restart_as("1.0.0");
    start();
    EXPECT_FALSE(fs::exists(new_tree));
    EXPECT_EQ(vc_test::read_file(old_tree / "keep"), "the user's own");
    EXPECT_EQ(installed(), "1.0.0\n");
}

// A way back taken by hand after an install: what stands at "<prefix>.old" then is the user's, even where it is a
// folder the record names for another path, or has the inode of the one recorded for it (a freed inode goes to
// the next folder made).
TEST_F(UpdateInstall, AWayBackByHandKeepsWhatTheUserPutBeside) {
    const fs::path aside = tmp / "opt/vc.aside";
    struct Row {
        std::string name;
        std::function<void()> by_hand;
    };
    const std::vector<Row> rows{
        // The new tree (recorded for ".new") moved to ".old", the kept one back in place.
        {"trees swapped back by rename",
         [&] {
             fs::rename(prefix, aside);
             fs::rename(old_tree, prefix);
             fs::rename(aside, old_tree);
         }},
        // `mv vc.old vc; cp -a vc vc.old`, the copy given the inode recorded for ".old" as a reuse gives it.
        {"a copy with a reused inode",
         [&] {
             fs::remove_all(prefix);
             fs::rename(old_tree, prefix);
             run("cp -a '" + prefix.string() + "' '" + old_tree.string() + "'");
             struct stat copy {};
             ASSERT_EQ(::lstat(old_tree.c_str(), &copy), 0);
             auto lines = vc_test::read_file(tmp / "data" / updater::kInstallRecord);
             std::string out;
             for (std::string_view rest = lines; !rest.empty();) {
                 auto line = std::string(rest.substr(0, rest.find('\n')));
                 rest.remove_prefix(std::min(rest.size(), line.size() + 1));
                 if (line.ends_with(" " + old_tree.string())) {
                     // device and inode of the copy; the birth time recorded stays
                     auto third = line.find(' ', line.find(' ') + 1);
                     ASSERT_NE(third, std::string::npos) << line;
                     line = std::to_string(static_cast<unsigned long long>(copy.st_dev)) + " " +
                            std::to_string(static_cast<unsigned long long>(copy.st_ino)) + line.substr(third);
                 }
                 out += line + "\n";
             }
             vc_test::write_file(tmp / "data" / updater::kInstallRecord, out);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(prefix);
        fs::remove_all(old_tree);
        fs::remove_all(tmp / "data/updates");
        fs::remove(tmp / "data" / updater::kInstallRecord);
        make_tree(prefix, "1.0.0");
        stage_and_restart("1.1.0");
        start();
        ASSERT_EQ(installed(), "1.1.0\n");
        ASSERT_TRUE(fs::exists(tmp / "data" / updater::kInstallRecord));
        row.by_hand();
        vc_test::write_file(old_tree / "keep", "the user's own");
        restart_as("1.0.0");
        start();
        EXPECT_EQ(fs::exists(old_tree / "keep") ? vc_test::read_file(old_tree / "keep") : "(removed)",
                  "the user's own");
        EXPECT_EQ(installed(), "1.0.0\n");
        app->restarts = 0;
    }
}

// A file system that takes only part of a write (here: the file-size limit) is named by the call that fails,
// never by an errno left from an earlier call.
TEST_F(UpdateInstall, AShortWriteIsNamedByWhatFailed) {
    auto entries = tree_entries("1.1.0");
    std::mt19937_64 rng(7);
    std::string noise(256 * 1024, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    entries.push_back({Entry::file, "share/noise.bin", noise, "", 0644});
    const auto file = write_package(tmp / "big.tar.gz", entries);
    const int package = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(package, 0);
    std::expected<void, updater::InstallError> done;
    {
        vc_test::FileSizeLimit limit(100 * 1024 + 7);
        done = updater::install_package(package, {prefix, prefix / "bin/vartel-connect"}, tmp / "data", {});
    }
    ::close(package);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "share/noise.bin: " + desktop::os_error_text(EFBIG));
    EXPECT_FALSE(fs::exists(new_tree));
    EXPECT_EQ(installed(), "1.0.0\n");
}

// Two installs of one tree at once: the second finds the first's "<prefix>.new" and leaves it alone, and the
// first installs.
TEST_F(UpdateInstall, ASecondInstallLeavesTheFirstOnesFolderAlone) {
    const auto first = write_package(tmp / "first.tar.gz", tree_entries("1.1.0"));
    const auto second = write_package(tmp / "second.tar.gz", tree_entries("1.2.0"));
    const int a = ::open(first.c_str(), O_RDONLY | O_CLOEXEC), b = ::open(second.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const updater::InstallTree tree{prefix, prefix / "bin/vartel-connect"};
    std::optional<std::expected<void, updater::InstallError>> meanwhile;
    auto done = updater::install_package(a, tree, tmp / "data", {}, [&](std::string_view step) {
        if (step != "unpacked") return;
        meanwhile = updater::install_package(b, tree, tmp / "data", {});
        EXPECT_EQ(program_output(new_tree / "bin/vartel-connect"), "1.1.0\n");
    });
    ::close(a);
    ::close(b);
    ASSERT_TRUE(meanwhile);
    ASSERT_FALSE(*meanwhile);
    EXPECT_EQ(meanwhile->error().message,
              "Der Ordner " + new_tree.string() +
                  " besteht schon und stammt nicht von diesem Programm; er bleibt, wie er ist");
    EXPECT_TRUE(done) << done.error().message;
    EXPECT_EQ(installed(), "1.1.0\n");
    EXPECT_EQ(program_output(old_tree / "bin/vartel-connect"), "1.0.0\n");
}

// A package whose headers the limits refuse is never tried twice: one staged by a build with wider limits goes
// at the first start with one event, one refused while it is staged is not staged; neither is fetched again
// while its version is offered, and nothing was written beside the tree.
TEST_F(UpdateInstall, APackageRefusedByItsHeadersIsDiscardedOnce) {
    stage_and_restart("1.1.0");
    cfg.package_limits.max_entries = 3;
    updater::configure(cfg);
    start();
    EXPECT_EQ(app->restarts, 0);
    const std::string refused = "Paket enthält mehr als 3 Einträge";
    EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::failed, "1.1.0",
                                               "Update 1.1.0 konnte nicht eingespielt werden: " + refused}));
    EXPECT_EQ(event_codes(), std::vector<std::string>{"update_install_failed"});
    EXPECT_FALSE(staged_files());
    EXPECT_FALSE(fs::exists(new_tree));
    EXPECT_FALSE(fs::exists(tmp / "data" / updater::kInstallRecord));

    feed.clear_requests();
    restart_as("1.0.0");
    start();
    check();
    EXPECT_TRUE(event_codes().empty());
    EXPECT_EQ(feed.count("GET", "/pkg/1.1.0.tar.gz"), 0u);
    EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::failed, "1.1.0",
                                               "Update 1.1.0 konnte nicht geladen werden: " + refused}));
    EXPECT_EQ(installed(), "1.0.0\n");

    // A newer version refused when it arrives: one event, then it is not fetched again either.
    publish("1.2.0");
    check();
    check();
    EXPECT_EQ(event_codes(), std::vector<std::string>{"update_download_failed"});
    EXPECT_EQ(feed.count("GET", "/pkg/1.2.0.tar.gz"), 1u);
    EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::failed, "1.2.0",
                                               "Update 1.2.0 konnte nicht geladen werden: " + refused}));
    EXPECT_FALSE(staged_files());
}

// A package that cannot install, staged by a build whose check let it through: the first start discards it
// with one event, and no later start or check tries it again.
TEST_F(UpdateInstall, APackageThatCannotInstallIsDiscardedAtTheFirstStart) {
    auto entries = tree_entries("1.1.0");
    entries.erase(entries.begin() + 1);  // no program
    const auto file = write_package(tmp / "noprog.tar.gz", entries);
    const auto sig = publish_file(file, "1.1.0");
    {
        auto writer = updater::PackageWriter::open(tmp / "data");
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write(vc_test::read_file(file)));
        ASSERT_TRUE(writer->commit({"1.1.0", "beta", 1, false, 0, {}, sig, {}}));
    }
    restart_as("1.0.0");
    start();
    const std::string reason = "Paket enthält das Programm vartel-connect nicht";
    EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::failed, "1.1.0",
                                               "Update 1.1.0 konnte nicht eingespielt werden: " + reason}));
    EXPECT_EQ(event_codes(), std::vector<std::string>{"update_install_failed"});
    EXPECT_FALSE(staged_files());
    EXPECT_FALSE(fs::exists(new_tree));

    feed.clear_requests();
    restart_as("1.0.0");
    start();
    check();
    EXPECT_TRUE(event_codes().empty());
    EXPECT_EQ(feed.count("GET", "/pkg/noprog.tar.gz"), 0u);
    EXPECT_EQ(installed(), "1.0.0\n");
}

TEST_F(UpdateInstall, ABuildTreeDoesNotInstallAndSaysWhy) {
    fs::remove(prefix / updater::kTreeMarker);
    stage_and_restart("1.1.0");
    start();
    EXPECT_EQ(app->restarts, 0);
    auto s = status();
    EXPECT_EQ(desktop::update_state_text(s.state), "failed");
    EXPECT_EQ(*s.message,
              "Update 1.1.0 konnte nicht eingespielt werden: Das Programm läuft nicht aus einem "
              "installierten Programmordner (" +
                  prefix.string() + "). Das Programm bleibt, wie es ist; der nächste Start versucht es erneut");
}

// The staged files are checked again at start: a package changed on disk after staging is never installed and
// never reads as ready.
TEST_F(UpdateInstall, APackageChangedOnDiskIsDiscarded) {
    stage_and_restart("1.1.0");
    auto bytes = vc_test::read_file(tmp / "data/updates/staged.bin");
    bytes[bytes.size() / 3] ^= 0x20;
    vc_test::write_file(tmp / "data/updates/staged.bin", bytes);
    start();
    EXPECT_EQ(app->restarts, 0);
    EXPECT_EQ(desktop::update_state_text(status().state), "idle");
    EXPECT_EQ(event_codes(), std::vector<std::string>{"update_staged_discarded"});
    EXPECT_FALSE(fs::exists(tmp / "data/updates"));
}

// A package renamed over staged.bin once the start has read it twice (as a check reads it) is never what gets
// unpacked: the start reads the one file it opened, and installs the signed package.
TEST_F(UpdateInstall, APackageRenamedOverTheStagedOneIsNeverInstalled) {
    make_package_tree = [](const fs::path& root, const std::string& v) {
        make_tree(root, v);
        std::mt19937_64 rng(3);
        std::string noise(4u << 20, '\0');
        for (auto& c : noise) c = static_cast<char>(rng());
        vc_test::write_file(root / "share/noise.bin", noise);  // reading the package takes a while
    };
    stage_and_restart("1.1.0");
    const auto evil = write_package(tmp / "evil.tar.gz", tree_entries("6.6.6"));
    const auto updates = tmp / "data/updates";

    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, updates.c_str(), IN_CLOSE_NOWRITE), 0);
    std::atomic<bool> stop{false}, swapped{false};
    std::thread watcher([&] {
        int closes = 0;
        alignas(inotify_event) char buf[4096];
        while (!stop) {
            pollfd p{in, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(in, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->len == 0 || std::string(e->name) != "staged.bin" || ++closes != 2 || swapped) continue;
                fs::copy_file(evil, updates / "evil.tmp", fs::copy_options::overwrite_existing);
                fs::rename(updates / "evil.tmp", updates / "staged.bin");
                swapped = true;
            }
        }
    });
    start();
    stop = true;
    watcher.join();
    ::close(in);
    EXPECT_NE(installed(), "6.6.6\n");
    EXPECT_EQ(installed(), "1.1.0\n");
    EXPECT_EQ(app->restarts, 1);
}

// A package overwritten in place once the last check is done (when "<prefix>.new" appears) is never what gets
// unpacked: the start unpacks the copy it verified.
TEST_F(UpdateInstall, APackageOverwrittenInPlaceAfterItsCheckIsNeverInstalled) {
    make_package_tree = [](const fs::path& root, const std::string& v) {
        make_tree(root, v);
        std::mt19937_64 rng(5);
        std::string noise(4u << 20, '\0');
        for (auto& c : noise) c = static_cast<char>(rng());
        vc_test::write_file(root / "share/noise.bin", noise);
    };
    stage_and_restart("1.1.0");
    const auto evil = vc_test::read_file(write_package(tmp / "evil.tar.gz", tree_entries("6.6.6")));

    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, (tmp / "opt").c_str(), IN_CREATE), 0);
    std::atomic<bool> stop{false}, rewritten{false};
    std::thread writer([&] {
        alignas(inotify_event) char buf[4096];
        while (!stop && !rewritten) {
            pollfd p{in, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(in, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->len == 0 || std::string(e->name) != "vc.new" || rewritten) continue;
                // The same file, written through: no rename, so a descriptor opened before sees the new bytes.
                const int fd = ::open((tmp / "data/updates/staged.bin").c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0) continue;
                EXPECT_EQ(::pwrite(fd, evil.data(), evil.size(), 0), static_cast<ssize_t>(evil.size()));
                EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(evil.size())), 0);
                ::close(fd);
                rewritten = true;
            }
        }
    });
    start();
    stop = true;
    writer.join();
    ::close(in);
    EXPECT_TRUE(rewritten);
    EXPECT_EQ(installed(), "1.1.0\n");
    EXPECT_EQ(app->restarts, 1);
}

// A package staged from "beta" after the user chose "stable" is discarded with one event, its feed not asked;
// staged from the channel still set, it installs.
TEST_F(UpdateInstall, APackageOfAChannelNoLongerSetIsDiscarded) {
    stage_and_restart("1.1.0");
    feed.clear_requests();
    rt.block_on(updater::apply_staged_if_any(app, state, "stable"));
    EXPECT_EQ(app->restarts, 0);
    EXPECT_EQ(installed(), "1.0.0\n");
    EXPECT_FALSE(fs::exists(tmp / "data/updates"));
    auto events = state->events->recent(10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, "update_staged_discarded");
    EXPECT_EQ(events[0].message,
              "Abgelegtes Update 1.1.0 wird verworfen: es stammt aus dem Kanal „beta“, eingestellt ist „stable“");
    EXPECT_EQ(feed.count("GET", feed_path("beta")), 0u);

    stage_and_restart("1.1.0");
    rt.block_on(updater::apply_staged_if_any(app, state, "beta"));
    EXPECT_EQ(app->restarts, 1);
    EXPECT_EQ(installed(), "1.1.0\n");
}

TEST_F(UpdateInstall, NotNewerPackagesAreDiscarded) {
    stage_and_restart("1.1.0");
    restart_as("1.1.0");
    start();
    auto events = state->events->recent(10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Abgelegtes Update 1.1.0 wird verworfen: Version 1.1.0 läuft bereits");
    EXPECT_FALSE(fs::exists(tmp / "data/updates"));
}

// A build without a key checks nothing and leaves what is staged alone.
TEST_F(UpdateInstall, WithoutAKeyNothingIsInstalled) {
    stage_and_restart("1.1.0");
    cfg.pubkey.clear();
    updater::configure(cfg);
    feed.clear_requests();
    start();
    EXPECT_EQ(app->restarts, 0);
    EXPECT_EQ(installed(), "1.0.0\n");
    EXPECT_TRUE(staged_files());
    EXPECT_EQ(feed.count("GET", feed_path("beta")), 0u);
}

}  // namespace

}  // namespace update_install_test_file
