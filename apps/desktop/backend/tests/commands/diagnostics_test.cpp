/*
 * Sends the export_debug_bundle command through the dispatcher with a fake app and checks the zip
 * it writes, the German replies and the log lines. The Export fixture builds its state in a
 * temporary folder and registers it with the app; run() sends one call and waits for the answer,
 * bundle() also unpacks the written archive, and system() goes on to the parsed system.json. What
 * a test wants to see in the bundle has to be in the stores, folders or environment before the
 * call. Repeated exports within a test go to the same out/bundle.zip, and the refusal tests
 * compare files before and after instead.
 */
#include "desktop/commands/diagnostics.hpp"

#include <cstdlib>
#include <future>
#include <map>
#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/app_info.hpp"
#include "desktop/commands/commands.hpp"
#include "../fake_app.hpp"
#include "platform/secret_store.hpp"
#include "proxy_core/records/protocol.hpp"
#include "proxy_core/store/queue.hpp"
#include "runtime/runtime.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"
#include "support/zip_reader.hpp"

namespace diagnostics_test_file {

namespace {

namespace fs = std::filesystem;
using desktop::Reply;
using proxy_core::json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

using vc_test::logged;

// Sets or clears an environment variable for one test.
class ScopedEnv {
public:
    // The old value is copied into a string at once, because a later setenv may invalidate the
    // pointer that getenv returned.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        // Null removes the variable, while an empty string sets it to an empty value. The
        // environment test relies on the two being different.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // A variable that was absent before is removed again rather than left behind empty, so later
    // tests in the same process see the former environment.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Just the pointer is kept, so the name must outlive the object. The callers pass string
    // literals.
    const char* name_;
    // No value means the variable was not set; an empty string means it was set and empty.
    std::optional<std::string> old_;
};

// Long, unusual texts, so that a substring search through the bundle cannot hit them by accident.
const char* const kAccess = "access-token-SEHR-GEHEIM-1";
const char* const kRefresh = "refresh-token-SEHR-GEHEIM-2";
const char* const kCompany = "c0ffee00-1111-4222-8333-444455556666";
const char* const kGdtBase64 = "MDEzODAwMDYzMDINCjAxNDgxMDAwMDEyMw0KMDE2MzEwMU11c3RlcmZyYXUNCjAxMzMxMDJFcmlrYQ0K";

class Export : public ::testing::Test {
protected:
    Export() {
        // Built in the constructor's body because the members' own initialisers have run by then:
        // the temporary folder, the secret store and the app exist. The state gets the same secret
        // store the test holds, which lets a test read the stored key later.
        state = std::make_shared<desktop::AppState>(tmp / "data", tmp / "logs", "3.1.4", secrets);
        app->registered = state;
        app->data_dir = tmp / "data";
        fs::create_directories(tmp / "data");
        fs::create_directories(tmp / "logs");
        // Destinations lie in this folder, outside data and logs. A folder named "missing" is left
        // out on purpose by the tests that need a parent that does not exist.
        fs::create_directories(tmp / "out");
    }

    // Turns the dispatcher's callback into a blocking call: the callback fulfils the promise and
    // the future hands the reply to the test. A promise takes one value, so a second answer to the
    // same call would throw inside the callback.
    Reply run(const std::string& dest) {
        std::promise<Reply> done;
        auto answered = done.get_future();
        bool handled = dispatcher(desktop::Call{"export_debug_bundle", Json{{"dest", dest}}, app,
                                                [&](Reply r) { done.set_value(std::move(r)); }});
        // EXPECT and not ASSERT, since the fatal macros return without a value and cannot be used
        // in a function that returns a Reply.
        EXPECT_TRUE(handled);
        // The limit turns an answer that never comes into a failed test instead of a run that
        // hangs.
        if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("never answered");
        return answered.get();
    }
    // Exports to out/bundle.zip; the test stops when the export fails.
    vc_test::ZipArchive bundle(Json* summary = nullptr) {
        auto reply = run(dest().string());
        // An exception ends the test from a helper that returns a value, and its text shows the
        // command's own error.
        if (!reply) throw std::runtime_error(reply.error());
        if (summary) *summary = Json(*reply);
        return vc_test::read_zip(dest());
    }
    // Each call makes a new export, so the result reflects the stores and the environment at that
    // moment. Tests with several cases depend on this.
    Json system() { return *proxy_core::json::parse(bundle().at("system.json").bytes); }
    fs::path dest() const { return tmp / "out" / "bundle.zip"; }

    // Saving tokens is what makes an account count as paired in these tests. A failed ASSERT
    // leaves just this helper, and the calling test goes on with its next line.
    void pair(const std::string& tenant) {
        ASSERT_TRUE(
            state->token_store->save_tokens(tenant, proxy_core::TokenSet{kAccess, kRefresh, 1900000000, "client-x"})
                .has_value());
    }

    // Members are destroyed in reverse order, so the folder declared first is removed last, after
    // the fixture has let go of the state and the dispatcher.
    vc_test::TempDir tmp;
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    std::shared_ptr<desktop::AppState> state;
    std::shared_ptr<desktop_test::FakeApp> app = std::make_shared<desktop_test::FakeApp>();
    // Declared before the dispatcher, which takes its executor: the runtime has to exist first and
    // to go last.
    runtime::Runtime rt{2};
    desktop::CommandDispatcher dispatcher{rt.executor(), desktop::command_table()};
};

// Plants each secret in the place where it would really lie (tokens, settings, queue, spool) and
// then searches every entry of the bundle for it. The second half checks that the useful facts
// from the same places did arrive, so an empty bundle would not pass.
TEST_F(Export, NoTokenKeyOrPatientContentGoesIntoTheBundle) {
    // A real settings file: a device released to an account, with a value no schema declares, and the account.
    proxy_core::ConfigFile config;
    // The two folders are expected in devices.json again. "notiz" stands for a value a user's file
    // may hold without a schema for it, and the last member releases the device to kCompany.
    config.devices.push_back(
        proxy_core::DeviceConfig{"dev-1",
                                 "Labor",
                                 "gdt",
                                 Json{{"import_dir", "/srv/in"}, {"export_dir", "/srv/out"}, {"notiz", "Passwort123"}},
                                 {kCompany}});
    // Expected again under settings in system.json, which shows that the written settings were
    // read.
    config.settings.abruf_sekunden = 45;
    proxy_core::TenantRecord tenant;
    tenant.tenant_id = "t-1";
    tenant.company_uuid = kCompany;
    tenant.company_name = "Praxis Dr. Geheim";
    config.tenants.push_back(tenant);
    ASSERT_TRUE(state->settings_store->write(config).has_value());
    pair("t-1");

    // A queue holding a lab request's GDT file and a result with patient data.
    {
        // The handle lives in this block, so the test's own connection is closed before the export
        // opens the queue.
        auto q = proxy_core::Queue::open(state->queue_path).value();
        proxy_core::JobPayload payload{
            proxy_core::GdtFileOrder{proxy_core::Patient{"123", "Musterfrau", "Erika", "01011970", "W"},
                                     proxy_core::GdtFile{"lab.gdt", "cp437", "6302", kGdtBase64, 58}}};
        auto job = *proxy_core::Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000001");
        // The job is left as inserted, which gives the single "received" in queue.json. The result
        // below is not marked as uploaded and so counts as one pending upload.
        ASSERT_TRUE(q.insert_job(job, "t-1", "dev-1", payload.to_json_text(), 1000).has_value());
        auto result = *proxy_core::Uuid::parse("4b6f4d0e-1c1a-4c3e-9a55-000000000201");
        ASSERT_TRUE(q.insert_result(result, "t-1", job, "dev-1", R"([{"name":"Hb","wert":"Befundwert-13,9"}])", "[]",
                                    R"({"name":"Musterfrau","vorname":"Erika","geburtsdatum":"01011970"})",
                                    std::nullopt, "123", std::nullopt, 1001)
                        .has_value());
    }
    // The bundle may list this attachment by its relative path in spool.json, but its content must
    // not show up in any entry.
    vc_test::write_file(state->spool_dir / "4b6f4d0e-1c1a-4c3e-9a55-000000000201" / "anhang.pdf", "BEFUNDINHALT");
    vc_test::write_file(tmp / "logs" / "vartel.log", "INFO Engine gestartet\n");
    state->events->push_entry("t-1", proxy_core::EventLevel::info, "engine_started", "Engine gestartet");

    Json summary;
    auto zip = bundle(&summary);
    EXPECT_EQ(summary["path"], dest().string());
    EXPECT_EQ(summary["bytes"], fs::file_size(dest()));
    // Without warnings, the sources were readable. Otherwise a secret could be missing from the
    // bundle just because its source was skipped.
    EXPECT_EQ(summary["warnings"], Json::array());

    // The key comes from the in-memory store shared with the state. The ASSERT matters because the
    // value is dereferenced for the search below.
    auto key = secrets->open("vartel-connect", "config-key").value().get().value();
    ASSERT_TRUE(key.has_value());
    const std::string secrets_and_content[] = {
        kAccess,      kRefresh,       *key,          kGdtBase64, "Musterfrau",       "Erika",
        "Befundwert", "BEFUNDINHALT", "Passwort123", kCompany,   "Praxis Dr. Geheim"};
    // The search runs over the unpacked bytes of each entry; in the compressed archive a plain
    // text would not be found even if it were there.
    for (const auto& entry : zip.entries) {
        for (const auto& s : secrets_and_content) EXPECT_THAT(entry.bytes, Not(HasSubstr(s))) << entry.name;
        // The field's name has to be absent as well, not just the company id it holds.
        EXPECT_THAT(entry.bytes, Not(HasSubstr("shared_with"))) << entry.name;
    }
    // What is meant to be there is.
    EXPECT_EQ(zip.at("logs/vartel.log").bytes, "INFO Engine gestartet\n");
    auto devices = *proxy_core::json::parse(zip.at("devices.json").bytes);
    // The whole object is compared, so "notiz" or any other extra key would fail the test even
    // under another value.
    EXPECT_EQ(devices[0]["values"], (Json{{"export_dir", "/srv/out"}, {"import_dir", "/srv/in"}}));
    auto system = *proxy_core::json::parse(zip.at("system.json").bytes);
    EXPECT_EQ(system["settings"]["abruf_sekunden"], 45);
    EXPECT_EQ(system["app_version"], std::string(desktop::package_version()));
    EXPECT_EQ(system["os"], "linux");
    EXPECT_EQ(system["arch"], std::string(desktop::build_arch()));
    EXPECT_EQ(system["started_at_unix"], *desktop::unix_seconds(state->started_at));
    EXPECT_EQ(system["engine_running"], false);
    auto queue = *proxy_core::json::parse(zip.at("queue.json").bytes);
    EXPECT_EQ(queue["jobs_by_status"], (Json{{"received", 1}}));
    EXPECT_EQ(queue["results_pending_upload"], 1);
    auto events = *proxy_core::json::parse(zip.at("events.json").bytes);
    // Checked first, because the next line indexes the array.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["code"], "engine_started");
    auto spool = *proxy_core::json::parse(zip.at("spool.json").bytes);
    ASSERT_EQ(spool.size(), 1u);
    EXPECT_EQ(spool[0]["relative_path"], "4b6f4d0e-1c1a-4c3e-9a55-000000000201/anhang.pdf");
}

// Each case pairs accounts, sets how their bindings stand and compares one export. In the second
// case t-a needs a new pairing and t-b is revoked: the summary says "revoked" although t-a comes
// first. In the third t-a is connected and contributes no reason, so t-b's "reonboarding_required"
// is reported.
TEST_F(Export, AccountsGiveTheBindingsAndOneEndReason) {
    using proxy_core::engine::BindingExit;
    struct Case {
        const char* what;
        // No exit means the account is connected; a value is the reason its binding ended.
        std::vector<std::pair<std::string, std::optional<BindingExit>>> accounts;  // in pairing order
        Json bindings;
        Json last_exit;
    };
    const Case cases[] = {
        {"no account", {}, Json::array(), nullptr},
        {"revoked wins over an earlier re-pairing",
         {{"t-a", BindingExit::ReonboardingRequired}, {"t-b", BindingExit::Revoked}},
         Json::array({Json{{"connected", false}, {"last_exit", "reonboarding_required"}, {"tenant_id", "t-a"}},
                      Json{{"connected", false}, {"last_exit", "revoked"}, {"tenant_id", "t-b"}}}),
         "revoked"},
        {"a re-pairing alone",
         {{"t-a", std::nullopt}, {"t-b", BindingExit::ReonboardingRequired}},
         Json::array({Json{{"connected", true}, {"last_exit", nullptr}, {"tenant_id", "t-a"}},
                      Json{{"connected", false}, {"last_exit", "reonboarding_required"}, {"tenant_id", "t-b"}}}),
         "reonboarding_required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the tokens of the case before, or its accounts would appear among the bindings
        // of this one.
        ASSERT_TRUE(state->token_store->clear_all().has_value());
        for (const auto& [tenant, exit] : c.accounts) {
            pair(tenant);
            if (exit) {
                state->binding_status->set_exit(tenant, *exit);
            } else {
                // The binding status is not reset between cases. In the third case t-a still
                // carries the exit from the second, and the expected null shows that connecting
                // replaces it.
                state->binding_status->set_connected(tenant, true);
            }
        }
        auto s = system();
        // Paired follows from stored accounts and not from a live connection: in the second case
        // no account is connected and the value is still true.
        EXPECT_EQ(s["paired"], !c.accounts.empty());
        EXPECT_EQ(s["bindings"], c.bindings);
        EXPECT_EQ(s["last_exit"], c.last_exit);
    }
}

TEST_F(Export, EnvironmentHoldsTheVariantVariablesThatAreSet) {
    struct Case {
        const char* base_url;
        const char* client_id;
        Json env;
    };
    // An empty value is reported as empty, whereas an unset variable has no key. The byte FF
    // cannot occur in UTF-8, so that base URL is left out and the client id beside it stays.
    const Case cases[] = {
        {"https://cloud.example", nullptr, Json{{"VARTEL_BASE_URL", "https://cloud.example"}}},
        {nullptr, "", Json{{"VARTEL_CLIENT_ID", ""}}},
        {"https://x\xFF", "client-7", Json{{"VARTEL_CLIENT_ID", "client-7"}}},
        {nullptr, nullptr, Json::object()},
    };
    for (const auto& c : cases) {
        // Both guards end with the loop's body, so each case starts from the original environment.
        ScopedEnv base("VARTEL_BASE_URL", c.base_url);
        ScopedEnv client("VARTEL_CLIENT_ID", c.client_id);
        EXPECT_EQ(system()["env"], c.env);
    }
}

TEST_F(Export, UnreadableSettingsStillGiveABundle) {
    vc_test::write_file(state->config_path, "kein Einstellungsdokument");
    // Loading the broken file directly yields the exact error text that the warning and
    // devices.json are expected to quote.
    auto error = state->settings_store->load();
    ASSERT_FALSE(error.has_value());
    Json summary;
    auto zip = bundle(&summary);
    EXPECT_THAT(summary["warnings"].get<std::vector<std::string>>(),
                ::testing::Contains("Gerätekonfiguration nicht lesbar: " + error.error().message()));
    // devices.json is still written, but as an object with the error in place of the array of
    // devices.
    EXPECT_EQ(*proxy_core::json::parse(zip.at("devices.json").bytes), (Json{{"error", error.error().message()}}));
}

TEST_F(Export, ADestinationThatIsNoWritableFileIsRefusedInGerman) {
    // A bundle from an earlier export, which has to survive all the refused calls.
    vc_test::write_file(dest(), "das alte Bundle");
    const std::string prefix = "Diagnose-Bundle konnte nicht erstellt werden: Zielpfad nicht beschreibbar (";
    const std::string missing = (tmp / "missing" / "b.zip").string();
    struct Case {
        std::string dest;
        std::string answer;
        std::string in_log;  // what the log says after "nicht geschrieben werden: "
    };
    // A relative or empty path, a folder with and without a closing slash, and a file whose parent
    // does not exist. The last is the one case where page and log differ, so it alone fills
    // in_log.
    const Case cases[] = {
        {"bundle.zip", prefix + "bundle.zip): kein absoluter Pfad", ""},
        {"", prefix + "): kein absoluter Pfad", ""},
        {(tmp / "out").string(), prefix + (tmp / "out").string() + "): ist ein Ordner", ""},
        {(tmp / "out").string() + "/", prefix + (tmp / "out").string() + "/): ist ein Ordner", ""},
        // The system's cause in German on the page, as the system worded it in the log.
        {missing, prefix + missing + "): Datei oder Ordner nicht vorhanden",
         "Zielpfad nicht beschreibbar (" + missing +
             "): " + std::error_code(ENOENT, std::generic_category()).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        auto reply = run(c.dest);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), c.answer);
        // With in_log empty, the log is expected to carry the answer without its opening. For
        // "bundle.zip" that leaves "Zielpfad nicht beschreibbar (bundle.zip): kein absoluter
        // Pfad".
        const std::string inner =
            c.in_log.empty()
                ? reply.error().substr(std::string("Diagnose-Bundle konnte nicht erstellt werden: ").size())
                : c.in_log;
        EXPECT_TRUE(logged("Diagnose-Bundle konnte nicht geschrieben werden: " + inner)) << inner;
    }
    EXPECT_EQ(vc_test::read_file(dest()), "das alte Bundle");
    // The export must not create a missing parent folder, nor, as the next line checks, resolve a
    // relative name against the data folder.
    EXPECT_FALSE(fs::exists(tmp / "missing"));
    EXPECT_FALSE(fs::exists(tmp / "data" / "bundle.zip"));
}

// A path as long as paths get: the answer and the log echo its start, cut, and keep the reason behind it.
TEST_F(Export, ALongDestinationIsEchoedCutInTheAnswerAndTheLog) {
    // Grows the path by 201 bytes a step, a slash and a 200-byte name, while it still fits into
    // kMaxTextBytes. Each name stays below the usual limit of 255 bytes, so the length of a single
    // name is not what gets refused.
    std::string dest = (tmp / "missing").string();
    while (dest.size() + 201 <= desktop::detail::kMaxTextBytes) dest += "/" + std::string(200, 'x');
    auto reply = run(dest);
    ASSERT_FALSE(reply.has_value());
    const std::string prefix = "Diagnose-Bundle konnte nicht erstellt werden: Zielpfad nicht beschreibbar (";
    EXPECT_THAT(reply.error(), ::testing::StartsWith(prefix + (tmp / "missing").string()));
    // The three bytes are the UTF-8 form of the ellipsis. Followed by the closing bracket and
    // colon, they show that the path was cut inside the brackets and the reason still comes after
    // it.
    EXPECT_THAT(reply.error(), ::testing::HasSubstr("\xE2\x80\xA6): "));
    // Leaves 300 bytes for the shortened path and the reason together.
    EXPECT_LT(reply.error().size(), prefix.size() + 300);
    std::size_t lines = 0;
    for (const auto& line : vc_test::log_lines()) {
        if (line.find("Diagnose-Bundle konnte nicht geschrieben werden") == std::string::npos) continue;
        ++lines;
        EXPECT_LT(line.size(), 600u) << line.substr(0, 200);
    }
    // Without a matching line the loop above would have checked nothing and passed.
    EXPECT_GE(lines, 1u);
}

// A warning of the bundle that ends in a system's cause reads in German on the page; the log keeps the original.
TEST_F(Export, AWarningsCauseIsGivenInGerman) {
    // The fixture created this folder, so it is removed here to make reading it fail with ENOENT.
    fs::remove_all(tmp / "logs");
    Json summary;
    bundle(&summary);
    const std::string dir = (tmp / "logs").string();
    EXPECT_THAT(
        summary["warnings"].get<std::vector<std::string>>(),
        ::testing::Contains("Protokollverzeichnis nicht lesbar (" + dir + "): Datei oder Ordner nicht vorhanden"));
    EXPECT_TRUE(logged("Protokollverzeichnis nicht lesbar (" + dir +
                       "): " + std::error_code(ENOENT, std::generic_category()).message()));
}

// The settings, the queue, the logs and anything the path leads to through a link keep their bytes; only a new or
// regular file outside the program's folders is written.
TEST_F(Export, TheProgramsFilesLinksAndSpecialFilesAreNeverWrittenOver) {
    // Opening the queue puts its file in place, so that the cases below aim at a real one.
    ASSERT_TRUE(proxy_core::Queue::open(state->queue_path).has_value());
    vc_test::write_file(state->settings_store->path(), "Einstellungen");
    fs::create_directories(state->spool_dir / "labor");
    vc_test::write_file(state->spool_dir / "labor" / "a.gdt", "Auftrag");
    vc_test::write_file(tmp / "logs" / "vartel.log", "Protokoll");
    vc_test::write_file(tmp / "out" / "user.txt", "Datei des Benutzers");
    // One link leads to a file of the user and the next to the data folder, which makes the queue
    // reachable by a path that seems to lie in out.
    fs::create_symlink(tmp / "out" / "user.txt", tmp / "out" / "link.zip");
    fs::create_symlink(tmp / "data", tmp / "out" / "data-link");
    // Opening a FIFO for writing normally waits for a reader, so an export that did not check the
    // file's kind could hang here.
    ASSERT_EQ(::mkfifo((tmp / "out" / "fifo.zip").c_str(), 0600), 0);

    // The export reads the queue, which touches its header and its WAL files: the queue is checked apart.
    auto files = [&] {
        // Maps each path to its bytes, so a new, changed or lost file makes two maps differ. Links
        // need their own test because is_regular_file follows them; the iterator itself does not
        // enter linked folders.
        std::map<fs::path, std::string> out;
        for (const auto& root : {tmp / "data", tmp / "logs", tmp / "out"})
            for (const auto& e : fs::recursive_directory_iterator(root))
                if (e.is_regular_file() && !e.is_symlink() && !e.path().filename().string().starts_with("queue.sqlite"))
                    out[e.path()] = vc_test::read_file(e.path());
        return out;
    };
    const auto before = files();

    const std::string prefix = "Diagnose-Bundle konnte nicht erstellt werden: Zielpfad nicht beschreibbar (";
    const std::string own = "): liegt im Datenordner des Programms";
    struct Case {
        fs::path dest;
        std::string why;
    };
    // The "neu.zip" cases would overwrite nothing and are refused all the same, because the folder
    // belongs to the program. "data-link" and ".." reach data by a detour, so comparing the given
    // text with the folder's path would not be enough.
    const Case cases[] = {
        {state->settings_store->path(), own},
        {state->queue_path, own},
        {state->spool_dir / "labor" / "a.gdt", own},
        {state->spool_dir / "labor" / "neu.zip", own},
        {tmp / "data" / "neu.zip", own},
        {tmp / "logs" / "vartel.log", own},
        {tmp / "out" / "data-link" / "queue.sqlite", own},
        {tmp / "out" / ".." / "data" / "neu.zip", own},
        {tmp / "out" / "link.zip", "): ist eine Verknüpfung"},
        {tmp / "out" / "fifo.zip", "): ist keine gewöhnliche Datei"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest.string());
        // The answer repeats the path as the caller gave it, not its resolved form.
        EXPECT_EQ(run(c.dest.string()), Reply(std::unexpected(prefix + c.dest.string() + c.why)));
    }
    EXPECT_EQ(files(), before);
    // Stands in for the byte comparison that the queue is left out of: it must still open.
    EXPECT_TRUE(proxy_core::Queue::open(state->queue_path).has_value());
    // files() skips links, so a link replaced by a regular file is checked for here.
    EXPECT_TRUE(fs::is_symlink(tmp / "out" / "link.zip"));
}

// The bundle holds logs and the event log: only its owner may read it, whatever the umask. A file of the user that
// happens to carry the temporary's old name stays as it is.
TEST_F(Export, TheBundleIsTheUsersAloneAndTakesNoFileOfTheUsers) {
    vc_test::write_file(dest().string() + ".tmp", "gehört dem Benutzer");
    {
        // With a umask of 0 the system takes no permission bits away, so the mode 0600 must come
        // from the export itself. The block restores the mask before the checks.
        vc_test::ScopedUmask mask(0);
        bundle();
    }
    EXPECT_EQ(vc_test::mode_of(dest()), 0600u);
    EXPECT_EQ(vc_test::read_file(dest().string() + ".tmp"), "gehört dem Benutzer");
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(tmp / "out")) left.push_back(e.path().filename());
    // A directory is listed in no fixed order. The exact list also shows that no temporary file of
    // the export is left.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{"bundle.zip", "bundle.zip.tmp"}));
}

}  // namespace

}  // namespace diagnostics_test_file
