/*
 * Checks where the data folder is looked for, that it is created with mode 0700, and what state a
 * start leaves behind. The folder tests change the environment and the umask, which belong to the
 * whole process, so scoped guards hold those changes. The setup tests go through SetupRun, which
 * feeds prepare_state a temporary folder, a real log pipeline and an in-memory secret store.
 * Startup problems are then read back as events from the returned state.
 */
#include "desktop/app/setup.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/app/logging.hpp"
#include "platform/secret_store.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace setup_test_file {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::StartsWith;

namespace {

// The variable set for one test and put back afterwards.
class ScopedEnv {
public:
    // An empty optional removes the variable, while an empty string sets it to nothing; the cases
    // below need both. The old value is copied first because setenv may invalidate the pointer
    // getenv returned.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the guard; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DataDir, FromXdgDataHomeElseTheHomeFolder) {
    vc_test::TempDir tmp;
    struct Case {
        std::optional<std::string> xdg, home;
        std::optional<fs::path> expected;
    };
    const std::string t = tmp.path().string();
    // An empty or relative XDG_DATA_HOME counts as unset: "relativ" with HOME at t/home gives
    // t/home/.local/share/de.vartel.connect. With neither variable set there is no folder to fall
    // back on, and an error is expected.
    const Case cases[] = {
        {t + "/xdg", t + "/home", tmp / "xdg" / "de.vartel.connect"},
        {std::nullopt, t + "/home", tmp / "home" / ".local" / "share" / "de.vartel.connect"},
        {"", t + "/home", tmp / "home" / ".local" / "share" / "de.vartel.connect"},
        {"relativ", t + "/home", tmp / "home" / ".local" / "share" / "de.vartel.connect"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both guards end with each pass of the loop, so no case sees the variables of the one
        // before.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
        auto dir = desktop::resolve_data_dir("de.vartel.connect");
        if (c.expected) {
            ASSERT_TRUE(dir) << dir.error();
            EXPECT_EQ(*dir, *c.expected);
        } else {
            ASSERT_FALSE(dir);
            EXPECT_THAT(dir.error(), StartsWith("App-Daten-Verzeichnis konnte nicht ermittelt werden: "));
        }
    }
}

TEST(DataDir, CreatedPrivateWhateverTheMaskAndTightenedWhenItExisted) {
    vc_test::TempDir tmp;
    // A mask of 0 removes no permission bits, so the 0700 expected below has to come from
    // create_data_dir itself.
    vc_test::ScopedUmask open_mask(0);
    // The parent "share" does not exist either, so the call has to create the whole path.
    const fs::path fresh = tmp / "share" / "de.vartel.connect";
    ASSERT_TRUE(desktop::create_data_dir(fresh));
    EXPECT_EQ(vc_test::mode_of(fresh), 0700);

    const fs::path old = tmp / "old";
    fs::create_directories(old);
    // Starts from 0777, so an existing folder that was merely accepted as it is would fail the
    // check.
    fs::permissions(old, fs::perms::all);
    ASSERT_TRUE(desktop::create_data_dir(old));
    EXPECT_EQ(vc_test::mode_of(old), 0700);

    // A regular file at the path makes creation fail.
    vc_test::write_file(tmp / "datei", "x");
    auto blocked = desktop::create_data_dir(tmp / "datei");
    ASSERT_FALSE(blocked);
    EXPECT_THAT(blocked.error(), StartsWith("App-Daten-Verzeichnis konnte nicht angelegt werden: "));
    // The cause in German words, none of the C library's.
    for (int e = 1; e < 134; ++e) EXPECT_FALSE(blocked.error().ends_with(std::generic_category().message(e)));
}

// Owns the temporary folder the state's paths point into, so it has to live longer than the state
// it returns.
struct SetupRun {
    vc_test::TempDir tmp;
    std::vector<fs::path> log_dirs;
    std::shared_ptr<desktop::AppState> run(std::optional<std::string> report_status) {
        desktop::SetupInput in;
        in.data_dir = tmp / "data";
        in.report_status = std::move(report_status);
        in.version = "1.0.0";
        // Records the folder it is asked to log to and passes on only the pipeline's failure,
        // which is how an unusable log folder reaches prepare_state.
        in.set_up_logging = [this](const fs::path& logs) {
            log_dirs.push_back(logs);
            desktop::logging::Options o;
            o.log_dir = logs;
            o.out = stderr;
            o.breadcrumb = nullptr;
            return desktop::logging::make_pipeline(o).failure;
        };
        // The in-memory store keeps the tests away from the secret store of the machine they run
        // on.
        in.make_state = [](fs::path data, fs::path logs, std::string version) {
            return std::make_shared<desktop::AppState>(std::move(data), std::move(logs), std::move(version),
                                                       std::make_shared<platform::MemorySecretStore>());
        };
        return desktop::prepare_state(in);
    }
};

std::vector<std::string> events_of(const desktop::AppState& state) {
    std::vector<std::string> out;
    for (const auto& e : state.events->recent(500)) out.push_back(e.code + ": " + e.message);
    return out;
}

TEST(Setup, AFirstStartHasLogsNoWarningsAndTheEngineFlagRaised) {
    SetupRun s;
    // Only "data" is made here; the "logs" folder checked below has to come from the run.
    fs::create_directories(s.tmp / "data");
    auto state = s.run(std::nullopt);
    EXPECT_THAT(s.log_dirs, ElementsAre(s.tmp / "data" / "logs"));
    EXPECT_TRUE(fs::is_directory(s.tmp / "data" / "logs"));
    EXPECT_TRUE(events_of(*state).empty());
    // The flag is already up when prepare_state returns, although the test has started no engine.
    EXPECT_TRUE(state->engine_starting->load());
    EXPECT_EQ(state->app_version, "1.0.0");
    EXPECT_EQ(state->log_dir, s.tmp / "data" / "logs");
}

TEST(Setup, NoReportsAndNoLogFileGiveTwoWarningsInThisOrder) {
    SetupRun s;
    // A file takes the place of the log folder, so creating the folder fails, yet a state must
    // still come back.
    vc_test::write_file(s.tmp / "data" / "logs", "kein Ordner");
    auto state = s.run("Fehlerberichte sind in diesem Bau nicht konfiguriert");
    auto events = state->events->recent(500);
    // Stops the test on a wrong count, since the lines below index both entries.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, "sentry_not_configured");
    EXPECT_EQ(events[0].message, "Fehlerberichte sind in diesem Bau nicht konfiguriert");
    EXPECT_EQ(events[1].code, "log_file_unavailable");
    EXPECT_THAT(events[1].message, StartsWith("Logverzeichnis konnte nicht angelegt werden: "));
    for (int e = 1; e < 134; ++e) EXPECT_FALSE(events[1].message.ends_with(std::generic_category().message(e)));
    for (const auto& e : events) {
        EXPECT_EQ(e.level, proxy_core::EventLevel::warn);
        // Neither warning belongs to a tenant.
        EXPECT_EQ(e.tenant_id, std::nullopt);
    }
}

}  // namespace

}  // namespace setup_test_file
