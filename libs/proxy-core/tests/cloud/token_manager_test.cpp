/*
 * Checks when a TokenManager asks the cloud for a new token set, when it goes on with the old one,
 * and how the set it holds keeps in step with the stored one. A Fixture joins a fake cloud, a
 * store over an in-memory keyring and a clock the test can move, and builds managers on top of
 * them. By default the fake answers refreshes with access-1, access-2 and so on; rotate makes it
 * accept just the latest refresh token, so spending an old one shows up as a refusal. Tests about
 * locking and blocking run their own io_context with extra threads.
 */
#include "proxy_core/cloud/token_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace token_manager_test_file {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace proxy_core;
using platform::MemorySecretStore;
using vc_test::block_on;
using vc_test::FakeCloud;
using vc_test::FakeResponse;

namespace {

// Frozen at the start: refresh answers count from the real clock, which moves on only by moments here.
const std::int64_t kNow = static_cast<std::int64_t>(now_secs());
const std::string kToken(FakeCloud::kToken);

// The order of the members matters: store is built over secrets, so secrets comes first. Tests
// reach for secrets to make the keyring fail underneath a store that otherwise works.
struct Fixture {
    FakeCloud cloud;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<KeyringTokenStore> store = std::make_shared<KeyringTokenStore>(secrets);
    std::atomic<std::int64_t> now{kNow};
    http::Client client = *http::Client::create();

    // Each call builds another manager over the same cloud, store and clock. With the same tenant,
    // two of them stand for two holders of one binding.
    std::shared_ptr<TokenManager> manager(TokenSet tokens, std::chrono::duration<double> skew = 60s,
                                          std::string tenant = "t1") {
        TokenManager::Options o;
        // The clock reads the fixture through this, so a manager must not ask for a token after
        // the fixture is gone. now is atomic because run_all calls managers from two threads.
        o.clock = [this] { return now.load(); };
        o.refresh_timeout = 2s;
        return TokenManager::create(cloud.base_url(), client, store, std::move(tenant), std::move(tokens), skew, o);
    }
    // Counts the requests that reached the token route, refused ones included.
    std::size_t refreshes() const { return cloud.count("POST", FakeCloud::kToken); }
};

// The expiry counts from kNow, not from the fixture's clock, so moving now brings it closer.
// expiring_in(-10) has been expired for 10 s; a cid of nullopt makes a set that cannot be
// refreshed.
TokenSet expiring_in(std::int64_t secs, std::optional<std::string> cid = "dev") {
    return TokenSet{"old-access", "old-refresh", kNow + secs, std::move(cid)};
}

// A keyring that answers only when the test lets it, as one behind a prompt nobody has answered yet.
class HeldStore final : public TokenStore {
public:
    // With loads true, reads wait and save_tokens passes; with false it is the other way round.
    // save_pairing waits in both modes.
    HeldStore(std::shared_ptr<TokenStore> inner, bool loads) : inner_(std::move(inner)), loads_(loads) {}
    std::expected<void, TokenStoreError> save_tokens(std::string_view t, const TokenSet& s) override {
        if (!loads_) hold();
        return inner_->save_tokens(t, s);
    }
    std::expected<void, TokenStoreError> save_pairing(std::string_view t, const TokenSet& s) override {
        hold();
        return inner_->save_pairing(t, s);
    }
    // The test's read case counts on the manager's look into the store coming through here.
    std::expected<std::vector<StoredBinding>, TokenStoreError> load_all() override {
        if (loads_) hold();
        return inner_->load_all();
    }
    std::expected<void, TokenStoreError> remove(std::string_view t) override { return inner_->remove(t); }
    std::expected<void, TokenStoreError> clear_all() override { return inner_->clear_all(); }

    // The store stays open from here on: later calls run through hold without waiting.
    void release() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // The number of calls that have entered hold so far. It does not go down on release.
    std::size_t held() {
        std::lock_guard lock(m_);
        return held_;
    }

private:
    // The call is counted before it waits, so a test that reads 1 knows a store call is under way.
    // The wait gives up the mutex, which lets held and release take it meanwhile, and the check of
    // open_ covers a release that came first.
    void hold() {
        std::unique_lock lock(m_);
        ++held_;
        cv_.wait(lock, [&] { return open_; });
    }
    std::shared_ptr<TokenStore> inner_;
    const bool loads_;  // holds the reads, else the saves
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    std::size_t held_ = 0;
};

// While the keyring takes its time, the thread that runs the requests goes on with other work: the store is asked
// from the blocking pool. One thread runs everything here; a store call on it would hold back the timer.
TEST(TokenManager, ASlowKeyringHoldsUpNoOtherWork) {
    for (const bool loads : {true, false}) {
        SCOPED_TRACE(loads ? "a read" : "a save");
        Fixture f;
        auto held = std::make_shared<HeldStore>(f.store, loads);
        TokenManager::Options o;
        o.clock = [&f] { return f.now.load(); };
        o.refresh_timeout = 10s;
        auto m = TokenManager::create(f.cloud.base_url(), f.client, held, "t1", expiring_in(-10), 60s, o);
        asio::io_context io;
        // The runner starts before anything is queued. Without this guard, run could find no work
        // and return at once, and the coroutine would not be run.
        auto work = asio::make_work_guard(io);
        std::thread runner([&] { io.run(); });
        std::promise<std::expected<std::string, RefreshError>> token;
        asio::co_spawn(io, m->valid_access_token(), [&](std::exception_ptr, auto r) { token.set_value(r); });
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (held->held() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(held->held(), 1u);
        std::promise<void> other;
        // Due at once and handled by the thread that runs the coroutine, so it fires only if that
        // thread is not stuck inside the store.
        auto timer = std::make_shared<asio::steady_timer>(io, 0ms);
        timer->async_wait([&](auto) { other.set_value(); });
        // This has to be settled before release, since afterwards the timer would fire in either
        // case. The release in turn must come before the wait for the token, which cannot arrive
        // while the store is held.
        const bool went_on = other.get_future().wait_for(30s) == std::future_status::ready;
        held->release();
        auto got = token.get_future().get();
        // Dropping the guard lets run return once the work is done; join would otherwise wait
        // without end.
        work.reset();
        runner.join();
        EXPECT_TRUE(went_on) << "a keyring call held the thread that runs the requests";
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, "access-1");
    }
}

TEST(TokenManager, RefreshesOnlyWhenTheSkewIsReached) {
    // A refresh is due when the time left is no more than the skew: 60 s left with a skew of 60
    // refreshes, 61 does not. The row with 60.9 keeps the fraction honest: 61 is still more than
    // 60.9, but a skew rounded up to 61 would refresh.
    struct Case {
        std::int64_t left;
        double skew;
        bool refresh;
    } cases[] = {{61, 60.0, false}, {60, 60.0, true}, {61, 60.9, false}, {-10, 60.0, true}};
    for (const auto& c : cases) {
        Fixture f;
        auto m = f.manager(expiring_in(c.left), std::chrono::duration<double>(c.skew));
        auto token = block_on(m->valid_access_token());
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(f.refreshes(), c.refresh ? 1u : 0u) << c.left << " " << c.skew;
        EXPECT_EQ(*token, c.refresh ? "access-1" : "old-access");
        if (c.refresh) {
            // The refreshed set must be in the store as well, not just in the manager's memory.
            auto stored = f.store->load_tokens("t1");
            ASSERT_TRUE(stored && *stored);
            EXPECT_EQ((*stored)->access_token, "access-1");
        }
    }
}

// Every row lies within the 60 s skew, so a refresh is tried and fails with 503. With 1 s left the
// old token is still handed out; with 0 s left it counts as expired and the caller gets the error.
TEST(TokenManager, TransientFailureOffersTheOldTokenOnlyWhileItLives) {
    struct Case {
        std::int64_t left;
        bool old_token;
    } cases[] = {{30, true}, {1, true}, {0, false}, {-5, false}};
    for (const auto& c : cases) {
        Fixture f;
        f.cloud.set("POST", kToken, FakeResponse::oauth_error(503, "temporarily_unavailable"));
        auto m = f.manager(expiring_in(c.left));
        auto token = block_on(m->valid_access_token());
        if (c.old_token) {
            EXPECT_EQ(token.value_or(""), "old-access");
        } else {
            ASSERT_FALSE(token.has_value());
            EXPECT_TRUE(token.error().text.starts_with("Refresh fehlgeschlagen (HTTP 503)"));
        }
        // After a 401 the old token is never offered.
        auto forced = block_on(m->force_refresh());
        ASSERT_FALSE(forced.has_value());
        EXPECT_EQ(forced.error().kind, RefreshError::Kind::Transient);
        // A failed refresh leaves the held set exactly as it was, refresh token included, so a
        // later attempt can use it.
        EXPECT_EQ(block_on(m->current()), expiring_in(c.left));
    }
}

TEST(TokenManager, TerminalRefusalKeepsTheSetAndIsAskedAgainNextTime) {
    Fixture f;
    // Unlike the 503 above, this refusal gives the caller no token even though the old one has 10
    // s to live.
    f.cloud.set("POST", kToken, FakeResponse::oauth_error(400, "invalid_grant"));
    auto m = f.manager(expiring_in(10));
    EXPECT_EQ(block_on(m->valid_access_token()).error(), RefreshError::terminal());
    EXPECT_EQ(block_on(m->force_refresh()).error(), RefreshError::terminal());
    // Two calls, two requests: the manager does not remember the refusal and asks the cloud again.
    EXPECT_EQ(f.refreshes(), 2u);
    EXPECT_EQ(block_on(m->current()), expiring_in(10));

    // A set without a client id is terminal from the start, and no request goes out for it.
    Fixture g;
    auto bare = g.manager(expiring_in(10, std::nullopt));
    EXPECT_EQ(block_on(bare->valid_access_token()).error(), RefreshError::terminal());
    EXPECT_EQ(block_on(bare->force_refresh()).error(), RefreshError::terminal());
    EXPECT_EQ(g.refreshes(), 0u);
}

TEST(TokenManager, AFailedSaveStillHandsOutAndKeepsTheNewSet) {
    Fixture f;
    // The failure stays in force until it is lifted with nullopt, so both calls below run against
    // a keyring that refuses writes.
    f.secrets->fail(MemorySecretStore::Op::set, "voll");
    auto m = f.manager(expiring_in(0));
    EXPECT_EQ(block_on(m->valid_access_token()).value_or(""), "access-1");
    EXPECT_EQ(block_on(m->valid_access_token()).value_or(""), "access-1");
    // The second call is answered from memory. Were the set dropped after the failed save, there
    // would be a second request with a refresh token already spent.
    EXPECT_EQ(f.refreshes(), 1u);
    EXPECT_EQ(*f.store->load_tokens("t1"), std::nullopt);
}

// Runs every task to its end on one io_context with two threads.
template <typename... Tasks>
void run_all(Tasks&&... tasks) {
    // The tasks are queued before either thread calls run, so run finds work and returns once they
    // have ended. Detached tasks deliver no result: they write to variables of the caller, which
    // may be read after the join.
    asio::io_context io;
    (asio::co_spawn(io, std::forward<Tasks>(tasks), asio::detached), ...);
    std::thread other([&] { io.run(); });
    io.run();
    other.join();
}

TEST(TokenManager, ConcurrentCallersShareOneProactiveRefreshButForceTheirOwn) {
    Fixture f;
    // The 100 ms delay gives the second caller time to arrive while the first refresh is under
    // way. It then finds a set good for 3600 s and needs no request of its own.
    f.cloud.push(
        "POST", kToken,
        FakeResponse::json(200, {{"access_token", "new"}, {"refresh_token", "r2"}, {"expires_in", 3600}}).after(100ms));
    auto m = f.manager(expiring_in(5));
    std::string a, b;
    auto ask = [&](std::string& out) -> asio::awaitable<void> {
        out = (co_await m->valid_access_token()).value_or("error");
    };
    run_all(ask(a), ask(b));
    EXPECT_EQ(a, "new");
    EXPECT_EQ(b, "new");
    EXPECT_EQ(f.refreshes(), 1u);

    auto force = [&](std::string& out) -> asio::awaitable<void> {
        out = (co_await m->force_refresh()).value_or("error");
    };
    run_all(force(a), force(b));
    // One shared refresh from before plus one for each forced call. Which of the two goes first is
    // open, so the check below accepts both orders.
    EXPECT_EQ(f.refreshes(), 3u);
    EXPECT_NE(a, b);
    EXPECT_TRUE((a == "access-1" && b == "access-2") || (a == "access-2" && b == "access-1")) << a << " " << b;
}

TEST(TokenManager, AnAbandonedWaiterLeavesTheLockUsable) {
    Fixture f;
    f.cloud.push("POST", kToken, FakeResponse::oauth_error(503, "busy").after(300ms));
    // With 100 s left and a skew of 60 s the set is not due, so only forced refreshes go to the
    // cloud in this test.
    auto m = f.manager(expiring_in(100));
    std::string first, abandoned, last;
    auto holder = [&]() -> asio::awaitable<void> { first = (co_await m->force_refresh()).error().text; };
    auto quitter = [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        // The operator ends with whichever side finishes first and cancels the other; index 1 is
        // the timer. The holder's answer takes 300 ms, so at 50 ms the quitter is still waiting
        // for its turn.
        auto r = co_await (m->force_refresh() || t.async_wait(asio::use_awaitable));
        abandoned = r.index() == 1 ? "gave up" : "ran";
        last = (co_await m->valid_access_token()).value_or("error");
    };
    run_all(holder(), quitter());
    EXPECT_TRUE(first.starts_with("Refresh fehlgeschlagen (HTTP 503)"));
    EXPECT_EQ(abandoned, "gave up");
    EXPECT_EQ(last, "old-access");  // fresh enough, no request
    // The one request is the holder's. The cancelled call sent none, neither before nor after it
    // gave up.
    EXPECT_EQ(f.refreshes(), 1u);
}

TEST(TokenManager, RefreshUnderTheLockIsBounded) {
    Fixture f;
    f.cloud.push("POST", kToken, FakeResponse::oauth_error(400, "x").after(5s));
    TokenManager::Options o;
    o.clock = [&] { return f.now.load(); };
    // The answer would take 5 s. The error must speak of the timeout and not of the 400, which
    // shows that the manager stopped waiting by itself.
    o.refresh_timeout = 200ms;
    auto m = TokenManager::create(f.cloud.base_url(), f.client, f.store, "t1", expiring_in(0), 60s, o);
    auto r = block_on(m->force_refresh());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("Zeitüberschreitung: ")) << r.error().text;
}

// The cloud rotates refresh tokens: only the latest one it issued is accepted.
void rotate(FakeCloud& cloud, std::string first_live) {
    // The handler outlives this call, so it shares ownership of its state. The mutex guards the
    // live token and the counter together.
    auto live = std::make_shared<std::pair<std::mutex, std::string>>();
    live->second = std::move(first_live);
    auto n = std::make_shared<int>(0);
    cloud.on("POST", kToken, [live, n](const vc_test::RecordedRequest& req) {
        std::lock_guard lock(live->first);
        if (req.form_value("refresh_token") != live->second) return FakeResponse::oauth_error(400, "invalid_grant");
        // Access and refresh token carry the same number. After rotate(cloud, "old-refresh"),
        // sending old-refresh yields a1 and r1; sending it again is refused and changes nothing;
        // sending r1 yields a2 and r2.
        live->second = "r" + std::to_string(++*n);
        return FakeResponse::json(200, {{"access_token", "a" + std::to_string(*n)},
                                        {"refresh_token", live->second},
                                        {"expires_in", 3600},
                                        {"client_id", "dev"}});
    });
}

TEST(TokenManager, ManagersOfOneBindingNeverSpendEachOthersRefreshToken) {
    Fixture f;
    rotate(f.cloud, "old-refresh");
    auto engine = f.manager(expiring_in(3600));
    ASSERT_TRUE(f.store->save_tokens("t1", expiring_in(3600)).has_value());
    {
        // A command's short-lived manager, built from the stored set, is told to refresh after a 401.
        auto stored = **f.store->load_tokens("t1");
        // The two managers know nothing of each other; the store is their only link. This refresh
        // spends old-refresh and leaves a1 with r1 in the store, while the engine still holds
        // old-refresh.
        auto command = f.manager(stored);
        EXPECT_EQ(block_on(command->force_refresh()).value_or(""), "a1");
    }
    // Later the engine's set falls due: it must use the rotated refresh token, not the spent one.
    f.now += 3600;
    // The answer a1 came with an expiry counted from the real clock, so after the jump of 3600 s
    // it is due as well. The engine therefore gets a2, by sending r1, and not simply the stored
    // a1.
    EXPECT_EQ(block_on(engine->valid_access_token()).value_or("terminal"), "a2");
    EXPECT_EQ((**f.store->load_tokens("t1")).refresh_token, "r2");
}

TEST(TokenManager, ARefusalIsTerminalOnlyWhenTheStoreHoldsNothingNewer) {
    // Another holder outside this manager (a second process) has rotated and saved the set.
    for (bool stored_looks_newer : {true, false}) {
        Fixture f;
        rotate(f.cloud, "rotated");
        // Both expiries lie within the skew, so a refresh is needed either way, and a1 comes back
        // only if "rotated" is sent. The manager must thus turn to the stored set even when it
        // seems 30 s older than the held one.
        TokenSet rotated{"acc-rotated", "rotated", kNow + (stored_looks_newer ? 30 : -30), "dev"};
        ASSERT_TRUE(f.store->save_tokens("t1", rotated).has_value());
        auto m = f.manager(expiring_in(0));
        EXPECT_EQ(block_on(m->valid_access_token()).value_or("terminal"), "a1") << stored_looks_newer;
        EXPECT_EQ((**f.store->load_tokens("t1")).refresh_token, "r1");
    }
    // Here the store holds the same set as the manager. There is nothing else to try, so one
    // refusal is final and no second request follows.
    Fixture f;
    rotate(f.cloud, "someone-else");
    ASSERT_TRUE(f.store->save_tokens("t1", expiring_in(0)).has_value());
    auto m = f.manager(expiring_in(0));
    EXPECT_EQ(block_on(m->valid_access_token()).error(), RefreshError::terminal());
    EXPECT_EQ(f.refreshes(), 1u);
}

TEST(TokenManager, ASetTheStoreRefusedIsKeptOverTheStoredOneUntilItIsSaved) {
    Fixture f;
    rotate(f.cloud, "old-refresh");
    // The stored set looks newer than any the cloud hands out (it expires later): still it is the retired one.
    ASSERT_TRUE(f.store->save_tokens("t1", expiring_in(7200)).has_value());
    auto m = f.manager(expiring_in(7200));
    f.secrets->fail(MemorySecretStore::Op::set, "gesperrt");
    EXPECT_EQ(block_on(m->force_refresh()).value_or("terminal"), "a1");
    EXPECT_TRUE(m->has_unsaved());
    // This must send r1 from memory. Choosing by expiry would pick the stored set, 7200 s against
    // about 3600 s, and send old-refresh, which the cloud has already retired.
    EXPECT_EQ(block_on(m->force_refresh()).value_or("terminal"), "a2");
    EXPECT_EQ(block_on(m->save_unsaved()).error().message,
              "Token konnte nicht im Schlüsselbund gespeichert werden: gesperrt");
    EXPECT_EQ((**f.store->load_tokens("t1")).refresh_token, "old-refresh");

    f.secrets->fail(MemorySecretStore::Op::set, std::nullopt);
    // Saving again needs no cloud: the count of refreshes stays at 2. What lands in the store is
    // the latest set with r2; r1 is not written there at any time.
    ASSERT_TRUE(block_on(m->save_unsaved()).has_value());
    EXPECT_FALSE(m->has_unsaved());
    EXPECT_EQ((**f.store->load_tokens("t1")).refresh_token, "r2");
    EXPECT_EQ(f.refreshes(), 2u);
}

class FixedKey final : public KeyProvider {
public:
    // The same key on every call, so the journal can read back what it wrote earlier.
    std::expected<ConfigKey, std::string> key_bytes() const override {
        ConfigKey k{};
        k.fill(3);
        return k;
    }
};

// After a start, the held set came from the keyring but the journal holds the set the cloud issued last (the
// keyring refused it): the cloud's refusal of the held one is answered with the journal's before anything ends.
TEST(TokenManager, ARefusalIsTriedAgainWithTheJournalsSetBeforeItIsTerminal) {
    Fixture f;
    vc_test::TempDir dir;
    auto journaled =
        std::make_shared<JournaledTokenStore>(f.store, dir / "tokens.journal", std::make_shared<FixedKey>());
    rotate(f.cloud, "journal-refresh");
    ASSERT_TRUE(journaled->save_tokens("t1", expiring_in(0)).has_value());
    // From here the keyring refuses writes, yet the journal file still takes them. The save below
    // reports the failure and nevertheless leaves its set in the journal.
    f.secrets->fail(MemorySecretStore::Op::set, "gesperrt");
    // Looks older than the held set, so it is not taken before the refusal.
    ASSERT_FALSE(journaled->save_tokens("t1", TokenSet{"journal-access", "journal-refresh", kNow - 100, "dev"}));
    TokenManager::Options o;
    o.clock = [&] { return f.now.load(); };
    o.refresh_timeout = 2s;
    auto m = TokenManager::create(f.cloud.base_url(), f.client, journaled, "t1", expiring_in(0), 60s, o);
    EXPECT_EQ(block_on(m->valid_access_token()).value_or("terminal"), "a1");
    // The first request sends old-refresh and is refused, the second sends journal-refresh and
    // gets a1 with r1.
    EXPECT_EQ(f.refreshes(), 2u);
    // The keyring still refuses writes, so r1 can come back only by way of the journal.
    EXPECT_EQ((**journaled->load_tokens("t1")).refresh_token, "r1");
}

}  // namespace

}  // namespace token_manager_test_file
