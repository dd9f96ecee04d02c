/*
 * Runs the commands list_connectors, list_devices, save_device, delete_device and test_device
 * through the dispatcher and compares whole replies, the settings file and the event log. The
 * fixture writes a starting state straight to the settings store, sends a command and reads the
 * store back, so a test sees what was persisted and not only what was answered. All of this
 * happens in a temporary folder, and the application state is built while the base URL points at a
 * fake cloud. Successful saves and deletes also restart the engine, so the fixture has to stop it
 * before its members go away. The last test calls require_gdt_device directly, without the
 * fixture.
 */
#include "desktop/commands/devices.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "desktop/core/lab_target.hpp"
#include "desktop/core/lifecycle.hpp"
#include "../fake_app.hpp"
#include "platform/secret_store.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace devices_test_file {

namespace {

namespace fs = std::filesystem;
using desktop::Reply;
using proxy_core::ConfigFile;
using proxy_core::DeviceConfig;
using proxy_core::EventEntry;
using proxy_core::TenantRecord;
using proxy_core::json::Json;
using proxy_core::json::OJson;
using vc_test::FakeCloud;

// Throws on malformed text, so a broken fixture ends the test with the text in its message instead
// of going on with an unusable value.
Json parse(std::string_view text) {
    auto v = proxy_core::json::parse(text);
    if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
    return *v;
}

// Together with null() this builds complete replies, so a test compares success or the exact error
// text with a single EXPECT_EQ.
Reply fail(std::string text) { return std::unexpected(std::move(text)); }
Reply null() { return OJson(nullptr); }

// A company of nullopt stands for a binding whose account is not known yet, which the rules below
// treat differently from a known one. Without a third argument the binding has no target for lab
// requests.
TenantRecord tenant(std::string id, std::optional<std::string> company, std::optional<std::string> target = {}) {
    TenantRecord t;
    t.tenant_id = std::move(id);
    t.company_uuid = std::move(company);
    t.lab_request_device_id = std::move(target);
    return t;
}

// Gives each test its own folders, secrets, runtime and state. Nothing is stored at the start: the
// settings file appears only when a test calls store(), saves a device or writes the file itself.
class Devices : public ::testing::Test {
protected:
    // The base URL has to be in the environment while AppState is constructed and is removed right
    // after, so that it does not stay set for whatever runs later in the process.
    Devices() {
        fs::create_directories(tmp / "data");
        ::setenv("VARTEL_BASE_URL", cloud.base_url().c_str(), 1);
        state = std::make_shared<desktop::AppState>(tmp / "data", tmp / "logs", "1.0.0", secrets);
        ::unsetenv("VARTEL_BASE_URL");
        // The dispatcher was built from an executor and the command table alone, so a handler can
        // reach this state only through the app handle passed with the call.
        app->registered = state;
    }
    // A destructor's body runs before its members are destroyed, so the engine is stopped while
    // the runtime, the cloud and the temporary folder still exist.
    ~Devices() override { desktop_test::stop_engine(rt, state); }

    // Goes through the dispatcher and not to a handler directly, so the argument checks take part.
    // Some of the refusals expected below come from those checks.
    Reply call(std::string name, Json args = Json::object()) {
        return desktop_test::dispatch(dispatcher, std::move(name), std::move(args), app);
    }
    Reply save(const Json& device) { return call("save_device", Json{{"device", device}}); }
    // Writes the device out and parses it again to get the Json type the dispatcher takes from the
    // result of to_json().
    Reply save(const DeviceConfig& device) { return save(Json(parse(proxy_core::json::dump(device.to_json())))); }

    // A GDT device whose folders exist and whose values satisfy the schema and the connector.
    DeviceConfig gdt_device(const std::string& id, std::vector<std::string> shared_with = {}) {
        // The folders are created on every call, also for an id used before. A test that needs one
        // missing must remove it after its last call for that id.
        fs::create_directories(tmp / "dev" / id / "out");
        fs::create_directories(tmp / "dev" / id / "in");
        DeviceConfig d;
        d.id = id;
        d.name = "Gerät " + id;
        d.connector = "gdt";
        d.values = {{"export_dir", (tmp / "dev" / id / "out").string()},
                    {"import_dir", (tmp / "dev" / id / "in").string()},
                    {"gdt_id_geraet", "GERAET01"},
                    {"gdt_id_edv", "PRAXEDV1"}};
        d.shared_with = std::move(shared_with);
        return d;
    }

    // Replaces both lists as a whole and bypasses the commands: no checks, no dropped keys, no
    // events, no engine start. The ASSERT inside leaves only this helper, not the calling test.
    void store(std::vector<DeviceConfig> devices, std::vector<TenantRecord> tenants) {
        ConfigFile doc;
        doc.devices = std::move(devices);
        doc.tenants = std::move(tenants);
        ASSERT_TRUE(state->settings_store->write(doc));
    }
    // Reads from the store on each call, so the result reflects the last write. An unreadable file
    // throws and fails the test.
    ConfigFile stored() const {
        auto doc = state->settings_store->read();
        if (!doc) throw std::runtime_error(doc.error().message());
        return *doc;
    }
    // The whole document as one string: comparing it before and after a command shows a change in
    // any device or binding, not just in the fields a test thought of.
    std::string stored_text() const { return proxy_core::json::dump(proxy_core::to_json(stored())); }
    // One entry per binding in stored order, nullopt where there is no target, so expected lists
    // match the bindings by position.
    std::vector<std::optional<std::string>> targets() const {
        std::vector<std::optional<std::string>> out;
        for (const auto& t : stored().tenants) out.push_back(t.lab_request_device_id);
        return out;
    }
    std::vector<std::string> device_ids() const {
        std::vector<std::string> out;
        for (const auto& d : stored().devices) out.push_back(d.id);
        return out;
    }
    std::vector<EventEntry> events() const { return state->events->recent(1000); }
    std::vector<EventEntry> events(std::string_view code) const {
        std::vector<EventEntry> out;
        for (auto& e : events())
            if (e.code == code) out.push_back(e);
        return out;
    }

    // The order of these members matters. The constructor's body uses the cloud, the folder, the
    // secrets and the app, and the dispatcher's initializer needs the runtime's executor, so rt
    // must stay above dispatcher. Destruction runs in reverse, which leaves the folder and the
    // cloud until last.
    FakeCloud cloud;
    vc_test::TempDir tmp;
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    std::shared_ptr<desktop_test::FakeApp> app = std::make_shared<desktop_test::FakeApp>();
    runtime::Runtime rt{2};
    desktop::CommandDispatcher dispatcher{rt.executor(), desktop::command_table()};
    std::shared_ptr<desktop::AppState> state;
};

TEST_F(Devices, ListConnectorsOffersTheGdtConnectorWithItsSchema) {
    // The spool folder does not exist; the list needs neither it nor the state.
    ASSERT_FALSE(fs::exists(state->spool_dir));
    // The second round passes no app at all and must get the same answer.
    for (const auto& handle : std::vector<std::shared_ptr<desktop::AppHandle>>{app, nullptr}) {
        // Shared with the callback, because the wait below can time out and leave the test. A late
        // answer then still finds a living promise.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto answered = promise->get_future();
        ASSERT_TRUE(dispatcher(desktop::Call{"list_connectors", Json::object(), handle,
                                             [promise](Reply r) { promise->set_value(std::move(r)); }}));
        // Answered from the blocking pool, never on the calling thread: waited for.
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto reply = answered.get();
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_EQ(reply->size(), 1u);
        const auto& info = (*reply)[0];
        std::vector<std::string> keys;
        // Collected into a vector so that the comparison covers the order of the keys as well as
        // their presence.
        for (const auto& [k, v] : info.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"kind", "capabilities", "schema"}));
        EXPECT_EQ(info["kind"], "gdt");
        EXPECT_EQ(proxy_core::json::dump(info["capabilities"]), R"({"supports_orders":true,"supports_cancel":true})");
        ASSERT_EQ(info["schema"].size(), 1u);
        std::vector<std::string> fields;
        for (const auto& f : info["schema"]["fields"]) fields.push_back(f["key"]);
        EXPECT_EQ(fields, (std::vector<std::string>{"export_dir", "import_dir", "gdt_id_geraet", "gdt_id_edv",
                                                    "charset", "dateiname", "timeout_minuten",
                                                    "retry_intervall_sekunden", "debug_archive"}));
        // Index 6 is timeout_minuten, counted from 0 in the list above. Its limits 1 and 480 are
        // the ones named in the refusals of the next test.
        EXPECT_EQ(proxy_core::json::dump(info["schema"]["fields"][6]),
                  R"j({"default":30,"key":"timeout_minuten","kind":{"max":480,"min":1,"type":"number"},)j"
                  R"j("label":"Timeout (Minuten)","required":false})j");
    }
}

TEST_F(Devices, RefusedSaveStoresNothingAndTellsNobody) {
    // The bindings matter for the last two cases: acc-a can be released to, while t2 has no known
    // account.
    store({gdt_device("d0")}, {tenant("t1", "acc-a"), tenant("t2", std::nullopt)});
    const auto before = stored_text();
    // Starts from a valid device and applies one change, so the refusal can only come from that
    // change. The device d1 is not in the store, so a save that wrongly got through would add it.
    auto with = [&](auto change) {
        auto d = gdt_device("d1");
        change(d);
        return d;
    };
    // Two kinds of unusable folder: a path that was never created, and a path that exists but is
    // an ordinary file.
    const std::string missing = (tmp / "nowhere").string();
    const std::string file = (tmp / "a-file").string();
    std::ofstream(file) << "x";
    std::filesystem::create_directory(tmp / "rel");
    // The working folder belongs to the whole process, so it is put back even when an ASSERT
    // leaves the test early. The member's initializer reads the old folder before the
    // constructor's body changes it. As a local it is also destroyed before the fixture removes
    // the temporary folder.
    struct Cwd {
        std::filesystem::path before = std::filesystem::current_path();
        explicit Cwd(const std::filesystem::path& to) { std::filesystem::current_path(to); }
        ~Cwd() { std::filesystem::current_path(before); }
    } cwd(tmp.path());
    struct Case {
        const char* what;
        DeviceConfig device;
        std::string expected;  // the whole text, or its start when `prefix`
        bool prefix = false;
    };
    const Case cases[] = {
        {"empty id", with([](DeviceConfig& d) { d.id = ""; }), "Geräte-ID darf nicht leer sein"},
        {"blank id", with([](DeviceConfig& d) { d.id = "   "; }), "Geräte-ID darf nicht leer sein"},
        // Tabs and line feeds are control characters, refused before the handler runs.
        {"blank id with a tab", with([](DeviceConfig& d) { d.id = " \t\n"; }),
         "Ungültige Eingabe für „device“: Text enthält ein Steuerzeichen (U+0009)"},
        // A value the argument check refuses is named by the form's label, never by its key.
        {"folder with a long part",
         with([](DeviceConfig& d) { d.values["export_dir"] = "/tmp/" + std::string(300, 'x'); }),
         "Ungültige Eingabe für „device“: Ein Namensteil von „Export-Verzeichnis (Auftragsdateien)“ ist zu lang (300 "
         "Bytes, höchstens 255)"},
        {"GDT id of 300", with([](DeviceConfig& d) { d.values["gdt_id_geraet"] = std::string(300, 'G'); }),
         "Ungültige Eingabe für „device“: Ein Namensteil von „GDT-ID Gerät (8 Zeichen)“ ist zu lang (300 Bytes, "
         "höchstens 255)"},
        {"name of 300", with([](DeviceConfig& d) { d.name = std::string(300, 'N'); }),
         "Ungültige Eingabe für „device“: „Name“ ist zu lang (300 Bytes, höchstens 255)"},
        {"kind of 300", with([](DeviceConfig& d) { d.connector = std::string(300, 'k'); }),
         "Ungültige Eingabe für „device“: „Rorizaror-Art“ ist zu lang (300 Bytes, höchstens 255)"},
        {"release of 300", with([](DeviceConfig& d) { d.shared_with = {std::string(300, 'a')}; }),
         "Ungültige Eingabe für „device“: Ein Eintrag von „Freigegeben für“ ist zu lang (300 Bytes, höchstens 255)"},
        {"unknown kind", with([](DeviceConfig& d) { d.connector = "xyz"; }), "Unbekannter Rorizaror: xyz"},
        {"kind in other case", with([](DeviceConfig& d) { d.connector = "GDT"; }), "Unbekannter Rorizaror: GDT"},
        {"required field missing", with([](DeviceConfig& d) { d.values.erase("gdt_id_geraet"); }),
         "Konfigurationsfehler: „GDT-ID Gerät (8 Zeichen)“ fehlt"},
        // The schema is checked before the folders: the missing folder is not what is reported.
        {"schema before connector", with([&](DeviceConfig& d) {
             // Two faults at once: 0 lies below the minimum of 1, and the folder is missing. Only
             // the first may appear in the text.
             d.values["timeout_minuten"] = 0;
             d.values["export_dir"] = missing;
         }),
         "Konfigurationsfehler: „Timeout (Minuten)“ muss zwischen 1 und 480 liegen (angegeben: 0)"},
        // The form's check names a value by its label and never gives a number only a 64-bit limit explains.
        {"number far too large", with([](DeviceConfig& d) { d.values["timeout_minuten"] = 9223372036854775807LL; }),
         "Konfigurationsfehler: „Timeout (Minuten)“ muss zwischen 1 und 480 liegen (angegeben: mehr als 480)"},
        {"number far too small",
         with([](DeviceConfig& d) { d.values["retry_intervall_sekunden"] = -9223372036854775807LL; }),
         "Konfigurationsfehler: „Wiederholungsintervall bei Kollision (Sekunden)“ muss zwischen 5 und 600 liegen "
         "(angegeben: weniger als 5)"},
        {"number beyond 64 bits", with([](DeviceConfig& d) { d.values["timeout_minuten"] = 18446744073709551615ULL; }),
         "Konfigurationsfehler: „Timeout (Minuten)“ muss eine ganze Zahl von 1 bis 480 sein"},
        {"number with an exponent", with([](DeviceConfig& d) { d.values["timeout_minuten"] = 1e300; }),
         "Konfigurationsfehler: „Timeout (Minuten)“ muss eine ganze Zahl von 1 bis 480 sein"},
        {"unknown character set", with([](DeviceConfig& d) { d.values["charset"] = "latin9"; }),
         "Konfigurationsfehler: „Zeichensatz“ hat einen unbekannten Wert: latin9 (erlaubt: cp437, iso8859-1, "
         "iso8859-15, windows-1252, utf8)"},
        {"switch as text", with([](DeviceConfig& d) { d.values["debug_archive"] = "ja"; }),
         "Konfigurationsfehler: „Verarbeitete Dateien archivieren (Debug)“ muss ein- oder ausgeschaltet sein"},
        {"name as number", with([](DeviceConfig& d) { d.values["dateiname"] = 5; }),
         "Konfigurationsfehler: „Dateiname der Auftragsdatei“ muss ein Text sein"},
        {"export folder missing", with([&](DeviceConfig& d) { d.values["export_dir"] = missing; }),
         "Gerätekonfiguration ungültig: Konfigurationsfehler: export_dir: Verzeichnis existiert nicht: \"" + missing +
             "\""},
        // A file where the folder should be: the system's cause in German.
        {"export folder is a file", with([&](DeviceConfig& d) { d.values["export_dir"] = file; }),
         "Gerätekonfiguration ungültig: Konfigurationsfehler: export_dir: Verzeichnis nicht schreibbar: Kein Ordner"},
        // Relative folders would depend on the working folder, here one where they exist.
        {"relative export folder", with([](DeviceConfig& d) { d.values["export_dir"] = "rel"; }),
         "Gerätekonfiguration ungültig: Konfigurationsfehler: export_dir muss ein absoluter Pfad sein, ist aber 'rel'"},
        {"relative import folder", with([](DeviceConfig& d) { d.values["import_dir"] = "./rel"; }),
         "Gerätekonfiguration ungültig: Konfigurationsfehler: import_dir muss ein absoluter Pfad sein, ist aber "
         "'./rel'"},
        {"same GDT ids", with([](DeviceConfig& d) { d.values["gdt_id_edv"] = "GERAET01"; }),
         "Gerätekonfiguration ungültig: Konfigurationsfehler: gdt_id_geraet und gdt_id_edv müssen unterschiedlich",
         true},
        {"release without binding", with([](DeviceConfig& d) {
             // The release acc-a matches t1 and passes. Both acc-x and acc-y have no binding, and
             // the refusal names just the first of them in release order.
             d.shared_with = {"acc-a", "acc-x", "acc-y"};
         }),
         "Zur Gerätefreigabe acc-x besteht keine Bindung"},
        // A binding without a known account never matches a release.
        {"release to nothing", with([](DeviceConfig& d) { d.shared_with = {""}; }),
         "Zur Gerätefreigabe  besteht keine Bindung"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = save(c.device);
        // Has to be an ASSERT: reading error() from a reply that succeeded is undefined.
        ASSERT_FALSE(reply);
        if (c.prefix) {
            EXPECT_TRUE(reply.error().starts_with(c.expected)) << reply.error();
        } else {
            EXPECT_EQ(reply.error(), c.expected);
        }
        // Compared after each case, so a partial write is reported under the case that caused it.
        EXPECT_EQ(stored_text(), before);
    }
    // Covers the whole log, so a refused save must not have started the engine either.
    EXPECT_TRUE(events().empty());

    // Without any binding the first release is the one named.
    store({}, {});
    EXPECT_EQ(save(gdt_device("d1", {"acc-b", "acc-c"})), fail("Zur Gerätefreigabe acc-b besteht keine Bindung"));
    EXPECT_TRUE(stored().devices.empty());
}

TEST_F(Devices, SaveAppendsNewDevicesAndReplacesEditedOnesInPlace) {
    // Without a settings file the list is empty rather than an error, and reading it must not
    // create the file.
    EXPECT_EQ(call("list_devices"), Reply(OJson::array()));
    EXPECT_FALSE(fs::exists(state->config_path));

    // No bindings are stored, so these saves have no account to release to and no target to set.
    // That is why no target event is expected at the end.
    for (const char* id : {"d1", "d2", "d3"}) ASSERT_EQ(save(gdt_device(id)), null()) << id;
    auto edited = gdt_device("d2");
    edited.name = "";  // an empty name is stored as given
    edited.values["charset"] = "utf8";
    ASSERT_EQ(save(edited), null());

    // The edited d2 stays between d1 and d3. Removing and appending it would give d1, d3, d2.
    EXPECT_EQ(device_ids(), (std::vector<std::string>{"d1", "d2", "d3"}));
    auto listed = call("list_devices");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ(proxy_core::json::dump((*listed)[1]), proxy_core::json::dump(edited.to_json()));
    // Three new devices and one edit: both kinds of save log the same event.
    EXPECT_EQ(events("device_saved").size(), 4u);
    EXPECT_EQ(events("device_saved")[0].message, "Gerätekonfiguration gespeichert");
    EXPECT_FALSE(events("device_saved")[0].tenant_id);
    EXPECT_TRUE(events("lab_request_target_set").empty());
}

// The page can set only what its form shows: any other key of a saved device is dropped, so that no page shortens a
// real device's waits. A settings file that holds such keys from before still loads as it is.
TEST_F(Devices, SaveStoresOnlyTheSchemasKeysWhileAnOlderFileWithOthersStillLoads) {
    auto older = gdt_device("d1");
    older.values["_test_timeout_ms"] = 0;
    older.values["_test_poll_ms"] = 5;
    older.values["unbekannt"] = Json::object();
    // Written through the store, because save_device would drop these keys before they reached the
    // file.
    store({older}, {});
    auto listed = call("list_devices");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(proxy_core::json::dump((*listed)[0]), proxy_core::json::dump(older.to_json()));

    // Ten keys go in: the four from gdt_device, three older extras, two new ones and charset. Five
    // come out. The extras are dropped even where their value is an object or a number, and
    // optional fields that were not sent are not filled in with defaults.
    auto edited = older;
    edited.values["_test_retry_ms"] = 0;
    edited.values["Export_dir"] = 5;  // keys are compared exactly
    edited.values["charset"] = "utf8";
    ASSERT_EQ(save(edited), null());
    const auto saved = stored().devices.at(0).values;
    std::vector<std::string> keys;
    for (const auto& [key, value] : saved.items()) keys.push_back(key);
    // Sorted so that the check does not depend on the order in which the values are kept.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"charset", "export_dir", "gdt_id_edv", "gdt_id_geraet", "import_dir"}));
    EXPECT_EQ(saved.at("charset"), "utf8");
}

// An empty release list is filled in only for a device that is new, and only where a single known
// account leaves no choice. With two accounts, an unknown one or none, and for an edited device,
// it stays empty.
TEST_F(Devices, NewDeviceWithoutReleasesGoesToTheOnlyKnownAccount) {
    struct Case {
        const char* what;
        std::vector<TenantRecord> tenants;
        bool existing;  // the device is stored already
        std::vector<std::string> released;
    };
    const Case cases[] = {
        {"one account", {tenant("t1", "acc-a")}, false, {"acc-a"}},
        {"two accounts", {tenant("t1", "acc-a"), tenant("t2", "acc-b")}, false, {}},
        {"one binding, account unknown", {tenant("t1", std::nullopt)}, false, {}},
        {"no binding", {}, false, {}},
        {"edited device", {tenant("t1", "acc-a")}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DeviceConfig> devices;
        if (c.existing) devices.push_back(gdt_device("d1"));
        // Overwrites the result of the previous round. Otherwise d1 would still be stored and each
        // later save would count as an edit.
        store(devices, c.tenants);
        ASSERT_EQ(save(gdt_device("d1")), null());
        ASSERT_EQ(stored().devices.size(), 1u);
        EXPECT_EQ(stored().devices[0].shared_with, c.released);
    }
}

TEST_F(Devices, NewGdtDeviceBecomesTheTargetOfReleasedAccountsWithoutOne) {
    // Covers the different bindings in one save: t1 and t3 share an account, t2 already has a
    // target, t4 is alone with its account and t5 has no known one.
    store({gdt_device("old")}, {tenant("t1", "acc-a"), tenant("t2", "acc-b", "old"), tenant("t3", "acc-a"),
                                tenant("t4", "acc-c"), tenant("t5", std::nullopt)});
    ASSERT_EQ(save(gdt_device("d1", {"acc-c", "acc-b", "acc-a"})), null());
    // acc-b keeps its target; acc-c's and then acc-a's bindings get the new device, in release order.
    EXPECT_EQ(targets(), (std::vector<std::optional<std::string>>{"d1", "old", "d1", "d1", std::nullopt}));
    auto all = events();
    // The accounts here have no tokens: the engine runs for them as for accounts waiting for a re-pairing.
    std::erase_if(all, [](const EventEntry& e) { return e.code == "engine_started"; });
    // One device_saved plus one event per changed binding: acc-c gives t4, acc-b gives none
    // because t2 keeps its target, acc-a gives t1 and t3. That makes four.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].code, "device_saved");
    std::vector<std::optional<std::string>> tenants;
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(all[i].code, "lab_request_target_set");
        EXPECT_EQ(all[i].message, "Ziel für Laboranfragen auf das neue Gerät gesetzt");
        EXPECT_EQ(all[i].level, proxy_core::EventLevel::info);
        tenants.push_back(all[i].tenant_id);
    }
    // This is release order, acc-c before acc-a, and within acc-a the stored order. Going through
    // the bindings alone would give t1, t3, t4.
    EXPECT_EQ(tenants, (std::vector<std::optional<std::string>>{"t4", "t1", "t3"}));

    // An edited device never becomes a target this way, also where an account has none.
    store({gdt_device("d1", {"acc-a"})}, {tenant("t1", "acc-a")});
    ASSERT_EQ(save(gdt_device("d1", {"acc-a"})), null());
    EXPECT_EQ(targets(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

// When an edited device is saved, a binding that targets it keeps the target if its account is in
// the new release list, or if it is the only binding and its account is unknown. Otherwise the
// target is cleared. In the last case t1 is unknown but one of three, t2 is no longer released,
// and only t3 stays.
TEST_F(Devices, SaveKeepsOnlyTargetsTheEngineHonours) {
    struct Case {
        const char* what;
        std::vector<TenantRecord> tenants;  // each with d1 as its target
        std::vector<std::string> released;
        std::vector<std::optional<std::string>> after;
    };
    const Case cases[] = {
        // The engine sends the only binding's lab requests to its target while its account is unknown.
        {"one binding, account unknown", {tenant("t1", std::nullopt, "d1")}, {}, {"d1"}},
        {"one binding, account not released", {tenant("t1", "acc-a", "d1")}, {}, {std::nullopt}},
        {"one binding, account released", {tenant("t1", "acc-a", "d1")}, {"acc-a"}, {"d1"}},
        {"several bindings",
         {tenant("t1", std::nullopt, "d1"), tenant("t2", "acc-a", "d1"), tenant("t3", "acc-b", "d1")},
         {"acc-b"},
         {std::nullopt, std::nullopt, "d1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The stored device is released to acc-a in each round, so the second case shows that the
        // new list decides: the old one would have kept the target.
        store({gdt_device("d1", {"acc-a"})}, c.tenants);
        ASSERT_EQ(save(gdt_device("d1", c.released)), null());
        EXPECT_EQ(targets(), c.after);
    }

    // Targets naming other devices are left alone.
    store({gdt_device("d1"), gdt_device("d2")}, {tenant("t1", "acc-a", "d2"), tenant("t2", "acc-b", "d2")});
    ASSERT_EQ(save(gdt_device("d1")), null());
    EXPECT_EQ(targets(), (std::vector<std::optional<std::string>>{"d2", "d2"}));
}

TEST_F(Devices, DeleteRemovesTheDeviceAndClearsItsTargets) {
    // Deleting from a store that has no file yet reports the id as not found and must not create
    // the file.
    EXPECT_EQ(call("delete_device", Json{{"id", "d1"}}), fail("Gerät nicht gefunden: d1"));
    EXPECT_FALSE(fs::exists(state->config_path));

    // Two bindings point at d2, one of them without a known account, and one points at d3.
    // Deleting d2 must clear the first two and leave the third.
    store({gdt_device("d1"), gdt_device("d2"), gdt_device("d3")},
          {tenant("t1", std::nullopt, "d2"), tenant("t2", "acc-b", "d2"), tenant("t3", "acc-c", "d3")});
    const auto before = stored_text();
    // Ids are compared exactly: neither case nor a trailing blank is evened out, and an empty id
    // is simply one that is not found.
    for (const char* id : {"D2", "d2 ", ""})
        EXPECT_EQ(call("delete_device", Json{{"id", id}}), fail(std::string("Gerät nicht gefunden: ") + id));
    EXPECT_EQ(stored_text(), before);
    EXPECT_TRUE(events().empty());

    ASSERT_EQ(call("delete_device", Json{{"id", "d2"}}), null());
    EXPECT_EQ(device_ids(), (std::vector<std::string>{"d1", "d3"}));
    EXPECT_EQ(targets(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "d3"}));
    auto deleted = events("device_deleted");
    // One event for the device, although two bindings lost their target, and it carries no tenant.
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].message, "Gerät gelöscht");
    EXPECT_FALSE(deleted[0].tenant_id);
    // A second delete finds nothing, so it is an error and adds no event.
    EXPECT_EQ(call("delete_device", Json{{"id", "d2"}}), fail("Gerät nicht gefunden: d2"));
    EXPECT_EQ(events("device_deleted").size(), 1u);
}

// The command test_device reads the stored device and asks its connector, without the schema check
// that save_device does first. It changes nothing and logs nothing.
TEST_F(Devices, TestRunsOnlyTheConnectorsCheck) {
    auto broken_schema = gdt_device("schema");
    // Above the maximum of 480, so save_device would refuse it. Here the device must still be
    // reported as valid.
    broken_schema.values["timeout_minuten"] = 9999;
    auto gone = gdt_device("gone");
    auto unknown = gdt_device("xyz");
    unknown.connector = "xyz";
    store({gdt_device("ok"), broken_schema, gone, unknown}, {});
    // Has to come after gdt_device("gone"), which creates this folder.
    fs::remove_all(tmp / "dev" / "gone" / "out");
    const auto before = stored_text();

    const std::pair<const char*, Reply> cases[] = {
        {"ok", OJson("Konfiguration gültig")},
        {"schema", OJson("Konfiguration gültig")},
        {"gone", fail("Konfiguration ungültig: Konfigurationsfehler: export_dir: Verzeichnis existiert nicht: \"" +
                      (tmp / "dev" / "gone" / "out").string() + "\"")},
        {"xyz", fail("Unbekannter Rorizaror: xyz")},
        {"none", fail("Gerät nicht gefunden: none")},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(call("test_device", Json{{"id", id}}), expected) << id;
    EXPECT_EQ(stored_text(), before);
    EXPECT_TRUE(events().empty());
}

TEST_F(Devices, UnreadableSettingsFileAnswersTheStoresText) {
    { std::ofstream(state->config_path, std::ios::binary) << "not a settings file"; }
    // Taken from the store instead of being written out here, so the test demands that each
    // command passes the store's text on unchanged, whatever its wording.
    auto text = state->settings_store->read().error().message();
    EXPECT_EQ(call("list_devices"), fail(text));
    EXPECT_EQ(save(gdt_device("d1")), fail(text));
    EXPECT_EQ(call("delete_device", Json{{"id", "d1"}}), fail(text));
    EXPECT_EQ(call("test_device", Json{{"id", "d1"}}), fail(text));
    EXPECT_TRUE(events().empty());
    // Read as raw bytes, since stored() would throw here. A failed save or delete must not replace
    // a file it could not read.
    std::ifstream in(state->config_path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a settings file");
}

TEST_F(Devices, SaveAndDeleteRestartTheEngineWithTheNewDeviceList) {
    // With tokens for t1 the engine can reach the cloud and send its hello. The other tests store
    // none.
    ASSERT_TRUE(state->token_store->save_tokens("t1", proxy_core::TokenSet{"acc", "ref", 4'000'000'000, "dev"}));
    // The fake cloud's account: the engine lists in the hello only the devices released to it.
    store({}, {tenant("t1", "5b1f4e0a-3c2d-4e8f-9a7b-1c2d3e4f5a6b")});

    // Saved without releases, but new and with a single known account, so it is released to that
    // account. Without this step the hello below would list no device.
    ASSERT_EQ(save(gdt_device("d1")), null());
    // Exactly one start, from the save: store() above does not touch the engine.
    EXPECT_EQ(events("engine_started").size(), 1u);
    // The hello is sent in the background and may arrive after the save has been answered, so it
    // is waited for.
    ASSERT_TRUE(cloud.wait_for("POST", FakeCloud::resource("hello"), 1, std::chrono::seconds(10)));
    auto hello = cloud.requests("POST", FakeCloud::resource("hello")).back().json();
    ASSERT_EQ(hello["devices"].size(), 1u);
    EXPECT_EQ(hello["devices"][0]["id"], "d1");

    // A refused save leaves the engine alone.
    auto refused = gdt_device("d2");
    refused.connector = "xyz";
    ASSERT_FALSE(save(refused));
    EXPECT_FALSE(call("delete_device", Json{{"id", "d2"}}));
    EXPECT_EQ(events("engine_started").size(), 1u);

    // Must come before the delete. The hello from the first start would otherwise satisfy the wait
    // below at once, and its old device list would be checked.
    cloud.clear_requests();
    ASSERT_EQ(call("delete_device", Json{{"id", "d1"}}), null());
    // Deleting the last device still restarts the engine, which then sends a hello with an empty
    // list.
    EXPECT_EQ(events("engine_started").size(), 2u);
    ASSERT_TRUE(cloud.wait_for("POST", FakeCloud::resource("hello"), 1, std::chrono::seconds(10)));
    EXPECT_TRUE(cloud.requests("POST", FakeCloud::resource("hello")).back().json()["devices"].empty());
}

// No id means that no target is wanted, which passes even with an empty device list. A known id
// must belong to a device whose connector is gdt; the refusal gives the name, Waage for d2. An id
// that is not found has no name to show, so the id itself appears, and D1 does not match d1.
TEST(RequireGdtDevice, NamesTheDeviceOrTheMissingId) {
    DeviceConfig gdt{"d1", "Sono", "gdt", Json::object(), {}};
    DeviceConfig other{"d2", "Waage", "xyz", Json::object(), {}};
    const std::vector<DeviceConfig> devices{gdt, other};
    using R = std::expected<void, std::string>;
    EXPECT_EQ(desktop::require_gdt_device(std::nullopt, {}), R{});
    EXPECT_EQ(desktop::require_gdt_device("d1", devices), R{});
    EXPECT_EQ(desktop::require_gdt_device("d2", devices), R(std::unexpected("Gerät Waage ist kein GDT-Gerät")));
    EXPECT_EQ(desktop::require_gdt_device("D1", devices), R(std::unexpected("Gerät D1 existiert nicht")));
}

}  // namespace

}  // namespace devices_test_file
