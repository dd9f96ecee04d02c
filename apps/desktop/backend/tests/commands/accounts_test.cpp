#include "desktop/commands/accounts.hpp"

#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "account_fixture.hpp"
#include "proxy_core/cloud/token_manager.hpp"
#include "support/engine_harness.hpp"

namespace accounts_test_file {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using proxy_core::JobStatus;
using proxy_core::TenantRecord;
using vc_test::FakeCloud;
using vc_test::FakeResponse;
using vc_test::RecordedRequest;

class Accounts : public desktop_test::AccountWorld {
protected:
    std::string logout(const std::string& tenant) {
        return call_text("logout_account", R"({"tenantId":")" + tenant + R"("})");
    }

    // A token endpoint that rotates refresh tokens: only the newest one it gave out (or the stored "ref-t1")
    // is accepted. `slow_first` delays the answer to the first refresh.
    void rotate_refresh_tokens(std::chrono::milliseconds slow_first = 0ms) {
        struct Rotation {
            std::mutex mu;
            std::string live = "ref-t1";
            int issued = 0;
        };
        auto r = std::make_shared<Rotation>();
        cloud.on("POST", std::string(FakeCloud::kToken), [r, slow_first](const RecordedRequest& req) {
            std::lock_guard lock(r->mu);
            if (req.form_value("refresh_token") != r->live) return FakeResponse::oauth_error(400, "invalid_grant");
            const auto n = std::to_string(++r->issued);
            r->live = "ref-" + n;
            auto answer = FakeResponse::json(200, json{{"access_token", "acc-" + n},
                                                       {"refresh_token", r->live},
                                                       {"expires_in", 3600},
                                                       {"client_id", "dev"}});
            if (r->issued == 1) answer.delay = slow_first;
            return answer;
        });
    }
    // The route answers 401 to the stored access token of t1 and `ok` to any other.
    void reject_stored_token(std::string method, std::string path, FakeResponse ok) {
        cloud.on(std::move(method), std::move(path),
                 [ok](const RecordedRequest& req) { return req.bearer() == "acc-t1" ? FakeResponse::empty(401) : ok; });
    }

    template <class T>
    std::future<T> spawn(runtime::Task<T> task) {
        return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    }
};

TenantRecord full_record(std::string tenant, std::string company) {
    TenantRecord r;
    r.tenant_id = std::move(tenant);
    r.company_uuid = std::move(company);
    r.company_name = "Praxis A";
    r.device_id = 7;
    r.device_name = "Empfang";
    r.connected_since = 1000;
    r.last_seen_at = 2000;
    r.lab_request_device_id = "d1";
    return r;
}

// ---- link status and account list ---------------------------------------------------------------------------

TEST_F(Accounts, LinkStatusAndAccountViewsFollowTheStoresAndTheLiveState) {
    EXPECT_EQ(call_text("get_link_status"),
              R"({"paired":false,"engine_running":false,"engine_starting":false,"accounts":[],"open_results":0})");
    EXPECT_EQ(call_text("list_accounts"), "[]");

    // A tenant record that knows no company and has no tokens is no account.
    TenantRecord bare;
    bare.tenant_id = "t0";
    add_record(bare);
    EXPECT_EQ(call_text("list_accounts"), "[]");

    add_binding("t1");
    add_binding("t2");
    add_record(full_record("t1", "c-1"));
    add_job("t1", JobStatus::received, 100);
    add_job("t1", JobStatus::awaiting_result, 300);
    add_job("t1", JobStatus::uploaded, 200);
    add_result("t1");
    add_result("t1", true);

    const std::string t1_fields =
        R"("tenant_id":"t1","company_uuid":"c-1","company_name":"Praxis A","device_id":7,"device_name":"Empfang",)"
        R"("connected_since":1000,"last_seen_at":2000,)";
    const std::string t1_tail = R"("open_jobs":2,"lab_request_device_id":"d1",)";
    const std::string t2_fields =
        R"("tenant_id":"t2","company_uuid":null,"company_name":null,"device_id":null,"device_name":null,)"
        R"("connected_since":null,"last_seen_at":null,)";
    const std::string t2_tail = R"("open_jobs":0,"lab_request_device_id":null,)";
    auto view = [](const std::string& fields, const std::string& live, const std::string& tail,
                   const std::string& times) { return "{" + fields + live + tail + times + "}"; };

    // No engine, none starting: nobody is connecting.
    const std::string idle = R"("connected":false,"connecting":false,"last_exit":null,)";
    EXPECT_EQ(call_text("list_accounts"),
              "[" + view(t1_fields, idle, t1_tail, R"("last_rorizar_at":null,"last_transfer_at":300)") + "," +
                  view(t2_fields, idle, t2_tail, R"("last_rorizar_at":null,"last_transfer_at":null)") + "]");

    // A start under way: accounts without a report yet are connecting.
    state->engine_starting->store(true);
    const std::string waiting = R"("connected":false,"connecting":true,"last_exit":null,)";
    auto status = call("get_link_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["paired"], true);
    EXPECT_EQ((*status)["engine_running"], false);
    EXPECT_EQ((*status)["engine_starting"], true);
    EXPECT_EQ((*status)["open_results"], 1);
    EXPECT_EQ(proxy_core::json::dump((*status)["accounts"]),
              "[" + view(t1_fields, waiting, t1_tail, R"("last_rorizar_at":null,"last_transfer_at":300)") + "," +
                  view(t2_fields, waiting, t2_tail, R"("last_rorizar_at":null,"last_transfer_at":null)") + "]");

    // Live reports: a revoked link is not connecting, a connected one shows its last contact.
    state->binding_status->set_exit("t1", proxy_core::engine::BindingExit::Revoked);
    state->binding_status->set_connected("t2", true);
    state->binding_status->set_last_connect("t2", 1234);
    EXPECT_EQ(call_text("list_accounts"),
              "[" +
                  view(t1_fields, R"("connected":false,"connecting":false,"last_exit":"revoked",)", t1_tail,
                       R"("last_rorizar_at":null,"last_transfer_at":300)") +
                  "," +
                  view(t2_fields, R"("connected":true,"connecting":false,"last_exit":null,)", t2_tail,
                       R"("last_rorizar_at":1234,"last_transfer_at":null)") +
                  "]");
    state->engine_starting->store(false);

    // An unreadable settings file only empties the record fields.
    {
        std::ofstream junk(state->config_path, std::ios::binary);
        junk << "kaputt";
    }
    auto listed = call("list_accounts");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["tenant_id"], "t1");
    EXPECT_TRUE((*listed)[0]["company_uuid"].is_null());
    EXPECT_TRUE((*listed)[0]["lab_request_device_id"].is_null());
    EXPECT_EQ((*listed)[0]["open_jobs"], 2);
}

TEST_F(Accounts, ARunningEngineMakesUnreportedAccountsConnecting) {
    add_binding("t1");
    // The link's first contact is slow: it has not reported when the status is read (the stop cancels it).
    cloud.set("POST", FakeCloud::resource("hello"), FakeResponse::data(json{{"ok", true}}).after(60s));
    ASSERT_TRUE(run(desktop::start_engine_internal(state)));
    auto status = call("get_link_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["engine_running"], true);
    EXPECT_EQ((*status)["engine_starting"], false);
    EXPECT_EQ((*status)["accounts"][0]["connected"], false);
    EXPECT_EQ((*status)["accounts"][0]["connecting"], true);
    stop_engine();
    EXPECT_EQ((*call("list_accounts"))[0]["connecting"], false);
}

// ---- reconnect ----------------------------------------------------------------------------------------------

TEST_F(Accounts, ReconnectStartsOrWakesTheEngine) {
    const std::string t1 = R"({"tenantId":"t1"})";
    state->engine_starting->store(true);
    EXPECT_EQ(call_text("reconnect_account", t1), "null");
    state->engine_starting->store(false);
    EXPECT_EQ(call_text("reconnect_account", t1), "ERR:Kein Token vorhanden — bitte erst aktivieren");
    EXPECT_TRUE(events("reconnect_requested").empty());

    add_binding("t1");
    EXPECT_EQ(call_text("reconnect_account", t1), "null");
    EXPECT_TRUE(running());
    ASSERT_EQ(events("reconnect_requested").size(), 1u);
    EXPECT_EQ(events("reconnect_requested")[0].tenant_id, "t1");
    EXPECT_EQ(events("reconnect_requested")[0].message, "Verbindungsversuch angestoßen");
    ASSERT_TRUE(cloud.wait_for("GET", FakeCloud::resource("jobs"), 1, 10s));

    cloud.clear_requests();
    EXPECT_EQ(call_text("reconnect_account", t1), "null");
    ASSERT_TRUE(cloud.wait_for("GET", FakeCloud::resource("jobs"), 1, 10s));
    EXPECT_EQ(events("reconnect_requested").size(), 2u);

    EXPECT_EQ(call_text("reconnect_account", R"({"tenantId":"t9"})"),
              "ERR:Für diesen Account läuft keine Verbindung mehr — bitte neu aktivieren");
    EXPECT_EQ(events("reconnect_requested").size(), 2u);
}

// ---- logout -------------------------------------------------------------------------------------------------

TEST_F(Accounts, LogoutRemovesOneBindingAndTheEngineGoesOnWithTheRest) {
    add_binding("t1");
    add_binding("t2");
    add_record(full_record("t1", "c-1"));
    add_record(full_record("t2", "c-2"));
    const auto job1 = add_job("t1", JobStatus::received);
    const auto job2 = add_job("t2", JobStatus::received);
    add_result("t1");
    ASSERT_TRUE(run(desktop::start_engine_internal(state)));
    // The accounts as the page's polls see them, the link status and the overview's counters.
    auto polled = [&] {
        std::vector<std::string> link, overview;
        auto status = call("get_link_status");
        auto counters = call("get_overview_counters");
        if (!status || !counters) return std::pair{link, overview};
        for (const auto& a : (*status)["accounts"]) link.push_back(a["tenant_id"].get<std::string>());
        for (const auto& a : (*counters)["per_account"]) overview.push_back(a["tenant_id"].get<std::string>());
        return std::pair{link, overview};
    };
    using Both = std::pair<std::vector<std::string>, std::vector<std::string>>;
    EXPECT_EQ(polled(), (Both{{"t1", "t2"}, {"t1", "t2"}}));
    EXPECT_EQ(polled(), (Both{{"t1", "t2"}, {"t1", "t2"}}));

    EXPECT_EQ(logout("t9"),
              "ERR:Dieser Account ist auf diesem Rechner nicht mehr verbunden. Es gibt nichts zu trennen.");
    EXPECT_TRUE(running());
    EXPECT_EQ(cloud.count("POST", FakeCloud::resource("logout")), 0u);

    const auto started_before = events("engine_started").size();
    EXPECT_EQ(logout("t1"), "null");
    EXPECT_EQ(polled(), (Both{{"t2"}, {"t2"}})) << "the next polls no longer show the account";
    auto logouts = cloud.requests("POST", FakeCloud::resource("logout"));
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].bearer(), "acc-t1");
    EXPECT_EQ(stored_tenants(), std::vector<std::string>{"t2"});
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].tenant_id, "t2");
    // The other account's rows stay (the engine may have changed their state meanwhile).
    EXPECT_FALSE(proxy_core::job_by_uuid_readonly(state->queue_path, job1)->has_value());
    EXPECT_TRUE(proxy_core::job_by_uuid_readonly(state->queue_path, job2)->has_value());
    EXPECT_EQ(proxy_core::open_result_count_readonly(state->queue_path), 0u);
    ASSERT_EQ(events("binding_logged_out").size(), 1u);
    EXPECT_EQ(events("binding_logged_out")[0].tenant_id, "t1");
    EXPECT_EQ(events("binding_logged_out")[0].message, "Account getrennt");
    EXPECT_TRUE(events("binding_logout_unconfirmed").empty());

    // Restarted after the purge, with t2 alone.
    auto codes = event_codes();
    auto logged_out = std::find(codes.begin(), codes.end(), "binding_logged_out");
    EXPECT_NE(std::find(logged_out, codes.end(), "engine_started"), codes.end());
    EXPECT_EQ(events("engine_started").size(), started_before + 1);
    EXPECT_TRUE(running());
    EXPECT_EQ(call_text("poll_jobs_now"), "null");
    EXPECT_EQ(events("jobs_poll_requested").back().message, "Abruf angestoßen (1 Accounts)");

    // The last one: the engine stays stopped.
    EXPECT_EQ(logout("t2"), "null");
    EXPECT_EQ(polled(), Both{});
    EXPECT_EQ(call_text("get_link_status").find(R"("paired":true)"), std::string::npos);
    EXPECT_FALSE(running());
    EXPECT_TRUE(stored_tenants().empty());
    EXPECT_EQ(events("engine_started").size(), started_before + 1);
    EXPECT_EQ(call_text("list_accounts"), "[]");
}

// The cloud's answer never keeps the binding: a failure, no connection or no answer within the limit is
// reported as unconfirmed and the local logout goes on.
TEST_F(Accounts, LogoutGoesOnWithoutTheCloud) {
    struct Case {
        const char* name;
        std::function<void(FakeCloud&)> break_cloud;
        std::chrono::steady_clock::duration limit;
    };
    const Case cases[] = {
        {"server error", [](FakeCloud& c) { c.push("POST", FakeCloud::resource("logout"), FakeResponse::empty(500)); },
         desktop::kLogoutTimeout},
        {"unreachable", [](FakeCloud& c) { c.shut_down(); }, desktop::kLogoutTimeout},
        {"no answer",
         [](FakeCloud& c) { c.set("POST", FakeCloud::resource("logout"), FakeResponse::empty(204).after(60s)); },
         500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_binding("t1");
        c.break_cloud(cloud);
        const auto began = std::chrono::steady_clock::now();
        auto done = run(desktop::core_logout_binding(state, "t1", c.limit));
        EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // far below the cloud's 60 s
        EXPECT_TRUE(done) << done.error();
        auto codes = event_codes();
        ASSERT_GE(codes.size(), 2u);
        EXPECT_EQ(codes[codes.size() - 2], "binding_logout_unconfirmed");
        EXPECT_EQ(codes.back(), "binding_logged_out");
        EXPECT_EQ(events("binding_logout_unconfirmed").back().message,
                  "Serverseitiges Abmelden nicht bestätigt — Gerät bitte im Browser entfernen");
        EXPECT_EQ(events("binding_logout_unconfirmed").back().level, proxy_core::EventLevel::warn);
        EXPECT_TRUE(stored_tenants().empty());
        cloud.reset_route("POST", FakeCloud::resource("logout"));
        if (std::string_view(c.name) == "unreachable") cloud.restart();
    }
}

// A logout whose purge fails leaves the binding, but the engine runs again for every binding still stored.
TEST_F(Accounts, AFailedPurgeStillRestartsTheEngine) {
    add_binding("t1");
    add_binding("t2");
    add_record(full_record("t1", "c-1"));
    ASSERT_TRUE(run(desktop::start_engine_internal(state)));
    const auto started_before = events("engine_started").size();

    secrets->fail(platform::MemorySecretStore::Op::set, "Schlüsselbund gesperrt");
    auto failed = logout("t1");
    secrets->fail(platform::MemorySecretStore::Op::set, std::nullopt);
    EXPECT_TRUE(failed.starts_with("ERR:Token-Fehler: ")) << failed;
    EXPECT_NE(failed.find("Schlüsselbund gesperrt"), std::string::npos) << failed;
    EXPECT_TRUE(events("binding_logged_out").empty());
    EXPECT_EQ(stored_tenants(), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_TRUE(running());
    EXPECT_EQ(events("engine_started").size(), started_before + 1);
    // A second try runs again while the tokens exist.
    EXPECT_EQ(logout("t1"), "null");
    EXPECT_EQ(stored_tenants(), std::vector<std::string>{"t2"});
}

// The logout loads the binding's tokens only after the engine has stopped: a refresh the stopping run
// completes is the set it logs out with, not the one stored when the logout began.
TEST_F(Accounts, LogoutUsesTheTokensTheStoppedRunLeftBehind) {
    add_binding("t1");
    rotate_refresh_tokens(1500ms);
    reject_stored_token("POST", FakeCloud::resource("hello"), FakeResponse::data(json{{"ok", true}}));
    reject_stored_token("GET", FakeCloud::resource("jobs"), FakeResponse::data(json{{"jobs", json::array()}}));
    reject_stored_token("POST", FakeCloud::resource("logout"), FakeResponse::empty(204));
    ASSERT_TRUE(run(desktop::start_engine_internal(state)));
    // The run's first hello is refused and its refresh is under way when the logout begins.
    ASSERT_TRUE(cloud.wait_for("POST", FakeCloud::kToken, 1, 10s));
    EXPECT_EQ(logout("t1"), "null");

    auto logouts = cloud.requests("POST", FakeCloud::resource("logout"));
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].bearer(), "acc-1");
    EXPECT_EQ(cloud.count("POST", FakeCloud::kToken), 1u);
    EXPECT_TRUE(events("binding_logout_unconfirmed").empty());
}

// A set that another holder of the binding refreshed (and could not save) is the one the logout uses: the
// commands share the process's token set of each binding.
TEST_F(Accounts, LogoutUsesTheSetAnotherHolderRefreshed) {
    add_binding("t1");
    rotate_refresh_tokens();
    reject_stored_token("POST", FakeCloud::resource("logout"), FakeResponse::empty(204));
    auto client = state->http_client->get();
    ASSERT_TRUE(client);
    auto holder = proxy_core::TokenManager::create(state->base_url, *client, state->token_store, "t1", tokens_of("t1"),
                                                   std::chrono::seconds(60));
    secrets->fail(platform::MemorySecretStore::Op::set, "Schlüsselbund gesperrt");
    auto fresh = run(holder->force_refresh());
    secrets->fail(platform::MemorySecretStore::Op::set, std::nullopt);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, "acc-1");
    // The keyring is behind; the journal holds the new set, so the store reads it.
    ASSERT_EQ((*state->token_store->load_tokens("t1"))->access_token, "acc-1");

    EXPECT_EQ(logout("t1"), "null");
    auto logouts = cloud.requests("POST", FakeCloud::resource("logout"));
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].bearer(), "acc-1");
    EXPECT_TRUE(events("binding_logout_unconfirmed").empty());
}

// From the stop to the end of the purge no engine start gets in: nothing talks to the cloud for the binding
// once its logout has begun.
TEST_F(Accounts, NoEngineStartSlipsIntoALogout) {
    add_binding("t1");
    add_binding("t2");
    ASSERT_TRUE(run(desktop::start_engine_internal(state)));
    cloud.set("POST", FakeCloud::resource("logout"), FakeResponse::empty(204).after(1500ms));

    auto logout = spawn(desktop::core_logout_binding(state, "t1"));
    ASSERT_TRUE(cloud.wait_for("POST", FakeCloud::resource("logout"), 1, 10s));
    const auto seen = cloud.requests().size();
    auto start = spawn(desktop::start_engine_tracked(state));
    ASSERT_TRUE(logout.get());
    ASSERT_TRUE(start.get());

    auto all = cloud.requests();
    for (std::size_t i = seen; i < all.size(); ++i)
        EXPECT_NE(all[i].bearer(), "acc-t1") << all[i].method << " " << all[i].path;
    EXPECT_TRUE(running());
    EXPECT_EQ(stored_tenants(), std::vector<std::string>{"t2"});
}

// An account whose tokens the cloud refused stays listed, needing re-pairing, with its unsent results, until the
// user removes it: then its results go with it (the preview says how many), and no cloud is asked.
TEST_F(Accounts, AnAccountWithoutTokensStaysListedUntilTheUserRemovesIt) {
    add_record(full_record("t1", "c-1"));
    add_result("t1");
    add_result("t1");
    add_result("t1");
    auto status = call("get_link_status");
    ASSERT_TRUE(status);
    EXPECT_TRUE((*status)["paired"].get<bool>()) << "no pairing page as if nothing had been paired";
    ASSERT_EQ((*status)["accounts"].size(), 1u);
    EXPECT_EQ((*status)["accounts"][0]["tenant_id"], "t1");
    EXPECT_EQ((*status)["accounts"][0]["last_exit"], "reonboarding_required");
    EXPECT_FALSE((*status)["accounts"][0]["connecting"].get<bool>());
    EXPECT_EQ(call_text("account_logout_preview", R"({"tenantId":"t1"})"), R"({"open_jobs":0,"pending_results":3})");

    EXPECT_EQ(logout("t1"), "null");
    EXPECT_EQ(cloud.count("POST", FakeCloud::resource("logout")), 0u);
    EXPECT_EQ(call_text("list_accounts"), "[]");
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(call_text("account_logout_preview", R"({"tenantId":"t1"})"), R"({"open_jobs":0,"pending_results":0})");
}

// With only such an account the engine still runs: a result of its company's device is stored for it.
TEST_F(Accounts, AnAccountWithoutTokensKeepsTakingItsDevicesResults) {
    add_record(full_record("t1", "c-1"));
    add_device("d1", "gdt", {"c-1"});
    ASSERT_TRUE(run(desktop::start_engine_internal(state)));
    ASSERT_TRUE(running());
    { std::ofstream(tmp / "d1" / "in" / "r.tmp", std::ios::binary) << vc_test::EngineHarness::result_6310("12"); }
    fs::rename(tmp / "d1" / "in" / "r.tmp", tmp / "d1" / "in" / "result.gdt");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (call_text("account_logout_preview", R"({"tenantId":"t1"})") != R"({"open_jobs":0,"pending_results":1})" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(call_text("account_logout_preview", R"({"tenantId":"t1"})"), R"({"open_jobs":0,"pending_results":1})");
    EXPECT_EQ(events("result_discarded_not_shared").size(), 0u);
    EXPECT_EQ(cloud.count("POST", FakeCloud::resource("results")), 0u);
}

TEST_F(Accounts, LogoutPreviewCountsWhatTheAccountWouldDrop) {
    const std::string t1 = R"({"tenantId":"t1"})";
    EXPECT_EQ(call_text("account_logout_preview", t1), R"({"open_jobs":0,"pending_results":0})");
    EXPECT_FALSE(fs::exists(state->queue_path));

    add_job("t1", JobStatus::received);
    add_job("t1", JobStatus::awaiting_result);
    add_job("t1", JobStatus::uploaded);
    add_job("t2", JobStatus::sent_to_device);
    add_result("t1");
    add_result("t1", true);
    add_result("t2");
    EXPECT_EQ(call_text("account_logout_preview", t1), R"({"open_jobs":2,"pending_results":2})");
    EXPECT_EQ(call_text("account_logout_preview", R"({"tenantId":"t2"})"), R"({"open_jobs":1,"pending_results":1})");
    EXPECT_EQ(call_text("account_logout_preview", R"({"tenantId":"t3"})"), R"({"open_jobs":0,"pending_results":0})");
}

// ---- lab-request target -------------------------------------------------------------------------------------

TEST_F(Accounts, LabRequestTargetForAccountsOfAKnownCompany) {
    TenantRecord a;
    a.tenant_id = "t1";
    a.company_uuid = "c-1";
    TenantRecord b = a;
    b.tenant_id = "t2";
    TenantRecord other;
    other.tenant_id = "t3";
    other.company_uuid = "c-3";
    add_record(a);
    add_record(b);
    add_record(other);
    add_device("g1", "gdt", {"c-1"});
    add_device("g2", "gdt", {"c-3"});
    add_device("x1", "xyz", {"c-1"});

    auto set = [&](const char* tenant, const char* device) {
        std::string args = std::string(R"({"tenantId":")") + tenant + "\"";
        if (device) args += std::string(R"(,"deviceId":")") + device + "\"";
        return call_text("set_lab_request_target", args + "}");
    };
    auto targets = [&] {
        std::vector<std::optional<std::string>> out;
        for (auto& r : records()) out.push_back(r.lab_request_device_id);
        return out;
    };
    using Targets = std::vector<std::optional<std::string>>;

    struct Case {
        const char* tenant;
        const char* device;
        const char* answer;
    };
    const Case refused[] = {
        {"t9", "g1",
         "ERR:Für diesen Account liegen noch keine Daten vor. Das Ziel für Laboranfragen lässt sich erst nach einer "
         "erfolgreichen Verbindung festlegen."},
        {"t1", "nope", "ERR:Gerät nope existiert nicht"},
        {"t1", "x1", "ERR:Gerät Name x1 ist kein GDT-Gerät"},
        {"t1", "g2", "ERR:Gerät Name g2 ist diesem Account nicht freigegeben"},
    };
    for (const auto& c : refused) EXPECT_EQ(set(c.tenant, c.device), c.answer) << c.tenant << " " << c.device;
    EXPECT_EQ(targets(), (Targets{std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(events("lab_request_target_set").empty());

    // Every account of the company gets it; one event for the account asked.
    EXPECT_EQ(set("t1", "g1"), "null");
    EXPECT_EQ(targets(), (Targets{"g1", "g1", std::nullopt}));
    ASSERT_EQ(events("lab_request_target_set").size(), 1u);
    EXPECT_EQ(events("lab_request_target_set")[0].tenant_id, "t1");
    EXPECT_EQ(events("lab_request_target_set")[0].message, "Ziel für Laboranfragen gespeichert");

    EXPECT_EQ(set("t2", nullptr), "null");
    EXPECT_EQ(targets(), (Targets{std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(events("lab_request_target_set").size(), 2u);

    // Without the company, and several accounts stored, nothing can be checked.
    TenantRecord unknown;
    unknown.tenant_id = "t4";
    add_record(unknown);
    EXPECT_EQ(set("t4", "g1"), "ERR:Für diesen Account liegt noch keine Auskunft aus der Cloud vor");
}

TEST_F(Accounts, LabRequestTargetOfTheOnlyAccountBeforeItsCompanyIsKnown) {
    TenantRecord only;
    only.tenant_id = "t1";
    add_record(only);
    add_binding("t1");
    add_device("g1", "gdt");
    add_device("x1", "xyz");
    const std::string base = R"({"tenantId":"t1","deviceId":)";
    EXPECT_EQ(call_text("set_lab_request_target", base + R"("x1"})"), "ERR:Gerät Name x1 ist kein GDT-Gerät");
    EXPECT_EQ(call_text("set_lab_request_target", base + R"("nope"})"), "ERR:Gerät nope existiert nicht");
    EXPECT_FALSE(running());

    // Released or not: only the kind is checked. The engine restarts to read the new target.
    EXPECT_EQ(call_text("set_lab_request_target", base + R"("g1"})"), "null");
    EXPECT_EQ(records()[0].lab_request_device_id, "g1");
    EXPECT_TRUE(running());
    EXPECT_EQ(events("engine_started").size(), 1u);
}

}  // namespace

}  // namespace accounts_test_file
