/*
 * Runs the settings commands through the dispatcher against an AppState in temporary folders. A
 * setter that succeeds answers null, and its value is read back through the matching getter and,
 * where it matters, in the stored document and the event log. A refused setter has to leave file,
 * value and log as they were. Three settings also act outside the file and are watched there:
 * error reporting at the fake app, autostart at the login item, and the poll interval at the
 * running engine.
 */
#include "desktop/commands/settings.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "desktop/core/lifecycle.hpp"
#include "../fake_app.hpp"
#include "platform/secret_store.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace settings_test_file {

namespace {

namespace fs = std::filesystem;
using desktop::Reply;
using proxy_core::ConfigFile;
using proxy_core::EventEntry;
using proxy_core::json::Json;
using proxy_core::json::OJson;
using vc_test::FakeCloud;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Builds the expected failure, so that a test can compare a whole reply, success or error, with
// one EXPECT_EQ.
Reply fail(std::string text) { return std::unexpected(std::move(text)); }
// Success without a result is a reply holding JSON null, which is not the same as an error.
Reply null() { return OJson(nullptr); }

// Binary mode keeps the bytes exact for comparisons. A missing file reads as an empty string, so
// tests check its existence separately.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owns a full set of fakes for each test. Members are destroyed in reverse order of declaration,
// so the state goes first and the runtime, the folders and the cloud outlive it.
class Settings : public ::testing::Test {
protected:
    Settings() {
        fs::create_directories(tmp / "data");
        ::setenv("VARTEL_BASE_URL", cloud.base_url().c_str(), 1);
        // The base URL variable belongs to the whole process, so it is set just for this
        // construction and removed right after. The version given here comes back as "release" in
        // the error-report configuration.
        state = std::make_shared<desktop::AppState>(tmp / "data", tmp / "logs", "2.3.4", secrets);
        ::unsetenv("VARTEL_BASE_URL");
        // Commands are handed the app and not the state, so the state has to be registered there
        // before the first call.
        app->registered = state;
    }
    // Runs before any member is destroyed, while the runtime can still carry out the stop.
    ~Settings() override { desktop_test::stop_engine(rt, state); }

    Reply call(std::string name, Json args = Json::object()) {
        return desktop_test::dispatch(dispatcher, std::move(name), std::move(args), app);
    }
    Reply set(std::string name, std::string key, Json value) {
        // The JSON library reads a braced list of pairs that start with a string as an object, so
        // this makes an object with one key.
        return call(std::move(name), Json{{std::move(key), std::move(value)}});
    }
    // The stored document as JSON text after reading it through the store, so two files with the
    // same content compare equal even when their bytes differ.
    std::string stored_text() const {
        auto doc = state->settings_store->read();
        // Throws because GoogleTest's ASSERT macros work only in functions that return void.
        if (!doc) throw std::runtime_error(doc.error().message());
        return proxy_core::json::dump(proxy_core::to_json(*doc));
    }
    std::vector<EventEntry> events() const { return state->events->recent(1000); }

    FakeCloud cloud;
    vc_test::TempDir tmp;
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    std::shared_ptr<desktop_test::FakeApp> app = std::make_shared<desktop_test::FakeApp>();
    runtime::Runtime rt{2};
    desktop::CommandDispatcher dispatcher{rt.executor(), desktop::command_table()};
    std::shared_ptr<desktop::AppState> state;
};

TEST_F(Settings, GettersWithoutSettingsFileAnswerTheDefaults) {
    // These are the values in force while no settings file exists.
    const std::pair<const char*, OJson> cases[] = {
        {"get_retention_hours", OJson(24)},       {"get_result_retention_days", OJson(30)},
        {"get_poll_interval_seconds", OJson(30)}, {"get_auto_update", OJson(true)},
        {"get_update_channel", OJson("stable")},  {"get_error_reporting", OJson(false)},
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(call(command), Reply(expected)) << command;
    // The build has no error-report address.
    auto config = call("get_error_reporting_config");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(proxy_core::json::dump(*config),
              R"({"dsn":null,"release":"2.3.4","environment":"prod","enabled":false})");
    // Reading defaults must not write them to disk.
    EXPECT_FALSE(fs::exists(state->config_path));
    EXPECT_TRUE(events().empty());
}

TEST_F(Settings, NumbersAreTakenAtTheirBoundsAndRefusedBeyond) {
    // One call of a setter, with the argument name and the getter that reads the value back. The
    // value has 64 bits so that numbers far beyond each range reach the command unshortened.
    struct Case {
        const char* setter;
        const char* key;
        const char* getter;
        std::uint64_t value;
        std::string refusal;  // empty: accepted
        std::string event;    // message of the event when accepted
    };
    // A number too long to say anything to a person is given as where it lies.
    auto hours = [](std::string given) {
        // The rejected number comes in as text because it is not always quoted: very large ones
        // are replaced by "mehr als" and the upper bound.
        return "Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: " + given + ")";
    };
    auto days = [](std::string given) {
        return "Aufbewahrungsdauer der Ergebnisse muss zwischen 1 und 3650 Tagen liegen (angegeben: " + given + ")";
    };
    auto secs = [](std::string given) {
        return "Abrufintervall muss zwischen 15 und 120 Sekunden liegen (angegeben: " + given + ")";
    };
    // The order matters, since the cases share one state. The first refusal meets no file, and
    // later ones meet the last accepted values: 169 is refused while 168 is stored and has to
    // stay. The cut for quoting lies between 9999999999, which is still repeated, and 10000000000,
    // which becomes "mehr als 168".
    const Case cases[] = {
        {"set_retention_hours", "hours", "get_retention_hours", 0, hours("0"), ""},
        {"set_retention_hours", "hours", "get_retention_hours", 1, "", "Aufbewahrungsdauer auf 1 Stunden gesetzt"},
        {"set_retention_hours", "hours", "get_retention_hours", 168, "", "Aufbewahrungsdauer auf 168 Stunden gesetzt"},
        {"set_retention_hours", "hours", "get_retention_hours", 169, hours("169"), ""},
        {"set_retention_hours", "hours", "get_retention_hours", kU64Max, hours("mehr als 168"), ""},
        // 2^32 + 1 would pass a check made on 32 bits.
        {"set_retention_hours", "hours", "get_retention_hours", 4294967297ULL, hours("4294967297"), ""},
        {"set_retention_hours", "hours", "get_retention_hours", 9999999999ULL, hours("9999999999"), ""},
        {"set_retention_hours", "hours", "get_retention_hours", 10000000000ULL, hours("mehr als 168"), ""},
        {"set_result_retention_days", "days", "get_result_retention_days", 0, days("0"), ""},
        {"set_result_retention_days", "days", "get_result_retention_days", 1, "",
         "Aufbewahrungsdauer der Ergebnisse auf 1 Tage gesetzt"},
        {"set_result_retention_days", "days", "get_result_retention_days", 3650, "",
         "Aufbewahrungsdauer der Ergebnisse auf 3650 Tage gesetzt"},
        {"set_result_retention_days", "days", "get_result_retention_days", 3651, days("3651"), ""},
        {"set_result_retention_days", "days", "get_result_retention_days", kU64Max, days("mehr als 3650"), ""},
        {"set_poll_interval_seconds", "seconds", "get_poll_interval_seconds", 14, secs("14"), ""},
        {"set_poll_interval_seconds", "seconds", "get_poll_interval_seconds", 15, "",
         "Abrufintervall auf 15 Sekunden gesetzt"},
        {"set_poll_interval_seconds", "seconds", "get_poll_interval_seconds", 120, "",
         "Abrufintervall auf 120 Sekunden gesetzt"},
        {"set_poll_interval_seconds", "seconds", "get_poll_interval_seconds", 121, secs("121"), ""},
        {"set_poll_interval_seconds", "seconds", "get_poll_interval_seconds", kU64Max, secs("mehr als 120"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setter) + " " + std::to_string(c.value));
        // Whether a file existed is remembered because a refusal must neither create nor remove
        // one.
        const bool had_file = fs::exists(state->config_path);
        const auto before = had_file ? file_bytes(state->config_path) : std::string();
        const auto was = call(c.getter);
        const auto n = events().size();
        auto reply = set(c.setter, c.key, Json(c.value));
        if (!c.refusal.empty()) {
            EXPECT_EQ(reply, fail(c.refusal));
            EXPECT_EQ(fs::exists(state->config_path), had_file);
            if (had_file) {
                // Identical bytes prove that nothing was written at all: a rewrite of the same
                // settings would change them, as a later test shows.
                EXPECT_EQ(file_bytes(state->config_path), before);
            }
            EXPECT_EQ(call(c.getter), was);
            EXPECT_EQ(events().size(), n);
        } else {
            EXPECT_EQ(reply, null());
            EXPECT_EQ(call(c.getter), Reply(OJson(c.value)));
            // events() returns a new vector with each call, so it is kept in a variable for the
            // reference below to stay valid.
            const auto all = events();
            // An accepted value adds exactly one event.
            ASSERT_EQ(all.size(), n + 1);
            const auto& e = all.back();
            EXPECT_EQ(e.message, c.event);
            EXPECT_EQ(e.level, proxy_core::EventLevel::info);
            EXPECT_FALSE(e.tenant_id);
        }
    }
    std::vector<std::string> codes;
    for (const auto& e : events()) codes.push_back(e.code);
    // Six of the cases are accepted, two for each setting, and the refused ones leave no code
    // between them.
    EXPECT_EQ(codes, (std::vector<std::string>{"retention_hours_changed", "retention_hours_changed",
                                               "result_retention_days_changed", "result_retention_days_changed",
                                               "poll_interval_seconds_changed", "poll_interval_seconds_changed"}));
}

TEST_F(Settings, UpdateChannelIsExactlyStableOrBeta) {
    // Neither case nor surrounding blanks are forgiven, and the text is quoted as it was given.
    // The empty one therefore leaves two blanks in a row in the message.
    for (const char* bad : {"Stable", "BETA", " beta", "beta ", "", "nightly"}) {
        EXPECT_EQ(set("set_update_channel", "channel", bad),
                  fail(std::string("Unbekannter Update-Kanal: ") + bad + " (erlaubt sind stable und beta)"))
            << bad;
    }
    // The refusals came first in this test, so no file may exist yet.
    EXPECT_FALSE(fs::exists(state->config_path));
    EXPECT_TRUE(events().empty());
    // Starts with beta because stable is the default, which makes each of the three steps a real
    // change.
    for (const char* good : {"beta", "stable", "beta"}) {
        ASSERT_EQ(set("set_update_channel", "channel", good), null());
        EXPECT_EQ(call("get_update_channel"), Reply(OJson(good)));
        EXPECT_EQ(events().back().code, "update_channel_changed");
        EXPECT_EQ(events().back().message, std::string("Update-Kanal auf ") + good + " gesetzt");
    }
}

TEST_F(Settings, SwitchesAreStoredAndErrorReportingIsSwitchedAfterwards) {
    struct Case {
        const char* setter;
        const char* getter;
        bool value;
        const char* code;
        const char* message;
    };
    // The first error-reporting case sets the value that already holds by default. It has to be
    // stored, reported and passed on like a change.
    const Case cases[] = {
        {"set_auto_update", "get_auto_update", false, "auto_update_changed", "Automatische Updates deaktiviert"},
        {"set_auto_update", "get_auto_update", true, "auto_update_changed", "Automatische Updates aktiviert"},
        {"set_error_reporting", "get_error_reporting", false, "error_reporting_changed", "Fehlermeldungen deaktiviert"},
        {"set_error_reporting", "get_error_reporting", true, "error_reporting_changed", "Fehlermeldungen aktiviert"},
        {"set_error_reporting", "get_error_reporting", false, "error_reporting_changed", "Fehlermeldungen deaktiviert"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setter) + (c.value ? " true" : " false"));
        ASSERT_EQ(set(c.setter, "enabled", c.value), null());
        EXPECT_EQ(call(c.getter), Reply(OJson(c.value)));
        EXPECT_EQ(events().back().code, c.code);
        EXPECT_EQ(events().back().message, c.message);
    }
    // One entry for each of the three error-reporting calls, in order; the two auto-update calls
    // before them add none.
    EXPECT_EQ(app->error_reporting_switches, (std::vector<bool>{false, true, false}));
    EXPECT_EQ((*call("get_error_reporting_config"))["enabled"], false);
}

// The expected document is kept in memory and changed by hand along with the stored one, so
// comparing the full text shows any other key that was lost or altered.
TEST_F(Settings, ASetterChangesOnlyItsKeyAndRewritesAnEqualValue) {
    ConfigFile doc;
    // Device, account and the two settings are filled so that a setter writing a fresh document
    // instead of updating the stored one would be noticed.
    doc.devices.push_back(proxy_core::DeviceConfig{"d1", "Sono", "gdt", Json{{"a", 1}}, {"acc-a"}});
    doc.settings.karenz_stunden = 48;
    doc.settings.update_channel = "beta";
    proxy_core::TenantRecord t;
    t.tenant_id = "t1";
    t.lab_request_device_id = "d1";
    doc.tenants.push_back(t);
    ASSERT_TRUE(state->settings_store->write(doc));

    ASSERT_EQ(set("set_result_retention_days", "days", 90), null());
    doc.settings.ergebnis_tage = 90;
    EXPECT_EQ(stored_text(), proxy_core::json::dump(proxy_core::to_json(doc)));

    // The same value again: the file is sealed anew and the event comes again.
    const auto sealed = file_bytes(state->config_path);
    ASSERT_EQ(set("set_result_retention_days", "days", 90), null());
    // The bytes differ while the document read back is the same, so the file was really written
    // again and not skipped as unchanged.
    EXPECT_NE(file_bytes(state->config_path), sealed);
    EXPECT_EQ(stored_text(), proxy_core::json::dump(proxy_core::to_json(doc)));
    ASSERT_EQ(events().size(), 2u);
    // The time stamp cannot be known in advance, so it is taken from the event itself; the other
    // fields are compared with fixed values.
    EXPECT_EQ(events()[0], (EventEntry{events()[0].ts, proxy_core::EventLevel::info, "result_retention_days_changed",
                                       "Aufbewahrungsdauer der Ergebnisse auf 90 Tage gesetzt", std::nullopt}));
    EXPECT_EQ(events()[1].message, events()[0].message);
}

TEST_F(Settings, UnreadableSettingsFileAnswersTheStoresTextAndSwitchesNothing) {
    { std::ofstream(state->config_path, std::ios::binary) << "kaputt"; }
    // The expected text comes from the store and not from a literal: the commands have to pass on
    // the store's message as it is.
    const auto text = state->settings_store->read().error().message();
    for (const char* getter :
         {"get_retention_hours", "get_result_retention_days", "get_poll_interval_seconds", "get_auto_update",
          "get_update_channel", "get_error_reporting", "get_error_reporting_config"})
        EXPECT_EQ(call(getter), fail(text)) << getter;
    // The numbers and the channel would be accepted with a readable file, so the failure can only
    // come from the file and not from a range check.
    const std::tuple<const char*, const char*, Json> setters[] = {
        {"set_retention_hours", "hours", 5},          {"set_result_retention_days", "days", 5},
        {"set_poll_interval_seconds", "seconds", 30}, {"set_auto_update", "enabled", false},
        {"set_update_channel", "channel", "beta"},    {"set_error_reporting", "enabled", false},
    };
    for (const auto& [setter, key, value] : setters) EXPECT_EQ(set(setter, key, value), fail(text)) << setter;
    // A switch that could not be stored must not take effect in the app either.
    EXPECT_TRUE(app->error_reporting_switches.empty());
    EXPECT_TRUE(events().empty());
    // The broken file stays as it is; no setter may replace it with defaults.
    EXPECT_EQ(file_bytes(state->config_path), "kaputt");
}

TEST_F(Settings, AutostartIsTheLoginItemAlone) {
    EXPECT_EQ(call("get_autostart"), Reply(OJson(false)));
    ASSERT_EQ(set("set_autostart", "enabled", true), null());
    EXPECT_EQ(call("get_autostart"), Reply(OJson(true)));
    ASSERT_EQ(set("set_autostart", "enabled", false), null());
    EXPECT_EQ(call("get_autostart"), Reply(OJson(false)));
    // Autostart is kept in the login item alone, so switching it on and off writes no settings
    // file and no event.
    EXPECT_FALSE(fs::exists(state->config_path));
    EXPECT_TRUE(events().empty());

    // From here on the login item fails for reading as well as writing, and both commands have to
    // return its text.
    app->fake_login.fail_with("Autostart-Eintrag nicht schreibbar");
    EXPECT_EQ(call("get_autostart"), fail("Autostart-Eintrag nicht schreibbar"));
    EXPECT_EQ(set("set_autostart", "enabled", true), fail("Autostart-Eintrag nicht schreibbar"));
}

TEST_F(Settings, PollIntervalReachesTheRunningEngine) {
    // The account's tokens have to be stored before the start, because an engine without a bound
    // account does not start.
    ASSERT_TRUE(state->token_store->save_tokens("t1", proxy_core::TokenSet{"acc", "ref", 4'000'000'000, "dev"}));
    ASSERT_TRUE(rt.block_on(desktop::start_engine_internal(state)));
    const auto hello = FakeCloud::resource("hello");
    ASSERT_TRUE(cloud.wait_for("POST", hello, 1, std::chrono::seconds(10)));
    // Without a settings file the engine announces the default of 30 seconds.
    EXPECT_EQ(cloud.requests("POST", hello).back().json()["pollIntervalSeconds"], 30);

    // The poll loop waits 30 s between polls; the new interval wakes it and goes out with the next hello.
    ASSERT_EQ(set("set_poll_interval_seconds", "seconds", 17), null());
    // Requests are not cleared, so 2 counts the first hello as well. The limit of 10 s is shorter
    // than the old interval of 30 s, so a second hello in time shows that the waiting loop was
    // woken and did not just run out.
    ASSERT_TRUE(cloud.wait_for("POST", hello, 2, std::chrono::seconds(10)));
    EXPECT_EQ(cloud.requests("POST", hello).back().json()["pollIntervalSeconds"], 17);
    EXPECT_EQ(call("get_poll_interval_seconds"), Reply(OJson(17)));
    EXPECT_EQ(events().back().code, "poll_interval_seconds_changed");
}

}  // namespace

}  // namespace settings_test_file
