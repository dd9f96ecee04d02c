// The updater of the program as this build installs it: `cmake --install` into a temp folder, packages of such a
// tree signed by minisign, feed and package over https with the test CA, every call through the program's own
// command table on a real settings file, and the next start as the start-up task's first step on a fresh state.
// A package's program is a stand-in that prints its version: one build makes only one real program.
#include <sys/stat.h>

#include <sstream>

#include "../updater/update_fixture.hpp"
#include "desktop/core/app_info.hpp"
#include "desktop/app/run.hpp"

namespace update_program_test_file {

namespace {

using namespace desktop_test;
namespace fs = std::filesystem;
namespace updater = desktop::updater;

bool is_elf_program(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
    return vc_test::read_file(file).starts_with(
        "\x7f"
        "ELF");
}

// `cmake --install` of this build into `prefix`; its exit code, what it said in `log`.
int try_install_build(const fs::path& prefix, const fs::path& log) {
    // Bounded: a manifest that made the install loop must fail the test, not hang it.
    const int rc = std::system(("timeout 120 '" VC_CMAKE "' --install '" VC_BUILD_ROOT "' --prefix '" +
                                prefix.string() + "' >'" + log.string() + "' 2>&1")
                                   .c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
void install_build(const fs::path& prefix) {
    run("'" VC_CMAKE "' --install '" VC_BUILD_ROOT "' --prefix '" + prefix.string() + "' >/dev/null");
}

class InstalledProgram : public UpdateFixture {
protected:
    InstalledProgram() {
        install_build(prefix);
        cfg.executable = prefix / "bin/vartel-connect";
        updater::configure(cfg);
        start_program(std::string(desktop::package_version()));
        // A package: what `cmake --install` writes, with the program swapped for a stand-in that prints `v`.
        make_package_tree = [this](const fs::path& tree, const std::string& v) {
            fs::remove_all(tree);
            fs::create_directories(tree / "bin");
            fs::copy(prefix / "share", tree / "share", fs::copy_options::recursive);
            vc_test::write_file(tree / "bin/vartel-connect", "#!/bin/sh\necho " + v + "\n");
            ::chmod((tree / "bin/vartel-connect").c_str(), 0755);
        };
    }

    // A fresh state on the same data folder, as after a (re)start of a program of version `v`.
    void start_program(const std::string& v) {
        state = make_state(v);
        app->registered = state;
    }
    void next_start(const std::string& v) {
        start_program(v);
        rt.block_on(updater::apply_staged_if_any(app, state));
    }
    desktop::Reply call(const std::string& name, proxy_core::json::Json args = proxy_core::json::Json::object()) {
        desktop::CommandDispatcher dispatcher(rt.executor(), desktop::program_commands());
        return dispatch(dispatcher, name, std::move(args), app, std::chrono::seconds(120));
    }
    std::string status_json() {
        auto r = call("get_update_status");
        return r ? r->dump() : "error: " + r.error();
    }

    fs::path prefix = tmp / "opt/vartel-connect";
};

TEST_F(InstalledProgram, BetaStagesTheUpdateAndTheNextStartInstallsIt) {
    ASSERT_TRUE(is_elf_program(prefix / "bin/vartel-connect"));
    ASSERT_TRUE(fs::is_regular_file(prefix / "share/vartel-connect/install-tree"));
    EXPECT_EQ(vc_test::read_file(prefix / updater::kTreeMarker),
              std::string(updater::kManifestHeader) + "\nbin/vartel-connect\nshare/vartel-connect/install-tree\n");
    EXPECT_TRUE(updater::check_tree(prefix));
    ASSERT_TRUE(updater::install_tree_of(prefix / "bin/vartel-connect")) << "the installed tree can update";
    auto from_build = updater::install_tree_of(VC_BUILT_PROGRAM);
    ASSERT_FALSE(from_build);
    EXPECT_EQ(from_build.error(),
              "Das Programm läuft nicht aus einem installierten Programmordner (" VC_BUILT_PROGRAM ")");

    ASSERT_TRUE(call("set_update_channel", {{"channel", "beta"}}));
    ASSERT_TRUE(call("set_auto_update", {{"enabled", false}}));
    publish("1.1.0", "beta");
    auto checked = call("check_for_update_now", {{"download", true}});
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->dump(), R"({"state":"ready","version":"1.1.0","message":null})");
    EXPECT_EQ(status_json(), R"({"state":"ready","version":"1.1.0","message":null})");
    EXPECT_EQ(feed.count("GET", feed_path("stable")), 0u);
    EXPECT_EQ(vc_test::read_file(tmp / "data/updates/staged.bin"), package_bytes);

    next_start(std::string(desktop::package_version()));
    EXPECT_EQ(app->restarts, 1);
    EXPECT_EQ(program_output(prefix / "bin/vartel-connect"), "1.1.0\n");
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/vartel-connect/install-tree"));
    EXPECT_TRUE(is_elf_program(tmp / "opt/vartel-connect.old/bin/vartel-connect")) << "the way back";
    EXPECT_FALSE(fs::exists(tmp / "data/updates"));
    EXPECT_FALSE(fs::exists(tmp / "opt/vartel-connect.new"));
    EXPECT_TRUE(updater::check_tree(prefix));

    // The new program's first start: nothing staged, the kept tree goes, no second restart.
    next_start("1.1.0");
    EXPECT_EQ(app->restarts, 1);
    EXPECT_FALSE(fs::exists(tmp / "opt/vartel-connect.old"));
    EXPECT_EQ(status_json(), R"({"state":"idle","version":null,"message":null})");
    EXPECT_EQ(program_output(prefix / "bin/vartel-connect"), "1.1.0\n");
}

// What the page reads after a check whose package is refused or whose feed offers nothing; nothing is staged
// and the next start leaves the installed program alone.
TEST_F(InstalledProgram, RefusedPackagesAndEmptyFeedsStageNothing) {
    ASSERT_TRUE(call("set_update_channel", {{"channel", "beta"}}));
    KeyPair other(tmp / "keys", "other");
    auto failed = [](const std::string& reason) {
        const auto message = nlohmann::json("Update 1.1.0 konnte nicht geladen werden: " + reason).dump();
        return R"({"state":"failed","version":"1.1.0","message":)" + message + "}";
    };
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string status;
        std::optional<std::string> event;
    };
    const std::vector<Case> cases{
        {"other key", [&] { publish("1.1.0", "beta", "", &other); },
         failed("Das Update ist mit einem anderen Schlüssel signiert"), "update_download_failed"},
        {"wrong trusted-comment version", [&] { publish("1.1.0", "beta", "timestamp:1\tversion:1.1.1"); },
         failed("Das Update ist für Version 1.1.1 signiert, angekündigt ist aber Version 1.1.0"),
         "update_download_failed"},
        {"flipped byte",
         [&] {
             publish("1.1.0", "beta");
             package_bytes[package_bytes.size() - 40] ^= 0x04;
             feed.set("GET", "/pkg/1.1.0.tar.gz",
                      vc_test::FakeResponse::make(200, package_bytes, "application/octet-stream"));
         },
         failed("Die Signatur des Updates stimmt nicht"), "update_download_failed"},
        {"404",
         [&] {
             publish("1.1.0", "beta");
             feed.set("GET", "/pkg/1.1.0.tar.gz", vc_test::FakeResponse::text(404, "weg"));
         },
         failed("Server antwortete mit HTTP 404 (Nicht gefunden)"), "update_download_failed"},
        {"204", [&] { feed.set("GET", feed_path("beta"), vc_test::FakeResponse::empty(204)); },
         R"({"state":"idle","version":null,"message":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on its own: a package refused for what it is would not be fetched again.
        (void)updater::clear_staged(tmp / "data");
        start_program(std::string(desktop::package_version()));
        c.setup();
        auto checked = call("check_for_update_now", {{"download", true}});
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(checked->dump(), c.status);
        EXPECT_EQ(status_json(), c.status);
        EXPECT_FALSE(fs::exists(tmp / "data/updates/staged.bin"));
        EXPECT_FALSE(fs::exists(tmp / "data/updates/staged.json"));
        EXPECT_FALSE(fs::exists(tmp / "data/updates/staged.bin.tmp"));
        auto events = state->events->recent(10);
        ASSERT_EQ(events.size(), c.event ? 1u : 0u);
        if (c.event) {
            EXPECT_EQ(events[0].code, *c.event);
        }

        next_start(std::string(desktop::package_version()));
        EXPECT_EQ(app->restarts, 0);
        EXPECT_TRUE(is_elf_program(prefix / "bin/vartel-connect"));
    }
}

// `cmake --install` goes only into an empty folder or over an earlier install of the program: a folder that
// holds anything else is refused before anything is written, and a reinstall leaves exactly what its manifest
// lists.
TEST_F(InstalledProgram, InstallIsRefusedWhereOtherFilesAre) {
    const fs::path shared = tmp / "home/.local";
    vc_test::write_file(shared / "share/other/data", "kept");
    vc_test::write_file(shared / "bin/other-tool", "#!/bin/sh\n");
    const auto before = snapshot(shared);
    EXPECT_NE(try_install_build(shared, tmp / "install.log"), 0);
    std::string said;  // CMake wraps its messages: the words, one blank apart
    for (std::istringstream in(vc_test::read_file(tmp / "install.log")); in;) {
        std::string word;
        if (in >> word) said += (said.empty() ? "" : " ") + word;
    }
    EXPECT_NE(said.find("Der Ordner " + shared.string() + " enthält schon andere Dateien."), std::string::npos) << said;
    EXPECT_EQ(snapshot(shared), before);

    // Files added into an install tree make it foreign too.
    vc_test::write_file(prefix / "share/added", "x");
    EXPECT_NE(try_install_build(prefix, tmp / "install.log"), 0);
    EXPECT_TRUE(fs::exists(prefix / "share/added"));
    fs::remove(prefix / "share/added");

    // Over its own tree, also one an update left: the manifest lists exactly what is there afterwards.
    vc_test::write_file(prefix / updater::kTreeMarker, std::string(updater::kManifestHeader) +
                                                           "\nbin/vartel-connect\nshare/old/stale\nshare/empty/\n"
                                                           "share/vartel-connect/install-tree\n");
    vc_test::write_file(prefix / "share/old/stale", "from an older version");
    fs::create_directories(prefix / "share/empty");
    ASSERT_EQ(try_install_build(prefix, tmp / "install.log"), 0) << vc_test::read_file(tmp / "install.log");
    EXPECT_FALSE(fs::exists(prefix / "share/old"));
    EXPECT_FALSE(fs::exists(prefix / "share/empty"));
    EXPECT_TRUE(is_elf_program(prefix / "bin/vartel-connect"));
    EXPECT_TRUE(updater::check_tree(prefix)) << updater::check_tree(prefix).error();
    EXPECT_EQ(snapshot(prefix).size(), 5u);  // bin/, the program, share/, share/vartel-connect/, the manifest
}

// The old manifest never leads `cmake --install` out of its prefix: a line with "..", an absolute line, a line
// below a linked folder are refused and nothing outside is touched; a prefix whose name holds glob characters
// is listed as it is.
TEST_F(InstalledProgram, TheOldManifestNeverLeadsTheInstallOutOfItsPrefix) {
    const auto manifest = prefix / updater::kTreeMarker;
    const auto original = vc_test::read_file(manifest);
    const auto outside = tmp / "opt/outside";
    struct Row {
        std::string name;
        std::function<void()> lay_out;
    };
    const std::vector<Row> rows{
        {"a line with ..", [&] { vc_test::write_file(manifest, original + "../outside/f\n"); }},
        {"an absolute line", [&] { vc_test::write_file(manifest, original + (outside / "f").string() + "\n"); }},
        {"a line below a linked folder",
         [&] {
             fs::create_directory_symlink(outside, prefix / "share/link");
             vc_test::write_file(manifest, original + "share/link\nshare/link/f\n");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(prefix / "share/link");
        vc_test::write_file(manifest, original);
        vc_test::write_file(outside / "f", "not the program's");
        row.lay_out();
        EXPECT_NE(try_install_build(prefix, tmp / "install.log"), 0);
        EXPECT_EQ(vc_test::read_file(outside / "f"), "not the program's");
    }

    const fs::path odd = tmp / "opt/p[ ]";
    vc_test::write_file(odd / "share/other/data", "kept");
    const auto before = snapshot(odd);
    EXPECT_NE(try_install_build(odd, tmp / "install.log"), 0);
    EXPECT_EQ(snapshot(odd), before);
}

// An unknown channel in the settings file reads as "stable" for the page and for the check.
TEST_F(InstalledProgram, AnUnknownChannelInTheSettingsIsStable) {
    auto doc = state->settings_store->read();
    ASSERT_TRUE(doc);
    doc->settings.update_channel = "nightly";
    doc->settings.auto_update = false;
    ASSERT_TRUE(state->settings_store->write(*doc));
    EXPECT_EQ(call("get_update_channel")->dump(), R"("stable")");
    publish("1.1.0", "stable");
    auto checked = call("check_for_update_now", {{"download", true}});
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->dump(), R"({"state":"ready","version":"1.1.0","message":null})");
    EXPECT_EQ(updater::read_staged(tmp / "data")->channel, "stable");
}

}  // namespace

}  // namespace update_program_test_file
