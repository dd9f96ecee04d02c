/*
 * Drives the device activation from the first request for a code to a running engine, through the
 * two commands start_device_authorization and poll_activation against a fake cloud. A start puts a
 * device code into a slot and a poll trades that code for tokens, so a poll without an earlier
 * successful start is answered with an error. On a grant the tokens are stored first, then the
 * tenant record, then the engine starts; the later tests break one of these steps at a time and
 * check what remains. Outcomes are read from the command's answer, the token store, the tenant
 * records and the event log.
 */
#include "desktop/commands/pairing.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <fstream>

#include "account_fixture.hpp"
#include "platform/shell.hpp"
#include "proxy_core/cloud/device_auth.hpp"
#include "proxy_core/cloud/variant.hpp"

namespace pairing_test_file {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vc_test::FakeCloud;
using vc_test::FakeResponse;

// Both helpers return the command's answer as text, with a failed command showing as a string that
// begins with "ERR:". Tests that look at single fields of an answer use call() instead.
class Pairing : public desktop_test::AccountWorld {
protected:
    std::string start() { return call_text("start_device_authorization"); }
    std::string poll() { return call_text("poll_activation"); }
};

// The answer of a poll while the slot is empty. The tests use it to tell a used-up or dropped code
// from one that can still be polled.
constexpr const char* kNoFlow = "ERR:Kein aktiver Aktivierungsvorgang";

TEST_F(Pairing, PendingSlowDownThenApprovedMakesOneBindingAndARunningEngine) {
    EXPECT_EQ(poll(), kNoFlow);

    const std::string base = cloud.base_url();
    // The whole text is compared, so key order and number format count as well as the values. The
    // addresses are built from the fake cloud's base URL, which is read at run time.
    EXPECT_EQ(start(), R"({"user_code":"WDJB-MJHT","verification_uri":")" + base +
                           R"(/aktivieren","verification_uri_complete":")" + base +
                           R"(/aktivieren?code=WDJB-MJHT","expires_in":900,"interval":5})");
    auto asked = cloud.requests("POST", FakeCloud::kDeviceAuthorization);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].form,
              (vc_test::Fields{{"client_id", proxy_core::client_id()}, {"client_secret", ""}, {"scope", "rorizar"}}));
    ASSERT_EQ(events("device_flow_started").size(), 1u);
    EXPECT_EQ(events("device_flow_started")[0].message, "Aktivierung gestartet");

    // Pushed answers are used up in order, one for each poll: the first poll gets
    // authorization_pending, the second slow_down. Nothing is pushed for the third, so it gets the
    // fake's normal answer, which is a grant.
    cloud.push("POST", std::string(FakeCloud::kToken), FakeResponse::oauth_error(400, "authorization_pending"));
    cloud.push("POST", std::string(FakeCloud::kToken), FakeResponse::oauth_error(400, "slow_down"));
    EXPECT_EQ(poll(), R"({"status":"pending"})");
    EXPECT_EQ(poll(), R"({"status":"slow_down"})");
    // Neither waiting answer ends the flow or writes to the token store.
    EXPECT_TRUE(stored_tenants().empty());

    // The expiry is computed from the clock during the poll, so its exact value is unknown here.
    // Reading the clock on both sides gives a range: with before = 1000 and after = 1002,
    // expires_at must lie between 4600 and 4602 for a lifetime of 3600 seconds.
    const auto before = static_cast<std::int64_t>(proxy_core::now_secs());
    EXPECT_EQ(poll(), R"({"status":"approved"})");
    const auto after = static_cast<std::int64_t>(proxy_core::now_secs());

    auto polls = cloud.requests("POST", FakeCloud::kToken);
    ASSERT_EQ(polls.size(), 3u);
    // Checked on the third request, the one that was granted: it still carries the code from the
    // single start, so the two waiting answers did not change it.
    EXPECT_EQ(polls[2].form, (vc_test::Fields{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                              {"device_code", "device-code-1"},
                                              {"client_id", proxy_core::client_id()},
                                              {"client_secret", ""}}));

    // Exactly one binding: its tokens, and one tenant record filled in by the account lookup.
    auto bindings = state->token_store->load_all();
    ASSERT_TRUE(bindings);
    ASSERT_EQ(bindings->size(), 1u);
    const auto& b = (*bindings)[0];
    EXPECT_TRUE(proxy_core::Uuid::parse(b.tenant_id).has_value()) << b.tenant_id;
    EXPECT_EQ(b.tokens.access_token, "access-1");
    EXPECT_EQ(b.tokens.refresh_token, "refresh-1");
    EXPECT_GE(b.tokens.expires_at, before + 3600);
    EXPECT_LE(b.tokens.expires_at, after + 3600);
    EXPECT_EQ(b.tokens.device_client_id, "device-client-1");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    // The token store and the settings are separate places, and the tenant id is what joins an
    // entry in one to its record in the other.
    EXPECT_EQ(recs[0].tenant_id, b.tenant_id);
    EXPECT_EQ(recs[0].device_client_id, "device-client-1");
    EXPECT_EQ(recs[0].company_name, "Praxis Dr. Test");

    // binding_added for the new tenant, then the engine start; the running engine polls with the new token.
    auto codes = event_codes();
    auto added = std::find(codes.begin(), codes.end(), "binding_added");
    ASSERT_NE(added, codes.end());
    // The search begins at binding_added rather than at the start of the list, so an
    // engine_started logged before the binding would not satisfy it.
    EXPECT_NE(std::find(added, codes.end(), "engine_started"), codes.end());
    EXPECT_EQ(events("binding_added")[0].tenant_id, b.tenant_id);
    EXPECT_EQ(events("binding_added")[0].message, "Account verbunden");
    EXPECT_TRUE(running());
    // The engine sends its requests on its own schedule, so running() being true does not mean one
    // has arrived yet. Hence the wait of up to ten seconds before the first request is read.
    ASSERT_TRUE(cloud.wait_for("GET", FakeCloud::resource("jobs"), 1, std::chrono::seconds(10)));
    EXPECT_EQ(cloud.requests("GET", FakeCloud::resource("jobs"))[0].bearer(), "access-1");

    // The grant was used up: the slot is empty.
    EXPECT_EQ(poll(), kNoFlow);
    // The extra poll made no second binding.
    EXPECT_EQ(stored_tenants().size(), 1u);
}

// Once the approval has stored the tokens the account is listed; until its engine runs it reads as connecting, as
// at every engine start, never as disconnected with no engine starting.
TEST_F(Pairing, TheNewAccountIsConnectingUntilItsEngineRuns) {
    // The account lookup after the grant waits until the test has looked.
    std::promise<void> release;
    // A shared future can be copied into the handler, which a plain std::future cannot.
    std::shared_future<void> released = release.get_future().share();
    cloud.on("GET", FakeCloud::resource("me"), [released](const vc_test::RecordedRequest&) {
        // The wait is bounded because a failed ASSERT below leaves the test before release is set.
        // The destructor of the std::async future then blocks until poll() returns, and poll() is
        // waiting for this answer; without a limit the test would hang.
        released.wait_for(std::chrono::seconds(60));
        return FakeResponse::data(
            json{{"company", {{"uuid", "5b1f4e0a-3c2d-4e8f-9a7b-1c2d3e4f5a6b"}, {"name", "Praxis"}}}});
    });
    // rfind with position 0 can only match at the very start, so it gives 0 for a text beginning
    // with "ERR:" and npos otherwise. This is a prefix check that the start succeeded.
    ASSERT_NE(start().rfind("ERR:", 0), 0u);
    // The poll does not return until the account lookup is answered, so it needs its own thread
    // while this one looks at the state in between.
    auto approved = std::async(std::launch::async, [this] { return poll(); });
    ASSERT_TRUE(cloud.wait_for("GET", FakeCloud::resource("me"), 1, std::chrono::seconds(60)));
    auto between = call("get_link_status");
    // Released before the assertions on the snapshot, so that a failing one does not leave the
    // poll waiting for its timeout.
    release.set_value();
    ASSERT_TRUE(between);
    EXPECT_EQ((*between)["paired"], true);
    EXPECT_EQ((*between)["engine_running"], false);
    EXPECT_EQ((*between)["engine_starting"], true);
    ASSERT_EQ((*between)["accounts"].size(), 1u);
    EXPECT_EQ((*between)["accounts"][0]["connecting"], true);

    // get() waits for the poll to finish, and by then the engine start is part of its result. The
    // checks below therefore need no further waiting.
    EXPECT_EQ(approved.get(), R"({"status":"approved"})");
    EXPECT_TRUE(running());
    auto after = call("get_link_status");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["engine_starting"], false);
}

// What each answer of the token endpoint makes of the status and of the code in the slot.
TEST_F(Pairing, TokenAnswersAndTheSlot) {
    struct Case {
        const char* name;
        FakeResponse answer;
        const char* status;
        // Whether the code is still in the slot after this answer. Denied and expired end the
        // flow, while the other answers report an error and leave the code to be polled again.
        bool kept;
    };
    const Case cases[] = {
        {"denied", FakeResponse::oauth_error(400, "access_denied"), R"({"status":"denied"})", false},
        {"expired", FakeResponse::oauth_error(400, "expired_token"), R"({"status":"expired"})", false},
        {"invalid_grant", FakeResponse::oauth_error(400, "invalid_grant"),
         R"({"status":"error","message":"Unerwarteter OAuth-Fehler: invalid_grant"})", true},
        {"error not JSON", FakeResponse::text(500, "Bad Gateway"),
         R"({"status":"error","message":"Fehler-Antwort nicht parsebar"})", true},
        {"success not a token", FakeResponse::json(200, json{{"hello", 1}}),
         R"({"status":"error","message":"Token-Antwort nicht parsebar"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A kept code from the previous case is still in the slot here; the new start replaces it,
        // so the cases do not depend on each other.
        ASSERT_NE(start().rfind("ERR:", 0), 0u);
        cloud.push("POST", std::string(FakeCloud::kToken), c.answer);
        EXPECT_EQ(poll(), c.status);
        if (c.kept) {
            // A pending status shows that the code survived, since an empty slot would give
            // kNoFlow instead.
            cloud.push("POST", std::string(FakeCloud::kToken), FakeResponse::oauth_error(400, "authorization_pending"));
            EXPECT_EQ(poll(), R"({"status":"pending"})");
        } else {
            EXPECT_EQ(poll(), kNoFlow);
        }
    }
    EXPECT_TRUE(stored_tenants().empty());
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(events("binding_added").empty());
}

TEST_F(Pairing, ANewStartReplacesTheCodeAndAFailedStartLeavesIt) {
    ASSERT_NE(start().rfind("ERR:", 0), 0u);
    // Differs from the fake's normal answer in each value and leaves out
    // verification_uri_complete, which the command must then report as null.
    auto second = json{{"device_code", "device-code-2"},
                       {"user_code", "ABCD-EFGH"},
                       {"verification_uri", cloud.base_url() + "/aktivieren"},
                       {"expires_in", 600},
                       {"interval", 7}};
    cloud.push("POST", std::string(FakeCloud::kDeviceAuthorization), FakeResponse::json(200, second));
    EXPECT_EQ(start(), R"({"user_code":"ABCD-EFGH","verification_uri":")" + cloud.base_url() +
                           R"(/aktivieren","verification_uri_complete":null,"expires_in":600,"interval":7})");

    // The body has spaces around it on purpose: the expected error text contains "wartung" with
    // them trimmed off.
    cloud.push("POST", std::string(FakeCloud::kDeviceAuthorization), FakeResponse::text(503, "  wartung  "));
    const std::string url = cloud.base_url() + std::string(FakeCloud::kDeviceAuthorization);
    EXPECT_EQ(start(),
              "ERR:Aktivierung konnte nicht gestartet werden: Server-Fehler (HTTP 503) von " + url + ": wartung");

    cloud.push("POST", std::string(FakeCloud::kToken), FakeResponse::oauth_error(400, "authorization_pending"));
    EXPECT_EQ(poll(), R"({"status":"pending"})");
    // Two things at once: the second start replaced the first code, and the failed third start did
    // not clear or change the second.
    EXPECT_EQ(cloud.requests("POST", FakeCloud::kToken).back().form_value("device_code"), "device-code-2");
    // Three starts, two events: the failed one logs no device_flow_started.
    EXPECT_EQ(events("device_flow_started").size(), 2u);
}

// The page opens the verification address for the user: one it may not open ends the start.
TEST_F(Pairing, AVerificationAddressThatMayNotBeOpenedIsRefused) {
    struct Case {
        const char* uri;
        const char* complete;
    };
    // The second case has an acceptable main address and is refused for the complete one alone, so
    // both addresses are checked.
    const Case cases[] = {
        {"http://vartel.example/aktivieren", nullptr},
        {"https://vartel.example/aktivieren", "javascript:alert(1)"},
        {"file:///etc/passwd", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        json answer{{"device_code", "dc"},
                    {"user_code", "U"},
                    {"verification_uri", c.uri},
                    {"expires_in", 600},
                    {"interval", 5}};
        if (c.complete) answer["verification_uri_complete"] = c.complete;
        cloud.push("POST", std::string(FakeCloud::kDeviceAuthorization), FakeResponse::json(200, answer));
        EXPECT_EQ(start(),
                  "ERR:Aktivierung konnte nicht gestartet werden: " + std::string(platform::kWebAddressRefused));
        // A refused start must not leave its code in the slot, or the page could go on polling for
        // a flow the user never saw.
        EXPECT_EQ(poll(), kNoFlow);
    }
    EXPECT_TRUE(events("device_flow_started").empty());

    // The counterpart to the refused cases: the same shape of answer with an https address goes
    // through, so the refusals come from the address and not from another field.
    json fine{{"device_code", "dc"},
              {"user_code", "U"},
              {"verification_uri", "https://vartel.example/a"},
              {"expires_in", 600},
              {"interval", 5}};
    cloud.push("POST", std::string(FakeCloud::kDeviceAuthorization), FakeResponse::json(200, fine));
    EXPECT_NE(start().rfind("ERR:", 0), 0u);
}

// A grant whose tenant record cannot be written leaves no tokens behind, so no half-made binding reaches the
// next engine start or the account list.
TEST_F(Pairing, AFailedSettingsWriteTakesTheNewTokensBack) {
    {
        std::ofstream junk(state->config_path, std::ios::binary);
        junk << "kein Einstellungsdokument";
    }
    ASSERT_NE(start().rfind("ERR:", 0), 0u);
    auto r = call("poll_activation");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], "error");
    EXPECT_EQ((*r)["message"],
              "Die Bindung konnte nicht gespeichert werden. Meist wurde der Zugriff auf den Schlüsselbund abgelehnt "
              "oder abgebrochen. Bitte die Aktivierung erneut starten und den Zugriff auf den Schlüsselbund "
              "erlauben.");
    auto failed = events("binding_save_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, proxy_core::EventLevel::error);
    EXPECT_TRUE(failed[0].message.starts_with("Ungültiges Dateiformat")) << failed[0].message;
    // The grant itself succeeded and its tokens were saved before the settings failed, so an empty
    // store here means they were removed again.
    EXPECT_TRUE(stored_tenants().empty());
    EXPECT_TRUE(events("binding_added").empty());
    EXPECT_TRUE(events("engine_started").empty());
    EXPECT_FALSE(running());
    // The code was spent on the grant even though saving failed, so polling again cannot help.
    // That is why the message asks for a new activation.
    EXPECT_EQ(poll(), kNoFlow);
}

TEST_F(Pairing, RefusedTokenSaveStoresNothing) {
    ASSERT_NE(start().rfind("ERR:", 0), 0u);
    secrets->fail(platform::MemorySecretStore::Op::set, "Zugriff verweigert");
    auto r = call("poll_activation");
    // Passing nullopt lifts the failure again, ahead of the ASSERT that could end the test early.
    secrets->fail(platform::MemorySecretStore::Op::set, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], "error");
    EXPECT_EQ((*r)["message"],
              "Die Zugangsdaten konnten nicht im Schlüsselbund gespeichert werden. Meist wurde der Zugriff abgelehnt "
              "oder abgebrochen. Bitte die Aktivierung erneut starten und den Zugriff auf den Schlüsselbund "
              "erlauben.");
    // The store's own error text goes to the event log, while the answer for the user has a fixed
    // wording without it.
    auto failed = events("token_save_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].message.find("Zugriff verweigert"), std::string::npos) << failed[0].message;
    EXPECT_TRUE(stored_tenants().empty());
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(events("engine_started").empty());
}

TEST_F(Pairing, AFailedEngineStartKeepsTheBinding) {
    // The link's target is its own file name, resolved in its own directory, so it points to
    // itself. Opening it fails with a loop of links rather than creating a new file.
    fs::create_symlink(state->queue_path.filename(), state->queue_path);  // the queue cannot be opened
    ASSERT_NE(start().rfind("ERR:", 0), 0u);
    auto r = call("poll_activation");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], "error");
    EXPECT_EQ((*r)["message"],
              "Die Verbindung wurde eingerichtet, der Hintergrunddienst konnte aber nicht gestartet werden. Ein "
              "Neustart der App behebt das meist.");
    auto failed = events("engine_start_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].message.starts_with("Engine-Start fehlgeschlagen: ")) << failed[0].message;
    // Unlike a failed save, a failed engine start undoes nothing: tokens and record stay, and the
    // status is still "error". The message therefore suggests restarting the app and not a new
    // activation.
    EXPECT_EQ(stored_tenants().size(), 1u);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(events("binding_added").size(), 1u);
    EXPECT_FALSE(running());
}

}  // namespace

}  // namespace pairing_test_file
