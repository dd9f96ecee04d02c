// The page's 51 commands as the program's table holds them: each one's mode, arguments and answers.
#include "desktop/commands/commands.hpp"

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "../fake_app.hpp"
#include "desktop/core/app_info.hpp"
#include "desktop/app/run.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/secret_store.hpp"
#include "proxy_core/records/text.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace commands_test_file {

namespace {

using desktop::ArgSpec;
using desktop::ArgType;
using desktop::Call;
using desktop::CommandDispatcher;
using desktop::Ctx;
using desktop::Mode;
using desktop::Reply;
using proxy_core::json::Json;
using proxy_core::json::OJson;

// Guards against a lost answer hanging the test; no answer here takes more than milliseconds.
constexpr auto kHangGuard = std::chrono::seconds(20);

// What one dispatcher call led to. `reply` stays empty when the name was not handled, so tests
// check `handled` before they dereference it. `on_calling_thread` tells whether the answer was
// given on the thread that made the call.
struct Outcome {
    bool handled = false;
    std::optional<Reply> reply;
    bool on_calling_thread = false;
};

// Receives the answer of one call and lets the test wait for it. The callback from answer() holds
// a plain pointer to this object, so the object has to live until the last answer that can still
// come. Answers are counted, so that a command answering twice is noticed.
class Pending {
public:
    // future_ is taken from promise_, which works because promise_ is declared first and members
    // are initialised in the order of their declaration.
    Pending() : future_(promise_.get_future()) {}
    desktop::Answer answer() {
        return [this](Reply r) {
            bool first = false;
            {
                std::lock_guard lock(mu_);
                // Only the first answer reaches the promise. A second set_value would throw inside
                // the dispatcher's thread; counting it instead lets the test report it through
                // answers().
                first = ++answers_ == 1;
            }
            // Last: once the value is set the test may end and this object with it.
            if (first) promise_.set_value({std::move(r), std::this_thread::get_id()});
        };
    }
    // A wait of zero seconds only asks whether the answer is there. It must not be called after
    // wait(), because get() leaves the future without a state.
    bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    std::pair<Reply, std::thread::id> wait() {
        // May be called once per object, since get() consumes the future. A missing answer becomes
        // an exception after kHangGuard, which fails the one test instead of blocking the whole
        // run.
        if (future_.wait_for(kHangGuard) != std::future_status::ready) throw std::runtime_error("never answered");
        return future_.get();
    }
    int answers() const {
        std::lock_guard lock(mu_);
        return answers_;
    }

private:
    mutable std::mutex mu_;
    int answers_ = 0;
    std::promise<std::pair<Reply, std::thread::id>> promise_;
    std::future<std::pair<Reply, std::thread::id>> future_;
};

// Throws on text that does not parse, so a typing mistake in a test cannot pass for a refusal by
// the dispatcher. The cases with a repeated key rely on the parser letting such an object through,
// since it is the dispatcher that has to refuse it.
Json parse(std::string_view text) {
    auto v = proxy_core::json::parse(text);
    if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
    return *v;
}

// Gives each test its own temporary folder, secret store, application handle with a registered
// state, runtime and dispatcher with the program's real commands. Tests that need other handlers
// build a second dispatcher on the same runtime from a changed copy of the table.
class Commands : public ::testing::Test {
protected:
    Commands() {
        std::filesystem::create_directories(tmp / "data");  // as the shell makes it before anything runs
        // A closed loopback port: commands that talk to the cloud fail at once instead of reaching the real one.
        ::setenv("VARTEL_BASE_URL", "http://127.0.0.1:1", 1);
        // The variable is set only around this construction and removed right after, so the
        // loopback address applies to this state and does not stay behind in the process
        // environment.
        app->registered = std::make_shared<desktop::AppState>(tmp / "data", tmp / "logs", "3.1.4", secrets);
        ::unsetenv("VARTEL_BASE_URL");
        app->data_dir = tmp / "data";
        // The update check too: a closed loopback port in place of the built-in update server.
        auto updates = desktop::updater::default_config();
        updates.update_base = "https://127.0.0.1:1";
        desktop::updater::configure(updates);
    }
    // The updater's configuration outlives the fixture, so the built-in one is put back; otherwise
    // the loopback address would carry over into later tests of the same process.
    ~Commands() override { desktop::updater::configure(desktop::updater::default_config()); }

    // Makes one call and waits for its answer. An unhandled name must leave the answer untouched,
    // and a handled one must answer exactly once. The thread that answered is compared with the
    // current one, so the helper has to run on the thread that makes the call.
    Outcome call(const CommandDispatcher& d, std::string name, Json args, std::shared_ptr<desktop::AppHandle> handle) {
        auto pending = std::make_shared<Pending>();
        bool handled = d(Call{std::move(name), std::move(args), std::move(handle), pending->answer()});
        Outcome out;
        out.handled = handled;
        if (!handled) {
            EXPECT_FALSE(pending->ready());
            return out;
        }
        auto [reply, thread] = pending->wait();
        EXPECT_EQ(pending->answers(), 1);
        out.reply = std::move(reply);
        out.on_calling_thread = thread == std::this_thread::get_id();
        return out;
    }
    // Short form for the program's own commands on the registered state; the arguments are written
    // as JSON text, with an empty object as the default.
    Outcome call(std::string name, std::string_view args = "{}") {
        return call(dispatcher, std::move(name), parse(args), app);
    }

    // Members are destroyed in reverse order: the dispatcher goes first, then the runtime whose
    // executor it was given, then the handle with the state, and the folder they use goes last.
    // Reordering them would change that.
    vc_test::TempDir tmp;
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    std::shared_ptr<desktop_test::FakeApp> app = std::make_shared<desktop_test::FakeApp>();
    runtime::Runtime rt{2};
    CommandDispatcher dispatcher{rt.executor(), desktop::program_commands()};
};

// The messages name only the argument, so the command's name in the first place plays no part in
// the text.
std::string arg_error_prefix(std::string_view, std::string_view key) {
    return "Ungültige Eingabe für „" + std::string(key) + "“";
}

// ---- the whole table ----------------------------------------------------------------------------------------

struct Row {
    // One expected command. `state` and `app` say whether the command receives the application
    // state and the handle, and they decide which calls without them must fail. `args` is compared
    // with the program's own list as a whole, so the order of arguments counts as well.
    std::string name;
    std::vector<ArgSpec> args;
    bool state;
    bool app;
    Mode mode;
    // `value` stands for a successful reply and `text` for an error reply: the tests demand
    // has_value() for the first and an error string for the second.
    enum Built { value, text, none } built;  // what a valid call on a fresh state answers (none: no answer)
};

constexpr auto S = Mode::blocking_pool;
constexpr auto A = Mode::runtime_task;
constexpr auto kText = ArgType::text;

// The page's command table as the page and the operations expect it.
const std::vector<Row>& expected_table() {
    // Fields are name, arguments, state, app, mode and kind of answer. reveal_job_file, for
    // example, needs both state and handle, runs as a task and answers with an error text. The
    // order of rows matters, because one test calls them from top to bottom on the same state, so
    // a row sees what earlier ones left behind.
    static const std::vector<Row> rows = {
        {"start_device_authorization", {}, true, false, A, Row::text},
        {"poll_activation", {}, true, false, A, Row::text},
        {"get_link_status", {}, true, false, A, Row::value},
        {"poll_jobs_now", {}, true, false, A, Row::text},
        {"list_accounts", {}, true, false, A, Row::value},
        {"logout_account", {{"tenantId", kText}}, true, false, A, Row::text},
        {"reconnect_account", {{"tenantId", kText}}, true, false, A, Row::text},
        {"account_logout_preview", {{"tenantId", kText}}, true, false, A, Row::value},
        {"set_lab_request_target",
         {{"tenantId", kText}, {"deviceId", ArgType::optional_text}},
         true,
         false,
         A,
         Row::text},
        {"reset_all_local_data", {}, true, false, A, Row::value},
        {"reset_preview", {}, true, false, A, Row::value},
        {"recent_jobs", {{"limit", ArgType::u32}}, true, false, S, Row::value},
        {"reveal_job_file", {{"jobId", kText}}, true, true, A, Row::text},
        {"clear_finished_jobs", {{"tenantId", ArgType::optional_text}}, true, false, S, Row::value},
        {"open_archive_folder", {}, true, true, A, Row::value},
        {"get_overview_counters", {}, true, false, A, Row::value},
        {"list_results", {{"limit", ArgType::u32}}, true, false, S, Row::value},
        {"get_result_detail", {{"resultId", kText}}, true, false, S, Row::text},
        {"retry_result_attachments", {{"resultId", kText}}, true, false, A, Row::text},
        {"discard_result", {{"resultId", kText}}, true, false, S, Row::text},
        {"open_result_folder", {{"resultId", kText}}, true, true, A, Row::text},
        {"recent_events", {{"limit", ArgType::u32}}, true, false, S, Row::value},
        {"search_customers", {{"tenantId", kText}, {"query", kText}}, true, false, A, Row::text},
        {"assign_result", {{"resultId", kText}, {"customer", ArgType::customer_hit}}, true, false, A, Row::text},
        {"list_connectors", {}, false, false, S, Row::value},
        {"list_devices", {}, true, false, A, Row::value},
        {"save_device", {{"device", ArgType::device_config}}, true, false, A, Row::text},
        {"delete_device", {{"id", kText}}, true, false, A, Row::text},
        {"test_device", {{"id", kText}}, true, false, A, Row::text},
        {"get_autostart", {}, false, true, S, Row::value},
        {"set_autostart", {{"enabled", ArgType::boolean}}, false, true, S, Row::value},
        {"get_auto_update", {}, true, false, A, Row::value},
        {"set_auto_update", {{"enabled", ArgType::boolean}}, true, false, A, Row::value},
        {"get_update_channel", {}, true, false, A, Row::value},
        {"set_update_channel", {{"channel", kText}}, true, false, A, Row::text},
        {"get_error_reporting", {}, true, false, A, Row::value},
        {"set_error_reporting", {{"enabled", ArgType::boolean}}, true, true, A, Row::value},
        {"get_error_reporting_config", {}, true, false, A, Row::value},
        {"get_retention_hours", {}, true, false, A, Row::value},
        {"set_retention_hours", {{"hours", ArgType::u64}}, true, false, A, Row::value},
        {"get_result_retention_days", {}, true, false, A, Row::value},
        {"set_result_retention_days", {{"days", ArgType::u64}}, true, false, A, Row::value},
        {"get_poll_interval_seconds", {}, true, false, A, Row::value},
        {"set_poll_interval_seconds", {{"seconds", ArgType::u64}}, true, false, A, Row::text},
        {"get_app_info", {}, false, true, S, Row::value},
        {"get_started_at", {}, true, false, S, Row::value},
        {"export_debug_bundle", {{"dest", kText}}, true, true, A, Row::text},
        {"get_update_status", {}, true, false, S, Row::value},
        {"check_for_update_now", {{"download", ArgType::boolean}}, true, true, A, Row::text},
        {"update_safe_to_install", {}, true, false, S, Row::value},
        {"restart_app", {}, false, true, A, Row::none},
    };
    return rows;
}

// Valid here means the right JSON type and shape, not an id that exists. Commands that look
// something up therefore get "abc", and the table expects an error text from many of them although
// their arguments pass the check.
Json valid_value(ArgType t) {
    switch (t) {
        case ArgType::text:
            return "abc";
        case ArgType::optional_text:
            return "abc";
        case ArgType::u32:
            return 7;
        case ArgType::u64:
            return 7;
        case ArgType::boolean:
            return true;
        case ArgType::device_config:
            return parse(R"({"id":"d1","name":"Gerät","connector":"gdt","values":{}})");
        case ArgType::customer_hit:
            return parse(R"({"id":"c1","record_url":"https://x.example/c1"})");
    }
    return nullptr;
}

// Values of the wrong JSON type or shape for each argument type.
std::vector<Json> wrong_values(ArgType t) {
    switch (t) {
        case ArgType::text:
            // null is wrong for a required text but absent from the list for optional_text, where
            // it is accepted as "not given".
            return {5, nullptr, true, parse("[]")};
        case ArgType::optional_text:
            return {5, false, parse("{}")};
        case ArgType::u32:
            // 4294967296 is 2^32, one more than a u32 can hold. It is left out of the u64 list
            // because it fits there.
            return {"10", -1, 1.5, 4294967296LL, nullptr};
        case ArgType::u64:
            return {"10", -1, 1.5, nullptr};
        case ArgType::boolean:
            return {"true", 1, nullptr};
        case ArgType::device_config:
            return {"d1", parse(R"({"name":"x","connector":"gdt","values":{}})"), nullptr};
        case ArgType::customer_hit:
            // A customer may also come as an array, but then with seven values, so the array with
            // a single one is wrong. The object fails because record_url is missing.
            return {5, parse(R"({"id":"c1"})"), parse(R"(["c1"])"), nullptr};
    }
    return {};
}

Json valid_args(const Row& row) {
    Json args = Json::object();
    for (const auto& a : row.args) args[std::string(a.key)] = valid_value(a.type);
    return args;
}

// Both tables have the same size and each expected name is found in the program's table. As the
// expected names are all different, this also rules out a command that the expected table does not
// know.
TEST_F(Commands, TableHoldsExactlyTheFiftyOneCommands) {
    const auto& table = dispatcher.table();
    ASSERT_EQ(table.size(), 51u);
    ASSERT_EQ(expected_table().size(), 51u);
    std::size_t sync = 0;
    for (const auto& row : expected_table()) {
        auto it = std::find_if(table.begin(), table.end(), [&](const auto& c) { return c.name == row.name; });
        ASSERT_NE(it, table.end()) << row.name;
        EXPECT_EQ(it->args, row.args) << row.name;
        EXPECT_EQ(it->mode, row.mode) << row.name;
        EXPECT_EQ((it->receives & desktop::kState) != 0, row.state) << row.name;
        EXPECT_EQ((it->receives & desktop::kApp) != 0, row.app) << row.name;
        sync += row.mode == S;
    }
    EXPECT_EQ(sync, 13u);  // the opener commands wait for the desktop as tasks
}

// Calls each command with valid arguments, then with one argument missing or wrong at a time, then
// without a state and without a handle. The later calls run after the valid one on the same
// fixture, so they also show that a command's success does not loosen its checks.
TEST_F(Commands, EveryCommandRunsInItsModeAndChecksItsArguments) {
    std::vector<std::shared_ptr<Pending>> unanswered;  // kept: their answers stay callable
    for (const auto& row : expected_table()) {
        SCOPED_TRACE(row.name);

        if (row.built == Row::none) {
            // The program ends inside the call: the handle restarts and no answer comes.
            auto pending = unanswered.emplace_back(std::make_shared<Pending>());
            ASSERT_TRUE(dispatcher(Call{row.name, valid_args(row), app, pending->answer()}));
            const auto end = std::chrono::steady_clock::now() + kHangGuard;
            // The restart happens on another thread, so the counter is polled until it moves or
            // the time is up. The check below then fails cleanly if it never moved.
            while (app->restarts.load() == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(app->restarts.load(), 1);
            EXPECT_FALSE(pending->ready());
            // Without a handle there is nothing to restart, so here an answer does come, and it
            // must be an error.
            auto no_app = call(dispatcher, row.name, valid_args(row), nullptr);
            ASSERT_TRUE(no_app.handled);
            EXPECT_FALSE(no_app.reply->has_value());
            continue;
        }

        auto ok = call(dispatcher, row.name, valid_args(row), app);
        ASSERT_TRUE(ok.handled);
        // Holds for both modes: a blocking_pool command must not run on the caller's thread
        // either.
        EXPECT_FALSE(ok.on_calling_thread);
        if (row.built == Row::value) {
            EXPECT_TRUE(ok.reply->has_value()) << ok.reply->error();
        } else {
            ASSERT_FALSE(ok.reply->has_value());
            // An error alone is not enough: a text that starts with "Befehl noch nicht" (command
            // not yet) would mean that the command is only a placeholder.
            EXPECT_FALSE(ok.reply->error().starts_with("Befehl noch nicht")) << ok.reply->error();
        }

        for (const auto& a : row.args) {
            // An optional argument may be left out, so only the others are tested for absence. The
            // remaining arguments stay valid, which means the error must be about the one that was
            // erased.
            if (a.type != ArgType::optional_text) {
                auto args = valid_args(row);
                args.erase(std::string(a.key));
                auto missing = call(dispatcher, row.name, args, app);
                ASSERT_FALSE(missing.reply->has_value()) << a.key;
                EXPECT_EQ(missing.reply->error(),
                          arg_error_prefix(row.name, a.key) + ": Feld „" + std::string(a.key) + "“ fehlt");
                EXPECT_FALSE(missing.on_calling_thread);
            }
            for (const auto& bad : wrong_values(a.type)) {
                auto args = valid_args(row);
                args[std::string(a.key)] = bad;
                auto wrong = call(dispatcher, row.name, args, app);
                ASSERT_FALSE(wrong.reply->has_value()) << a.key << " = " << bad.dump();
                // Only the beginning is compared, because the rest depends on what is wrong with
                // the value. The full texts are checked in ArgumentErrorsAreGerman.
                EXPECT_TRUE(wrong.reply->error().starts_with(arg_error_prefix(row.name, a.key)))
                    << wrong.reply->error();
            }
        }

        // Without a registered state only the commands that do not need it run.
        auto stateless = std::make_shared<desktop_test::FakeApp>();
        // get_app_info needs no state but reads the data directory from the handle, so this handle
        // gets the same one and the command can succeed as it did before.
        stateless->data_dir = tmp / "data";
        auto no_state = call(dispatcher, row.name, valid_args(row), stateless);
        ASSERT_TRUE(no_state.handled);
        if (row.state) {
            EXPECT_EQ(*no_state.reply, Reply(std::unexpected("Interner Fehler: Anwendungszustand nicht registriert")));
        } else {
            EXPECT_EQ(no_state.reply->has_value(), ok.reply->has_value());
        }
        auto no_app = call(dispatcher, row.name, valid_args(row), nullptr);
        ASSERT_TRUE(no_app.handled);
        // The state is reached through the handle, so a null handle takes away both. In this table
        // only list_connectors needs neither, and it must give the same reply as before.
        if (row.state || row.app) {
            EXPECT_FALSE(no_app.reply->has_value());
        } else {
            EXPECT_EQ(*no_app.reply, *ok.reply);
        }
    }
}

TEST_F(Commands, NamesMatchExactly) {
    for (const auto& row : expected_table()) {
        // For restart_app the variants are "Restart_app", "restart_app " and " restart_app" with a
        // space, "plugin:restart_app" and "restart_ap". None may be handled, so the lookup must
        // not ignore case, trim, strip a prefix or complete a name.
        std::string upper = row.name;
        // toupper is undefined for negative values other than EOF, hence the detour through
        // unsigned char.
        upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
        for (const auto& variant :
             {upper, row.name + " ", " " + row.name, "plugin:" + row.name, row.name.substr(0, row.name.size() - 1)}) {
            EXPECT_FALSE(call(dispatcher, variant, valid_args(row), app).handled) << variant;
        }
    }
    EXPECT_FALSE(call("").handled);
    EXPECT_FALSE(call("open_url").handled);
}

// ---- built commands -----------------------------------------------------------------------------------------

TEST_F(Commands, StateGetters) {
    // The first star opens the optional in Outcome, the second the Reply itself, which holds
    // either a value or an error text.
    auto started = call("get_started_at");
    ASSERT_TRUE(started.reply->has_value());
    EXPECT_EQ(**started.reply, OJson(*desktop::unix_seconds(app->registered->started_at)));

    EXPECT_EQ(proxy_core::json::dump(**call("get_update_status").reply),
              R"({"state":"idle","version":null,"message":null})");
    (void)app->registered->update_status.with([](desktop::UpdateStatus& s) {
        s = {desktop::UpdateState::available, "2.0.0", "Neue Version"};
    });
    EXPECT_EQ(proxy_core::json::dump(**call("get_update_status").reply),
              R"({"state":"available","version":"2.0.0","message":"Neue Version"})");
    // An exception thrown inside with() leaves the status poisoned, and from then on the command
    // answers with an error instead of a half-changed value. The lock stays that way, so this has
    // to be the last step of the test.
    EXPECT_THROW(
        (void)app->registered->update_status.with([](desktop::UpdateStatus&) -> int { throw std::runtime_error("x"); }),
        std::runtime_error);
    EXPECT_EQ(*call("get_update_status").reply, Reply(std::unexpected("poisoned lock: another task failed inside")));
}

TEST_F(Commands, AppInfoUsesTheShellsDataDirectory) {
    auto info = call("get_app_info");
    ASSERT_TRUE(info.reply->has_value());
    EXPECT_EQ((**info.reply)["data_dir"], (tmp / "data").string());
    EXPECT_EQ((**info.reply)["version"], std::string(desktop::package_version()));

    // The byte FF cannot occur in UTF-8, though a Linux path may contain it. The reply has to be
    // valid text, so the byte arrives as EF BF BD, the replacement character U+FFFD.
    app->data_dir = std::filesystem::path("/home/\xFFuser");
    EXPECT_EQ((**call("get_app_info").reply)["data_dir"], "/home/\xEF\xBF\xBDuser");

    // data_dir holds either a path or an error text, and the text must reach the page unchanged.
    app->data_dir = std::unexpected(std::string("Kein Datenverzeichnis"));
    EXPECT_EQ(*call("get_app_info").reply, Reply(std::unexpected("Kein Datenverzeichnis")));
}

// ---- argument conversion ------------------------------------------------------------------------------------

Reply echo_u32(const Ctx&, std::uint32_t v) { return OJson(v); }
// A missing argument and an explicit null both arrive as an empty optional and come back as null,
// while an empty string stays a string.
Reply echo_optional(const Ctx&, std::optional<std::string> v) { return v ? OJson(*v) : OJson(nullptr); }
// The asynchronous handlers take Ctx by value. A coroutine keeps only a reference to what it takes
// by reference, and that could dangle once it has been suspended.
runtime::Task<Reply> echo_u64(Ctx, std::uint64_t v) { co_return OJson(v); }
runtime::Task<Reply> echo_target(Ctx, std::string tenant, std::optional<std::string> device) {
    co_return OJson::array({tenant, device ? OJson(*device) : OJson(nullptr)});
}
// Echoes the converted customer with all its fields, so values that were left out show up as null.
// As an array the order is id, customer_number, last_name, first_name, company_name, birthdate,
// record_url.
runtime::Task<Reply> echo_customer(Ctx, std::string result, desktop::CustomerHit hit) {
    co_return OJson::array({result, hit.to_json()});
}
// to_json writes the stored form: in the test {"b":1,"a":2} comes back with its keys sorted, and
// shared_with appears as an empty list although it was not sent.
runtime::Task<Reply> echo_device(Ctx, proxy_core::DeviceConfig device) { co_return device.to_json(); }

TEST_F(Commands, ArgumentsAreConvertedStrictly) {
    using desktop::arg;
    // Takes a fresh copy of the table and puts echo handlers under real command names. Each
    // replacement is asserted, because a failed one would leave the real handler in place and the
    // test would check the wrong thing.
    auto table = desktop::command_table();
    ASSERT_TRUE(replace_command(
        table, desktop::sync_command("recent_jobs", desktop::kState, &echo_u32, arg<std::uint32_t>("limit"))));
    ASSERT_TRUE(replace_command(table, desktop::sync_command("clear_finished_jobs", desktop::kState, &echo_optional,
                                                             arg<std::optional<std::string>>("tenantId"))));
    ASSERT_TRUE(replace_command(
        table, desktop::async_command("set_retention_hours", desktop::kState, &echo_u64, arg<std::uint64_t>("hours"))));
    ASSERT_TRUE(replace_command(
        table, desktop::async_command("set_lab_request_target", desktop::kState, &echo_target,
                                      arg<std::string>("tenantId"), arg<std::optional<std::string>>("deviceId"))));
    ASSERT_TRUE(replace_command(
        table, desktop::async_command("assign_result", desktop::kState, &echo_customer, arg<std::string>("resultId"),
                                      arg<desktop::CustomerHit>("customer"))));
    ASSERT_TRUE(replace_command(table, desktop::async_command("save_device", desktop::kState, &echo_device,
                                                              arg<proxy_core::DeviceConfig>("device"))));
    CommandDispatcher d(rt.executor(), std::move(table));

    struct Case {
        const char* command;
        const char* args;
        const char* expected;  // the handler's echo, or nullptr for an argument error
    };
    // The limits are tested on both sides: 4294967295 and 18446744073709551615 are the largest u32
    // and u64 values and pass, one more is refused. 10.0, 1e1 and 5e0 are whole numbers by value
    // but not written as integers, so they are refused too. Unknown keys are ignored, repeated
    // ones are not, and "Limit" does not count as "limit".
    const Case cases[] = {
        {"recent_jobs", R"({"limit":0})", "0"},
        {"recent_jobs", R"({"limit":4294967295})", "4294967295"},
        {"recent_jobs", R"({"limit":3,"other":"x"})", "3"},
        {"recent_jobs", R"({"limit":-1})", nullptr},
        {"recent_jobs", R"({"limit":1.5})", nullptr},
        {"recent_jobs", R"({"limit":"10"})", nullptr},
        {"recent_jobs", R"({"limit":10.0})", nullptr},
        {"recent_jobs", R"({"limit":1e1})", nullptr},
        {"recent_jobs", R"({"limit":4294967296})", nullptr},
        {"recent_jobs", R"({"limit":null})", nullptr},
        {"recent_jobs", R"({"limit":true})", nullptr},
        {"recent_jobs", R"({"Limit":3})", nullptr},
        {"recent_jobs", R"({"limit":1,"limit":2})", nullptr},
        {"recent_jobs", R"([3])", nullptr},
        {"recent_jobs", R"(null)", nullptr},
        {"clear_finished_jobs", R"({})", "null"},
        {"clear_finished_jobs", R"({"tenantId":null})", "null"},
        {"clear_finished_jobs", R"({"tenantId":""})", R"("")"},
        {"clear_finished_jobs", R"({"tenantId":"t1"})", R"("t1")"},
        {"clear_finished_jobs", R"({"tenantId":5})", nullptr},
        {"clear_finished_jobs", R"({"tenantId":false})", nullptr},
        {"set_lab_request_target", R"({"tenantId":"t"})", R"(["t",null])"},
        {"set_lab_request_target", R"({"tenantId":"t","deviceId":null})", R"(["t",null])"},
        {"set_lab_request_target", R"({"tenantId":"t","deviceId":"d"})", R"(["t","d"])"},
        {"set_lab_request_target", R"({"deviceId":"d"})", nullptr},
        {"set_lab_request_target", R"({"tenantId":null,"deviceId":"d"})", nullptr},
        {"set_retention_hours", R"({"hours":0})", "0"},
        {"set_retention_hours", R"({"hours":18446744073709551615})", "18446744073709551615"},
        {"set_retention_hours", R"({"hours":18446744073709551616})", nullptr},
        {"set_retention_hours", R"({"hours":-5})", nullptr},
        {"set_retention_hours", R"({"hours":"5"})", nullptr},
        {"set_retention_hours", R"({"hours":5e0})", nullptr},
        {"assign_result", R"({"resultId":"r","customer":{"id":"c","record_url":"u","extra":1}})",
         R"(["r",{"id":"c","customer_number":null,"last_name":null,"first_name":null,"company_name":null,"birthdate":null,"record_url":"u"}])"},
        {"assign_result", R"({"resultId":"r","customer":["c","7",null,"Eva",null,"1990-01-02","u"]})",
         R"(["r",{"id":"c","customer_number":"7","last_name":null,"first_name":"Eva","company_name":null,"birthdate":"1990-01-02","record_url":"u"}])"},
        {"assign_result", R"({"resultId":"r","customer":["c",null,null,null,null,null]})", nullptr},
        {"assign_result", R"({"resultId":"r","customer":["c",null,null,null,null,null,"u","x"]})", nullptr},
        {"assign_result", R"({"resultId":"r","customer":["c",7,null,null,null,null,"u"]})", nullptr},
        {"assign_result", R"({"resultId":"r","customer":{"id":"c"}})", nullptr},
        {"assign_result", R"({"resultId":"r","customer":{"id":"c","record_url":"u","last_name":3}})", nullptr},
        {"save_device", R"({"device":{"id":"d","name":"n","connector":"gdt","values":{"b":1,"a":2}}})",
         R"({"id":"d","name":"n","connector":"gdt","values":{"a":2,"b":1},"shared_with":[]})"},
        {"save_device", R"({"device":{"id":"d","name":"n","connector":"gdt","values":[]}})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto out = call(d, c.command, parse(c.args), app);
        ASSERT_TRUE(out.handled);
        // A case with an expected text must match it exactly, including the order of keys, since
        // the dumped JSON is compared as a string.
        if (c.expected) {
            ASSERT_TRUE(out.reply->has_value()) << out.reply->error();
            EXPECT_EQ(proxy_core::json::dump(**out.reply), c.expected);
        } else {
            ASSERT_FALSE(out.reply->has_value()) << proxy_core::json::dump(**out.reply);
            // The prefix is short on purpose of covering both kinds of refusal: one about a single
            // argument, and one about arguments that are no object, such as [3] and null.
            EXPECT_TRUE(out.reply->error().starts_with("Ungültige")) << out.reply->error();
        }
    }
}

// The page shows these texts as they are.
TEST_F(Commands, ArgumentErrorsAreGerman) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {"recent_jobs", R"({"limit":"10"})",
         "Ungültige Eingabe für „limit“: falscher Typ für „limit“, erwartet: ganze Zahl von 0 bis "
         "4294967295"},
        {"recent_jobs", R"({"limit":-1})",
         "Ungültige Eingabe für „limit“: Wert von „limit“ außerhalb des Bereichs, erwartet: "
         "ganze Zahl von 0 bis 4294967295"},
        // A setting's number as a person may type it: no 64-bit limit is named.
        {"set_retention_hours", R"({"hours":2.5})",
         "Ungültige Eingabe für „hours“: falscher Typ für „hours“, erwartet: ganze Zahl ab 0"},
        {"set_retention_hours", R"({"hours":18446744073709551616})",
         "Ungültige Eingabe für „hours“: falscher Typ für „hours“, erwartet: ganze Zahl ab 0"},
        {"set_result_retention_days", R"({"days":-1})",
         "Ungültige Eingabe für „days“: Wert von „days“ außerhalb des Bereichs, erwartet: ganze Zahl ab 0"},
        {"recent_jobs", R"({"limit":1,"limit":2})", "Ungültige Eingabe für „limit“: Feld „limit“ ist doppelt"},
        {"set_autostart", R"({"enabled":"ja"})",
         "Ungültige Eingabe für „enabled“: falscher Typ für „enabled“, erwartet: true oder "
         "false"},
        {"delete_device", R"({"id":7})", "Ungültige Eingabe für „id“: falscher Typ für „id“, erwartet: Text"},
        {"save_device", R"({"device":{"id":"d","connector":"gdt","values":{}}})",
         "Ungültige Eingabe für „device“: Feld „name“ fehlt"},
        {"save_device", R"({"device":["d"]})", "Ungültige Eingabe für „device“: falscher Typ, erwartet: Objekt"},
        {"assign_result", R"({"resultId":"r","customer":{"id":"c","record_url":5}})",
         "Ungültige Eingabe für „customer“: falscher Typ für „record_url“, erwartet: Text"},
        {"assign_result", R"({"resultId":"r","customer":["c",null,null,null,null,null]})",
         "Ungültige Eingabe für „customer“: falsche Anzahl von Werten: 6, erwartet: 7"},
        {"assign_result", R"({"resultId":"r","customer":["c",null,null,null,null,null,"u",null]})",
         "Ungültige Eingabe für „customer“: falsche Anzahl von Werten: 8, erwartet: 7"},
        {"delete_device", R"({"id":"d1\u0000x"})",
         "Ungültige Eingabe für „id“: Text enthält ein Steuerzeichen (U+0000)"},
        {"save_device", R"({"device":{"id":"d","name":"n","connector":"gdt","values":{"a\nb":1}}})",
         "Ungültige Eingabe für „device“: Name enthält ein Steuerzeichen (U+000A)"},
        {"export_debug_bundle", R"({"dest":"/tmp/a.zip\u001b[2J"})",
         "Ungültige Eingabe für „dest“: Text enthält ein Steuerzeichen (U+001B)"},
        {"logout_account", R"({"tenant\r\nId":"t"})",
         "Ungültige Eingabe für „tenant\\r\\nId“: Name enthält ein Steuerzeichen (U+000D)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        EXPECT_EQ(*call(c.command, c.args).reply, Reply(std::unexpected(std::string(c.error))));
    }
}

// ---- hostile arguments --------------------------------------------------------------------------------------

// `n` arrays, each holding the next; built by moves, since copying or reading such a value recursively is what
// must not happen.
Json nested_arrays(std::size_t n) {
    // The loop starts at 1 because the innermost array is already there: n = 3 gives [[[]]]. Both
    // 0 and 1 give a single empty array.
    Json v = Json::array();
    for (std::size_t i = 1; i < n; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

// {"device": {"id","name","connector","values": {"a": <values_a>}}}: the arguments object is the first level,
// the device the second, its values the third.
Json device_args(Json values_a, std::string id = "d1") {
    // Whatever is passed as values_a starts at level four. The texts are valid by default, so a
    // refusal can be traced to the value or the id that the test put in.
    Json device = Json::object();
    device["id"] = std::move(id);
    device["name"] = "Gerät";
    device["connector"] = "gdt";
    device["values"] = Json::object();
    device["values"]["a"] = std::move(values_a);
    Json args = Json::object();
    args["device"] = std::move(device);
    return args;
}

TEST_F(Commands, ArgumentsThatAreNoObjectReachNoCommand) {
    // Serves as a witness: the table contains reset_all_local_data, and if one of the calls below
    // got through to it, this file would be gone.
    vc_test::write_file(tmp / "data" / "queue.sqlite", "bleibt");
    for (const auto& row : expected_table()) {
        // "\"{}\"" is a JSON string that merely looks like an object, and "[{}]" an array that
        // contains one. Neither may be unwrapped.
        for (const char* args : {"[]", "null", "\"{}\"", "5", "[{}]"}) {
            SCOPED_TRACE(row.name + " " + args);
            auto out = call(row.name, args);
            ASSERT_TRUE(out.handled);
            EXPECT_EQ(*out.reply, Reply(std::unexpected("Ungültige Eingabe: erwartet wird ein JSON-Objekt")));
            EXPECT_FALSE(out.on_calling_thread);
        }
    }
    // reset_all_local_data among them: nothing was wiped.
    EXPECT_EQ(vc_test::read_file(tmp / "data" / "queue.sqlite"), "bleibt");
}

// Held calls of the gate test: each waits until the test lets it go, and says how many ran at once.
struct HeldCalls {
    // Guards running, most and started. `go` is used without it, since a handler waits there after
    // giving the lock back.
    std::mutex mu;
    int running = 0;
    int most = 0;
    std::vector<std::uint64_t> started;
    runtime::Notify go;
};
// The handler is passed as a plain function and cannot capture anything, so the running test
// publishes its object here. It must be set before the first call and may be cleared only when no
// handler uses it any more.
HeldCalls* held_calls = nullptr;

// Both locks are closed off in blocks of their own, so none is held across co_await. The coroutine
// may go on in another thread, and a std::mutex has to be unlocked by the thread that locked it.
runtime::Task<Reply> held_call(Ctx, std::uint64_t n) {
    {
        std::lock_guard lock(held_calls->mu);
        held_calls->started.push_back(n);
        // `running` is raised first and then compared, so `most` ends up as the highest number of
        // calls that were inside at the same time.
        held_calls->most = std::max(held_calls->most, ++held_calls->running);
    }
    co_await held_calls->go.notified();
    {
        std::lock_guard lock(held_calls->mu);
        --held_calls->running;
    }
    co_return OJson(n);
}

// The page's asynchronous calls take turns: only a few run on the runtime the engine shares, the rest wait in the
// dispatcher's queue in their order, and a call beyond that is refused at once in German, never dropped.
TEST_F(Commands, ThePagesCallsTakeTurnsAndAFloodIsRefused) {
    using desktop::arg;
    HeldCalls calls;
    held_calls = &calls;
    auto table = desktop::command_table();
    ASSERT_TRUE(replace_command(table, desktop::async_command("set_retention_hours", desktop::kState, &held_call,
                                                              arg<std::uint64_t>("hours"))));
    // Two calls may run and three may wait. Of the seven calls below, 0 and 1 start, 2 to 4 queue
    // up, and 5 and 6 find no place.
    CommandDispatcher d(rt.executor(), std::move(table), 2, 3);
    std::vector<std::shared_ptr<Pending>> pending;
    for (std::uint64_t n = 0; n < 7; ++n) {
        pending.push_back(std::make_shared<Pending>());
        ASSERT_TRUE(d(Call{"set_retention_hours", parse("{\"hours\":" + std::to_string(n) + "}"), app,
                           pending.back()->answer()}));
    }
    // Two run, three wait, the last two are refused at once.
    for (std::size_t i : {5u, 6u}) {
        // Asked without waiting: the refusal has to be there as soon as the calls have been made,
        // while the accepted ones are still held.
        ASSERT_TRUE(pending[i]->ready()) << i;
        EXPECT_EQ(pending[i]->wait().first, Reply(std::unexpected(desktop::kCommandsBusy)));
    }
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    auto started = [&] {
        std::lock_guard lock(calls.mu);
        return calls.started.size();
    };
    // Calls start on the runtime's threads, so the test waits until both places are taken before
    // it claims that nothing has been answered.
    while (started() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(pending[i]->ready()) << i;
    // Each call let go makes room for the next waiting one, until all five have answered with their own values.
    auto answered = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 5; ++i) n += pending[i]->ready() ? 1 : 0;
        return n;
    };
    for (std::size_t i = 0; i < 5; ++i) {
        // Lets go of one call and waits for one more answer before the next round. Two wake-ups
        // given while nobody is waiting would count as one, and a call would then stay held until
        // the deadline.
        calls.go.notify_one();
        while (answered() < i + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(pending[i]->wait().first, Reply(OJson(i)));
    std::lock_guard lock(calls.mu);
    ASSERT_EQ(calls.started.size(), 5u);
    // The first two start side by side, so either may be first and a set is compared. After that
    // one place becomes free at a time, so the other three must start in the order they were made.
    EXPECT_EQ(std::set<std::uint64_t>(calls.started.begin(), calls.started.begin() + 2),
              (std::set<std::uint64_t>{0, 1}));
    EXPECT_EQ(std::vector<std::uint64_t>(calls.started.begin() + 2, calls.started.end()),
              (std::vector<std::uint64_t>{2, 3, 4}));
    // Exactly two: a higher number would break the limit, and a lower one would mean that the
    // places were not used.
    EXPECT_EQ(calls.most, 2);
    held_calls = nullptr;
}

// Held blocking calls: each blocks its thread, as a slow file would, until the test lets it go.
struct HeldBlocking {
    // Guards all the fields below. The condition variable serves both directions: a handler
    // announces that it has started, and the test announces that one may go on.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::uint32_t> started;
    // let_go counts permits. The test adds one at a time, and a handler that wakes up takes one
    // away, so each permit frees a single call.
    int running = 0, most = 0, let_go = 0;
};
HeldBlocking* held_blocking = nullptr;

// The lock is released only while wait_for sleeps. That is enough for a second handler to enter
// meanwhile, so `most` would rise above 1 if the dispatcher ran two of them at once.
Reply held_blocking_call(const Ctx&, std::uint32_t n) {
    std::unique_lock lock(held_blocking->mu);
    held_blocking->started.push_back(n);
    held_blocking->most = std::max(held_blocking->most, ++held_blocking->running);
    held_blocking->cv.notify_all();
    // Bounded: a handler run on the caller's thread ends the test with failures instead of hanging it.
    if (held_blocking->cv.wait_for(lock, kHangGuard, [&] { return held_blocking->let_go > 0; }))
        --held_blocking->let_go;
    --held_blocking->running;
    return OJson(n);
}

// A handler that blocks never holds up the caller (the window's thread): the call returns at once, the others
// still answer, the blocking ones run one at a time in the order made, and a flood of them is refused in German.
TEST_F(Commands, ABlockingHandlerNeverHoldsTheCaller) {
    using desktop::arg;
    HeldBlocking calls;
    held_blocking = &calls;
    auto table = desktop::command_table();
    ASSERT_TRUE(replace_command(table, desktop::sync_command("recent_jobs", desktop::kState, &held_blocking_call,
                                                             arg<std::uint32_t>("limit"))));
    ASSERT_TRUE(replace_command(
        table, desktop::async_command("set_retention_hours", desktop::kState, &echo_u64, arg<std::uint64_t>("hours"))));
    // The same limits as in the test for tasks, but handlers that block run singly. Of the six
    // calls, 0 runs, 1 to 3 wait, and 4 and 5 are refused.
    CommandDispatcher d(rt.executor(), std::move(table), 2, 3);
    std::vector<std::shared_ptr<Pending>> pending;
    for (std::uint32_t n = 0; n < 6; ++n) {
        pending.push_back(std::make_shared<Pending>());
        ASSERT_TRUE(
            d(Call{"recent_jobs", parse("{\"limit\":" + std::to_string(n) + "}"), app, pending.back()->answer()}));
    }
    // One runs, three wait, the last two are refused at once.
    for (std::size_t i : {4u, 5u}) {
        ASSERT_TRUE(pending[i]->ready()) << i;
        EXPECT_EQ(pending[i]->wait().first, Reply(std::unexpected(desktop::kCommandsBusy)));
    }
    {
        // Waits until a handler really sits in its wait, so that the call to the other command
        // below is made while a blocking one is in progress.
        std::unique_lock lock(calls.mu);
        ASSERT_TRUE(calls.cv.wait_for(lock, kHangGuard, [&] { return !calls.started.empty(); }));
    }
    // The runtime's own calls go on meanwhile.
    EXPECT_EQ(call(d, "set_retention_hours", parse(R"({"hours":7})"), app).reply, Reply(OJson(std::uint64_t{7})));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(pending[i]->ready()) << i;
    for (std::size_t i = 0; i < 4; ++i) {
        {
            std::lock_guard lock(calls.mu);
            ++calls.let_go;
            calls.cv.notify_all();
        }
        // Only one permit is out, and it must free call i. If the handlers ran in another order,
        // this answer would not come and wait() would throw.
        auto [reply, thread] = pending[i]->wait();
        EXPECT_EQ(reply, Reply(OJson(std::uint32_t(i))));
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    std::lock_guard lock(calls.mu);
    EXPECT_EQ(calls.started, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // Together with the ordered list this shows that a waiting handler starts only after the one
    // before it has ended.
    EXPECT_EQ(calls.most, 1);
    held_blocking = nullptr;
}

TEST_F(Commands, NestingIsCappedBeforeAnythingReadsTheArguments) {
    using desktop::arg;
    // save_device gets an echo handler so that the accepted case has a plain result. The very deep
    // values further down go to the program's own handlers through `dispatcher`.
    auto table = desktop::command_table();
    ASSERT_TRUE(replace_command(table, desktop::async_command("save_device", desktop::kState, &echo_device,
                                                              arg<proxy_core::DeviceConfig>("device"))));
    CommandDispatcher echo(rt.executor(), std::move(table));
    const std::string too_deep = "Ungültige Eingabe für „device“: zu tief verschachtelt (höchstens 64 Ebenen)";

    // Levels: arguments 1, device 2, values 3, then the arrays: 61 of them reach level 64.
    auto at_limit = call(echo, "save_device", device_args(nested_arrays(61)), app);
    ASSERT_TRUE(at_limit.reply->has_value()) << at_limit.reply->error();
    // One array more makes 3 + 62 = 65 levels, the first depth that is refused.
    EXPECT_EQ(*call(echo, "save_device", device_args(nested_arrays(62)), app).reply, Reply(std::unexpected(too_deep)));
    // Objects count like arrays. The loop wraps the first object 70 times, which gives 71 levels
    // and, with the three around them, 74.
    Json deep_object = Json::object();
    for (int i = 0; i < 70; ++i) {
        Json outer = Json::object();
        outer["k"] = std::move(deep_object);
        deep_object = std::move(outer);
    }
    EXPECT_EQ(*call(echo, "save_device", device_args(std::move(deep_object)), app).reply,
              Reply(std::unexpected(too_deep)));

    // 200,000 levels went through the real handler's copy and overflowed the stack.
    EXPECT_EQ(*call(dispatcher, "save_device", device_args(nested_arrays(200'000)), app).reply,
              Reply(std::unexpected(too_deep)));
    // The customer is converted by other code than the device, so the limit is checked there as
    // well, with the message naming this argument.
    Json deep_text = Json::object();
    deep_text["resultId"] = "r";
    deep_text["customer"] = nested_arrays(200'000);
    EXPECT_EQ(*call(dispatcher, "assign_result", std::move(deep_text), app).reply,
              Reply(std::unexpected("Ungültige Eingabe für „customer“: zu tief "
                                    "verschachtelt (höchstens 64 Ebenen)")));
}

TEST_F(Commands, TextsThatAreNoUtf8AreRefusedWhereverTheyStand) {
    const std::string bad = "\xFF";
    // The arguments are kept as Json values built in memory, not as text, so the broken bytes
    // reach the dispatcher without passing through the test's parser.
    struct Case {
        std::string command;
        Json args;
        std::string key;  // as the error names it
        std::string detail;
    };
    // C3 opens a two-byte character whose second byte is missing.
    Json customer_hit = {{"id", "c\xC3"}, {"record_url", "https://x.example/c1"}};
    Json bad_key = Json::object();
    bad_key["tenant\xFF"] = "t";
    // ED A0 80 would encode the surrogate U+D800, and C0 AF is an overlong form of "/"; UTF-8
    // allows neither. The cases put broken bytes into a plain argument, into nested values and
    // into keys. The message says "Text" for a value and "Name" for a key, and a broken key is
    // itself shown with U+FFFD.
    const Case cases[] = {
        {"assign_result", {{"resultId", "r"}, {"customer", customer_hit}}, "customer", "Text ist kein gültiges UTF-8"},
        {"assign_result",
         {{"resultId", "r\xED\xA0\x80"}, {"customer", valid_value(ArgType::customer_hit)}},
         "resultId",
         "Text ist kein gültiges UTF-8"},
        {"save_device", device_args("x", "d" + bad), "device", "Text ist kein gültiges UTF-8"},
        {"save_device", device_args(Json{{"k" + bad, 1}}), "device", "Name ist kein gültiges UTF-8"},
        {"save_device", device_args(Json::array({"ok", "a\xC0\xAF"})), "device", "Text ist kein gültiges UTF-8"},
        {"set_lab_request_target", {{"tenantId", "t"}, {"deviceId", bad}}, "deviceId", "Text ist kein gültiges UTF-8"},
        {"logout_account", bad_key, "tenant\xEF\xBF\xBD", "Name ist kein gültiges UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.key);
        EXPECT_EQ(*call(dispatcher, c.command, c.args, app).reply,
                  Reply(std::unexpected("Ungültige Eingabe für „" + c.key + "“: " + c.detail)));
    }
    // Nothing was stored on the way.
    EXPECT_EQ(**call("list_devices").reply, OJson::array());
}

TEST_F(Commands, ErrorsEchoWhatThePageSentCleanAndCut) {
    // 1 << 20 is 1048576, the length the message reports. The message gives only the size and the
    // limit of 4096 and does not repeat the text.
    const std::string huge(1 << 20, 'x');
    auto out = call(dispatcher, "delete_device", Json{{"id", huge}}, app);
    EXPECT_EQ(*out.reply, Reply(std::unexpected("Ungültige Eingabe für „id“: Text ist zu "
                                                "lang (1048576 Bytes, höchstens 4096)")));

    // Argument errors name the key the page sent, cut as well.
    Json long_key = Json::object();
    long_key[huge + "\xFF"] = 1;
    auto named = call(dispatcher, "logout_account", std::move(long_key), app);
    ASSERT_FALSE(named.reply->has_value());
    // The exact wording is left open here. What counts is that a key of more than a megabyte
    // cannot make the message longer than the limit, and that the shortened message is still valid
    // UTF-8.
    EXPECT_LE(named.reply->error().size(), desktop::detail::kMaxErrorBytes);
    EXPECT_TRUE(proxy_core::is_valid_utf8(named.reply->error()));
}

// ---- concurrency --------------------------------------------------------------------------------------------

// A logout that waits until the test lets it go.
struct Gate {
    // `release` lets one waiting logout go on. `entered` and `finished` are guarded by mu and
    // announced through cv, so the test can wait for a certain number of logouts to have reached
    // either point.
    runtime::Notify release;
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    int finished = 0;
    // The counter is taken by reference because it is read again under the lock at each wake-up;
    // it has to be a member of this object. Running out of time throws, so a stuck logout fails
    // the test.
    void wait_for(const int& counter, int n) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, kHangGuard, [&] { return counter >= n; })) throw std::runtime_error("gate stuck");
    }
};
Gate* gate = nullptr;

// Counts itself in before it waits and out after it was released. The lock is given back before cv
// is notified and before the coroutine is suspended.
runtime::Task<Reply> slow_logout(Ctx, std::string tenant) {
    {
        std::lock_guard lock(gate->mu);
        ++gate->entered;
    }
    gate->cv.notify_all();
    co_await gate->release.notified();
    {
        std::lock_guard lock(gate->mu);
        ++gate->finished;
    }
    gate->cv.notify_all();
    co_return OJson(tenant);
}

TEST_F(Commands, SlowAsyncCommandsDelayNoOtherCall) {
    Gate g;
    gate = &g;
    auto table = desktop::command_table();
    ASSERT_TRUE(replace_command(table, desktop::async_command("logout_account", desktop::kState, &slow_logout,
                                                              desktop::arg<std::string>("tenantId"))));
    // Built with the default limits, which must leave room for the two held logouts and at least
    // one more task; otherwise the link-status calls below would wait behind them.
    CommandDispatcher d(rt.executor(), std::move(table));

    // The answers point at these objects on the stack, so both logouts must have been answered
    // before the test ends. The loop at the end waits for that.
    Pending first, second;
    ASSERT_TRUE(d(Call{"logout_account", parse(R"({"tenantId":"a"})"), app, first.answer()}));
    ASSERT_TRUE(d(Call{"logout_account", parse(R"({"tenantId":"b"})"), app, second.answer()}));
    g.wait_for(g.entered, 2);  // both run at once

    // Two link-status calls issued together, and a synchronous call, are answered while both logouts wait.
    Pending link1, link2;
    ASSERT_TRUE(d(Call{"get_link_status", Json::object(), app, link1.answer()}));
    ASSERT_TRUE(d(Call{"get_link_status", Json::object(), app, link2.answer()}));
    EXPECT_TRUE(link1.wait().first.has_value());
    EXPECT_TRUE(link2.wait().first.has_value());
    EXPECT_TRUE(call(d, "get_started_at", Json::object(), app).reply->has_value());
    // Still unanswered after the other calls came back, which shows that those really overtook the
    // logouts.
    EXPECT_FALSE(first.ready());
    EXPECT_FALSE(second.ready());

    // One release at a time: a wake-up given before a waiter parks is kept, but two of them count as one.
    g.release.notify_one();
    g.wait_for(g.finished, 1);
    g.release.notify_one();
    // Which logout is woken first is not fixed, so the answers are collected in a set.
    std::set<std::string> tenants;
    for (auto* p : {&first, &second}) {
        auto [reply, thread] = p->wait();
        ASSERT_TRUE(reply.has_value());
        tenants.insert(reply->get<std::string>());
    }
    EXPECT_EQ(tenants, (std::set<std::string>{"a", "b"}));
    // Cleared only after both answers are in: a logout uses the pointer for the last time before
    // it returns its reply.
    gate = nullptr;
}

}  // namespace

}  // namespace commands_test_file
