// The pairing across a secret store that refuses to save a rotated token set: the program as it is wired (its
// state, its engine start), a cloud whose refresh tokens are good for one refresh, and a restart on the same data
// folder and secret store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "../data_app.hpp"
#include "support/fake_cloud.hpp"

namespace token_journal_test_file {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::uuid;
using nlohmann::json;
using platform::MemorySecretStore;
using vc_test::FakeCloud;
using vc_test::FakeResponse;
using vc_test::RecordedRequest;

constexpr const char* kResult = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kResults = FakeCloud::resource("results");

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whether the journal still holds a set: once the keyring holds it, the file stays only as zeros.
bool holds_set(const fs::path& journal) {
    return fs::exists(journal) && vc_test::read_file(journal).find_first_not_of('\0') != std::string::npos;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

class TokenJournal : public desktop_test::DataApp {
protected:
    TokenJournal() {
        // Each refresh token is taken once; access tokens live for an hour.
        cloud.on("POST", std::string(FakeCloud::kToken), [this](const RecordedRequest& req) {
            std::lock_guard lock(m);
            if (hold) return FakeResponse::text(503, "");
            const std::string presented = req.form_value("refresh_token").value_or("");
            if (!live.erase(presented)) {
                ++refused;
                return FakeResponse::oauth_error(400, "invalid_grant");
            }
            const std::string n = std::to_string(++issued);
            live.insert("ref-" + n);
            return FakeResponse::json(200, json{{"access_token", "acc-" + n},
                                                {"refresh_token", "ref-" + n},
                                                {"expires_in", 3600},
                                                {"token_type", "Bearer"},
                                                {"client_id", "dev"}});
        });
        cloud.set_open_jobs(json::array());
    }

    // The program started anew on the same data folder and secret store.
    void restart() {
        desktop_test::stop_engine(rt, state);
        ::setenv("VARTEL_BASE_URL", cloud.base_url().c_str(), 1);
        state = std::make_shared<desktop::AppState>(tmp / "data", tmp / "logs", "1.0.0", secrets);
        ::unsetenv("VARTEL_BASE_URL");
        app->registered = state;
    }
    std::string stored_refresh_token() {
        auto entry = secrets->peek(proxy_core::kKeyringService, proxy_core::kTokenSetAccount);
        if (!entry) return "";
        auto bindings = proxy_core::bindings_from_keyring_json(*entry);
        if (!bindings || bindings->empty()) return "";
        return bindings->front().tokens.refresh_token;
    }

    std::mutex m;
    std::set<std::string> live{"ref-t1"};
    unsigned issued = 0, refused = 0;
    bool hold = false;  // under `m`: the cloud answers no refresh for now
};

TEST_F(TokenJournal, ARefusedKeyringWriteThenARestartKeepsTheBindingAndItsResultsGoOut) {
    // Due for a refresh at the engine's first request.
    ASSERT_TRUE(state->token_store->save_tokens("t1", proxy_core::TokenSet{"acc-0", "ref-t1", now_secs() + 30, "dev"}));
    secrets->fail(MemorySecretStore::Op::set, "Zugriff verweigert");
    start_engine();
    // The cloud rotated the set and the engine used the new one, which the keyring refused.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : cloud.requests())
            if (r.bearer() == "acc-1") return true;
        return false;
    }));
    EXPECT_EQ(stored_refresh_token(), "ref-t1");

    // The run ends while the keyring still refuses (its last try at the exit fails too); the program starts again
    // with the keyring writable: the journal's set goes back into it and the journal goes.
    desktop_test::stop_engine(rt, state);
    EXPECT_EQ(stored_refresh_token(), "ref-t1");
    secrets->fail(MemorySecretStore::Op::set, std::nullopt);
    restart();
    auto all = state->token_store->load_all();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().tokens.refresh_token, "ref-1");
    EXPECT_EQ(stored_refresh_token(), "ref-1");
    EXPECT_FALSE(holds_set(tmp / "data" / "tokens.journal"));

    // The binding works on: a pending result reaches the cloud.
    {
        auto q = open_queue();
        ASSERT_TRUE(q.insert_result(uuid(kResult), "t1", std::nullopt, "d1", "[]", "[]", std::nullopt, std::nullopt,
                                    std::string("4711"), std::nullopt, now_secs()));
        ASSERT_TRUE(q.assign_result_customer(uuid(kResult), "c-1", std::nullopt, std::string("https://x/c-1")));
    }
    start_engine();
    ASSERT_TRUE(cloud.wait_for("POST", kResults, 1, 30s)) << "the result never went out";
    EXPECT_TRUE(events("binding_reonboarding_required").empty());
    EXPECT_EQ(refused, 0u) << "a refresh token the cloud had taken already was sent again";
    auto tokens = state->token_store->load_tokens("t1");
    ASSERT_TRUE(tokens);
    EXPECT_TRUE(tokens->has_value());
}

// While the keyring keeps refusing, the journal keeps the set across starts, and each start works with it.
TEST_F(TokenJournal, AKeyringThatKeepsRefusingStillStartsFromTheJournal) {
    ASSERT_TRUE(state->token_store->save_tokens("t1", proxy_core::TokenSet{"acc-0", "ref-t1", now_secs() + 30, "dev"}));
    secrets->fail(MemorySecretStore::Op::set, "Zugriff verweigert");
    start_engine();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return issued >= 1;
    }));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        restart();
        cloud.clear_requests();
        start_engine();
        ASSERT_TRUE(eventually([&] { return !cloud.requests("GET", FakeCloud::resource("jobs")).empty(); }));
        for (const auto& r : cloud.requests("GET", FakeCloud::resource("jobs"))) EXPECT_EQ(r.bearer(), "acc-1");
        EXPECT_EQ(stored_refresh_token(), "ref-t1");
        EXPECT_TRUE(holds_set(tmp / "data" / "tokens.journal"));
    }
    // The set waits in the journal: private, sealed, no token in it in the clear.
    const fs::path journal = tmp / "data" / "tokens.journal";
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string sealed = vc_test::read_file(journal);
    for (const char* token : {"acc-1", "ref-1", "ref-t1", "acc-0"})
        EXPECT_EQ(sealed.find(token), std::string::npos) << token;
    EXPECT_TRUE(events("binding_reonboarding_required").empty());
    EXPECT_EQ(refused, 0u);
}

// A keyring that is locked or gone once the engine runs: the rotated set reaches the journal all the same, a clean
// stop keeps it, and the next start, with the keyring back, works with it.
class KeyringAway : public TokenJournal, public ::testing::WithParamInterface<std::vector<MemorySecretStore::Op>> {};

TEST_P(KeyringAway, TheRotatedSetOutlivesTheStopAndTheNextStartUsesIt) {
    ASSERT_TRUE(state->token_store->save_tokens("t1", proxy_core::TokenSet{"acc-0", "ref-t1", now_secs() + 30, "dev"}));
    {
        std::lock_guard lock(m);
        hold = true;
    }
    start_engine();
    for (auto op : GetParam()) secrets->fail(op, "Dienst nicht erreichbar");
    {
        std::lock_guard lock(m);
        hold = false;
    }
    // The next poll refreshes; asked for again now and then, should a request have been under way.
    auto asked = std::chrono::steady_clock::now() - 1h;
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : cloud.requests())
            if (r.bearer() == "acc-1") return true;
        if (std::chrono::steady_clock::now() - asked > 1s) {
            (void)call("poll_jobs_now");
            asked = std::chrono::steady_clock::now();
        }
        return false;
    }));
    desktop_test::stop_engine(rt, state);
    for (auto op : GetParam()) secrets->fail(op, std::nullopt);
    EXPECT_EQ(stored_refresh_token(), "ref-t1");

    restart();
    cloud.clear_requests();
    start_engine();
    ASSERT_TRUE(eventually([&] { return !cloud.requests("GET", FakeCloud::resource("jobs")).empty(); }));
    for (const auto& r : cloud.requests("GET", FakeCloud::resource("jobs"))) EXPECT_EQ(r.bearer(), "acc-1");
    EXPECT_EQ(stored_refresh_token(), "ref-1");
    EXPECT_FALSE(holds_set(tmp / "data" / "tokens.journal"));
    EXPECT_TRUE(events("binding_reonboarding_required").empty());
    EXPECT_EQ(refused, 0u) << "a refresh token the cloud had taken already was sent again";
}

INSTANTIATE_TEST_SUITE_P(TokenJournal, KeyringAway,
                         ::testing::Values(std::vector{MemorySecretStore::Op::get, MemorySecretStore::Op::set,
                                                       MemorySecretStore::Op::remove},
                                           std::vector{MemorySecretStore::Op::connection}),
                         [](const auto& info) { return std::string(info.index == 0 ? "Locked" : "Gone"); });

}  // namespace

}  // namespace token_journal_test_file
namespace token_journal_test_file {

// A keyring that does not answer when the program starts (locked, its service gone): the start waits for it as a
// start under way, says so once in German, and goes on by itself once the keyring answers; the pairing stays.
TEST_F(TokenJournal, AKeyringThatDoesNotAnswerAtTheStartIsWaitedForAndThePairingStays) {
    for (auto op : {MemorySecretStore::Op::get, MemorySecretStore::Op::connection}) {
        SCOPED_TRACE(static_cast<int>(op));
        restart();
        ASSERT_TRUE(
            state->token_store->save_tokens("t1", proxy_core::TokenSet{"acc-0", "ref-t1", now_secs() + 3600, "dev"}));
        cloud.clear_requests();
        secrets->fail(op, "Schlüsselbund ist gesperrt");
        state->engine_starting->store(true);  // as the program's setup raises it
        rt.spawn(desktop::restart_engine_if_paired(state));
        ASSERT_TRUE(eventually([&] { return !events("keyring_unavailable").empty(); }));
        const auto told = events("keyring_unavailable");
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].message.find("Die Kopplungen bleiben erhalten"), std::string::npos) << told[0].message;
        auto status = value_of("get_link_status");
        EXPECT_EQ(status["engine_starting"], true) << proxy_core::json::dump(status);
        EXPECT_EQ(status["paired"], true) << "no new pairing may be offered meanwhile";
        EXPECT_TRUE(cloud.requests().empty());

        secrets->fail(op, std::nullopt);
        ASSERT_TRUE(eventually([&] { return !cloud.requests("GET", FakeCloud::resource("jobs")).empty(); }, 60s))
            << "the engine never started once the keyring answered";
        for (const auto& r : cloud.requests("GET", FakeCloud::resource("jobs"))) EXPECT_EQ(r.bearer(), "acc-0");
        EXPECT_EQ(events("keyring_unavailable").size(), 1u);
        EXPECT_TRUE(events("binding_reonboarding_required").empty());
        EXPECT_EQ(stored_refresh_token(), "ref-t1");
    }
}

}  // namespace token_journal_test_file
