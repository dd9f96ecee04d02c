// Whole engine runs against what goes wrong around it: a secret store that refuses writes, job lists with jobs
// the agent cannot read, and a kill that left a written request without its state.
#include "proxy_core/engine/engine_start.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine_harness.hpp"
#include "proxy_core/engine/engine_upload.hpp"
#include "support/engine_harness.hpp"

namespace engine_resilience_test_file {

namespace {

using namespace engine_test;
namespace fs = std::filesystem;
using platform::MemorySecretStore;
using vc_test::EngineHarness;

// Both ids are dereferenced without a check, so the texts must stay well-formed UUIDs. Where the
// two appear together, kJ1 is the job the agent can read and kJ2 the one it cannot.
const Uuid kJ1 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000301");
const Uuid kJ2 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000302");

// A failed read and a missing row both come back as nullopt, so a wait loop built on this keeps
// trying instead of ending on a passing read error.
std::optional<JobStatus> job_status(EngineHarness& h, const Uuid& id) {
    auto row = h.reader().get_job(id);
    if (!row || !*row) return std::nullopt;
    return (*row)->status;
}

// Reads through the harness's own store, not through a store a test puts into the config, so it
// also answers while HeldSaves keeps a save waiting. A failed load and an absent set both give
// "(none)", which differs from the tokens compared here.
std::string stored_refresh_token(EngineHarness& h, const std::string& tenant) {
    auto set = h.tokens->load_tokens(tenant);
    return set && *set ? (*set)->refresh_token : std::string("(none)");
}

TEST(EngineResilience, ARotatedTokenSetTheSecretStoreRefusedIsSavedLaterWithOneWarning) {
    struct Case {
        const char* what;
        // One second lets the retry come on a tick during the test. 3600 seconds is far beyond the
        // waits of 10 s, so in that case the set can only have been saved by the stop.
        Seconds tick;
        bool saved_while_running;
    } cases[] = {{"saved again while the engine runs", Seconds(1), true},
                 {"saved at the stop at the latest", Seconds(3600), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness h;
        h.add_binding("A", "C1");
        h.tweak = [&](EngineConfig& config) { config.timeout_check_interval = c.tick; };
        // The start-up's account information is refused once: the forced refresh rotates the set.
        h.cloud.push("GET", FakeCloud::resource("me"), FakeResponse::empty(401));
        // Must be in place before start(), because the rotation already happens during start-up.
        // The refusal lasts until the call with nullopt below.
        h.secrets->fail(MemorySecretStore::Op::set, "gesperrt");
        ASSERT_TRUE(h.start().has_value());
        // The warning proves that the refused save has been tried. From here the rotated set lives
        // in the running engine while the store still holds "ref-A".
        ASSERT_TRUE(EngineHarness::wait_until([&] { return h.events_with("token_store_failed") == 1; }, 10s));
        EXPECT_EQ(stored_refresh_token(h, "A"), "ref-A");

        // Lifted only after the check for "ref-A": with a tick of one second an earlier call could
        // let "refresh-1" into the store before that check runs.
        h.secrets->fail(MemorySecretStore::Op::set, std::nullopt);
        if (c.saved_while_running) {
            EXPECT_TRUE(EngineHarness::wait_until([&] { return stored_refresh_token(h, "A") == "refresh-1"; }, 10s));
        }
        h.stop();
        EXPECT_EQ(stored_refresh_token(h, "A"), "refresh-1");
        // Ticks may have tried the save several times while it was refused, yet the count stays at
        // one: repeated refusals of the same set are not reported again.
        EXPECT_EQ(h.events_with("token_store_failed"), 1u);
    }
}

// A keyring whose saves, once held, wait until the test lets them go: a prompt nobody answers.
class HeldSaves final : public TokenStore {
public:
    explicit HeldSaves(std::shared_ptr<TokenStore> inner) : inner_(std::move(inner)) {}
    // The wait comes before the inner call, so a held save has changed nothing in the store yet.
    // After release() it goes on with the set it was called with.
    std::expected<void, TokenStoreError> save_tokens(std::string_view t, const TokenSet& s) override {
        wait_if_held();
        return inner_->save_tokens(t, s);
    }
    std::expected<void, TokenStoreError> save_pairing(std::string_view t, const TokenSet& s) override {
        wait_if_held();
        return inner_->save_pairing(t, s);
    }
    // Loading and removing pass straight through, so the stored sets stay readable while a save is
    // held.
    std::expected<std::vector<StoredBinding>, TokenStoreError> load_all() override { return inner_->load_all(); }
    std::expected<void, TokenStoreError> remove(std::string_view t) override { return inner_->remove(t); }
    std::expected<void, TokenStoreError> clear_all() override { return inner_->clear_all(); }

    // Affects saves that reach wait_if_held() from now on; one that has already passed it runs to
    // its end.
    void hold() {
        std::lock_guard lock(m_);
        holding_ = true;
    }
    // The flag changes under the mutex the waiters check it with, so no wake-up is lost, and
    // notify_all frees several held saves at once.
    void release() {
        std::lock_guard lock(m_);
        holding_ = false;
        cv_.notify_all();
    }
    // The count does not fall on release. A value of at least 1 therefore means that a save has
    // reached the wait at some time, not that one is waiting now.
    std::size_t held() {
        std::lock_guard lock(m_);
        return held_;
    }

private:
    // The condition variable gives up the mutex while it waits, so hold(), release() and held()
    // stay callable. The predicate sends a spurious wake-up back to waiting, and the lock is gone
    // before the inner store is called.
    void wait_if_held() {
        std::unique_lock lock(m_);
        if (!holding_) return;
        ++held_;
        cv_.wait(lock, [&] { return !holding_; });
    }
    std::shared_ptr<TokenStore> inner_;
    std::mutex m_;
    std::condition_variable cv_;
    bool holding_ = false;
    std::size_t held_ = 0;  // saves that waited
};

// The save of a refused set goes again on every tick; a keyring that keeps it waiting holds up neither the
// results the devices hand over nor the stop, and the set reaches the keyring once it answers.
TEST(EngineResilience, AKeyringThatKeepsTheSaveOfARefusedSetWaitingHoldsUpNoResult) {
    struct Case {
        const char* what;
        bool result_meanwhile;
    } cases[] = {{"a result comes in meanwhile", true}, {"the engine stops meanwhile", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness h;
        h.add_device("ekg", "EKG", {"C1"});
        h.add_binding("A", "C1");
        h.cloud.set_open_jobs(Json::array());
        // Wraps the harness's store, so whatever passes the wrapper can be seen by
        // stored_refresh_token.
        auto keyring = std::make_shared<HeldSaves>(h.tokens);
        h.tweak = [&](EngineConfig& config) {
            config.timeout_check_interval = Seconds(1);
            config.token_store = keyring;
            for (auto& b : config.bindings) {
                // A TokenManager gets its store when it is created, so replacing
                // config.token_store alone would leave the bindings' managers on their former one.
                // Each binding gets a new manager over the held keyring, starting from the set
                // already stored for its tenant.
                auto set = h.tokens->load_tokens(b.tenant_id);
                ASSERT_TRUE(set && *set);
                b.tokens = TokenManager::create(config.base_url, *config.http_client, keyring, b.tenant_id, **set,
                                                std::chrono::seconds(60));
            }
        };
        // The start-up's account information is refused once: the forced refresh rotates the set, which the
        // keyring refuses.
        h.cloud.push("GET", FakeCloud::resource("me"), FakeResponse::empty(401));
        h.secrets->fail(MemorySecretStore::Op::set, "gesperrt");
        ASSERT_TRUE(h.start().has_value());
        ASSERT_TRUE(EngineHarness::wait_until([&] { return h.events_with("token_store_failed") == 1; }, 30s));

        // Hold first, then lift the refusal. The other way round a tick in between could save the
        // set, no further save would be due, and held() might never reach 1.
        keyring->hold();
        h.secrets->fail(MemorySecretStore::Op::set, std::nullopt);
        ASSERT_TRUE(EngineHarness::wait_until([&] { return keyring->held() >= 1; }, 30s));
        if (c.result_meanwhile) {
            h.write_import("ekg", "result.gdt", EngineHarness::result_6310("12"));
            // The row has to appear while the save is still waiting. The outcome is kept in a
            // variable and checked after release(), so that a failure does not leave the save
            // blocked when the harness shuts down.
            const bool stored = EngineHarness::wait_until(
                [&] {
                    auto rows = h.reader().results_pending_upload("A");
                    return rows && rows->size() == 1;
                },
                30s);
            keyring->release();
            EXPECT_TRUE(stored) << "the wait for the keyring held up the result";
            EXPECT_TRUE(EngineHarness::wait_until([&] { return stored_refresh_token(h, "A") == "refresh-1"; }, 30s));
            h.stop();
        } else {
            // stop() gets its own thread so that the test thread is free to call release(). The
            // join makes sure the engine has stopped before the store is read below.
            std::thread stopper([&] { h.stop(); });
            keyring->release();
            stopper.join();
        }
        EXPECT_EQ(stored_refresh_token(h, "A"), "refresh-1");
        EXPECT_EQ(h.events_with("token_store_failed"), 1u);
    }
}

TEST(EngineResilience, AJobThatCannotBeReadIsSkippedWithOneWarningAndTheOthersGoOn) {
    const std::string good = wire_job(kJ1, exam_payload("ekg")).dump();
    const std::string payload = exam_payload("ekg").dump();
    const std::string id = kJ2.to_string();
    // The text is changed after dump(), so the document is valid JSON apart from one byte. Six
    // bytes replace six, and 0xFC occurs nowhere in well-formed UTF-8. If "Muster" vanished from
    // the payload, find() would give npos and replace() would throw.
    std::string bad_utf8 = wire_job(kJ2, exam_payload("ekg")).dump();
    bad_utf8.replace(bad_utf8.find("Muster"), 6, "M\xFCster");  // Latin-1, no UTF-8
    struct Case {
        const char* what;
        std::string job;
        // Text the warning must contain so that the job can be found: the job id, or the raw
        // "auftrag-7" where the id does not parse as a UUID.
        std::string named;
    } cases[] = {
        {"ill-formed UTF-8", bad_utf8, id},
        {"an unknown status", R"({"job_id":")" + id + R"(","status":"in_arbeit","payload":)" + payload + "}", id},
        {"no payload", R"({"job_id":")" + id + R"(","status":"received"})", id},
        {"an id that is no UUID", R"({"job_id":"auftrag-7","payload":)" + payload + "}", "auftrag-7"},
        {"a payload nested 200,000 levels deep",
         R"({"job_id":")" + id + R"(","status":"received","payload":)" + std::string(200'000, '[') +
             std::string(200'000, ']') + "}",
         id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness h;
        h.add_device("ekg", "EKG", {"C1"});
        h.add_binding("A", "C1");
        h.cloud.set_open_jobs(Json::array());
        // The list is given as raw text because it has to carry broken bytes and broken jobs as
        // they are. The bad job stands before the good one, so a reader that gave up at the first
        // error would never reach kJ1.
        h.cloud.set("GET", FakeCloud::resource("jobs"),
                    FakeResponse::make(200, R"({"data":{"jobs":[)" + c.job + "," + good + "]}}", "application/json"));
        ASSERT_TRUE(h.start().has_value());

        EXPECT_TRUE(h.wait_request("ekg", 10s).has_value());
        EXPECT_TRUE(EngineHarness::wait_until([&] { return job_status(h, kJ1) == JobStatus::awaiting_result; }, 10s));
        ASSERT_TRUE(EngineHarness::wait_until([&] { return h.events_with("job_unreadable") == 1; }, 10s));
        for (int i = 0; i < 2; ++i) {  // later lists carry it again: no further entry
            // Counted before poll_now(), so that waiting for one request more cannot be satisfied
            // by an earlier poll.
            const std::size_t polls = h.cloud.count("GET", FakeCloud::resource("jobs"));
            h.engine->poll_now();
            ASSERT_TRUE(h.cloud.wait_for("GET", FakeCloud::resource("jobs"), polls + 1, 10s));
        }
        h.stop();
        EXPECT_EQ(h.events_with("job_unreadable"), 1u);
        bool named = false;
        for (const auto& e : h.events->recent(500))
            if (e.code == "job_unreadable") {
                named = e.message.find(c.named) != std::string::npos;
                // The reason in German: none of the reader's English ("missing field `payload`") on the page.
                for (const char* english : {"`", "field", "expected", "invalid", "variant", "nesting"})
                    EXPECT_EQ(e.message.find(english), std::string::npos) << e.message;
            }
        EXPECT_TRUE(named);
        // The skipped job leaves no row behind, so it is not mistaken for one that was accepted.
        EXPECT_FALSE(job_status(h, kJ2));
        EXPECT_EQ(job_status(h, kJ1), JobStatus::awaiting_result);
    }
}

TEST(EngineResilience, ARequestWrittenBeforeAKillThatLostItsStateCountsAsDelivered) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding("A", "C1");
    h.cloud.set_open_jobs(Json::array({wire_job(kJ1, exam_payload("ekg"))}));
    ASSERT_TRUE(h.start().has_value());
    auto request = h.wait_request("ekg", 10s);
    ASSERT_TRUE(request);
    ASSERT_TRUE(EngineHarness::wait_until([&] { return job_status(h, kJ1) == JobStatus::awaiting_result; }, 10s));
    h.stop();
    // As if the kill had come between the file and the commit of its state.
    ASSERT_TRUE(h.reader().set_job_status(kJ1, JobStatus::received, std::nullopt, engine::now_secs()).has_value());
    // Reports of the first run are counted here, so the restarted engine must add two of its own
    // to satisfy the wait below.
    const std::size_t reports = h.cloud.count("POST", status_path(kJ1));

    ASSERT_TRUE(h.start().has_value());
    EXPECT_TRUE(EngineHarness::wait_until([&] { return job_status(h, kJ1) == JobStatus::awaiting_result; }, 10s));
    EXPECT_TRUE(h.cloud.wait_for("POST", status_path(kJ1), reports + 2, 10s));  // sent_to_device, awaiting_result
    h.stop();
    // With no waiting time the request must already be there, and it must equal the first one. The
    // count of files below then rules out a second request beside it.
    EXPECT_EQ(h.wait_request("ekg", 0ms), request);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(h.export_dir("ekg"))) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST(EngineResilience, AttachmentsRefusedForNowAreSentAgainByTheSweepsABoundedNumberOfTimes) {
    const std::string results = FakeCloud::resource("results");
    // The upload as such succeeds, but the answer names scan.pdf as skipped and retryable, which
    // is what leaves the attachment to the sweeps.
    const FakeResponse refused = FakeResponse::data(
        Json{{"skipped", Json::array({{{"file", "scan.pdf"}, {"reason", "später"}, {"retryable", true}}})}});
    struct Case {
        const char* what;
        int refusals;  // of the retries by sweeps, before the cloud takes the file
        bool given_up;
    } cases[] = {{"taken on the second retry", 1, false}, {"given up after the last retry", 99, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness h;
        h.add_device("ekg", "EKG", {"C1"});
        h.add_binding("A", "C1");
        h.tweak = [](EngineConfig& config) { config.upload_sweep_interval = Seconds(1); };
        h.cloud.set(
            "GET", FakeCloud::resource("customers/lookup"),
            FakeResponse::data(Json{
                {"customer", {{"id", "cust-1"}, {"customer_number", "4711"}, {"record_url", "https://x/cust-1"}}}}));
        h.cloud.push("POST", results, refused);  // the first upload
        for (int i = 0; i < c.refusals; ++i) h.cloud.push("POST", results, refused);
        h.cloud.set_open_jobs(Json::array());
        ASSERT_TRUE(h.start().has_value());
        // Written before the result that names it, so the attachment is already there when the
        // result is picked up.
        vc_test::write_file(h.import_dir("ekg") / "scan.pdf", "%PDF-1.4 scan");
        h.write_import("ekg", "result.gdt", EngineHarness::result_6310("4711", {"scan.pdf"}));

        // The first upload plus the retries. With one refusal that is 1 + 2 = 3: first upload
        // refused, first retry refused, second retry taken. In the other case the queued refusals
        // outlast the limit, giving 1 + kAttachmentRetries.
        const std::size_t uploads = 1 + (c.given_up ? kAttachmentRetries : 2);
        // Both conditions are needed: the list of retryable results is also empty before the
        // result has been uploaded at all.
        auto finished = [&] {
            auto rows = h.reader().results_with_retryable_attachments("A");
            return rows && rows->empty() && h.cloud.count("POST", results) >= uploads;
        };
        ASSERT_TRUE(EngineHarness::wait_until(finished, 60s)) << h.cloud.count("POST", results);
        h.stop();
        EXPECT_EQ(h.cloud.count("POST", results), uploads);
        // Retries must carry the file again, not just the result data.
        for (const auto& r : h.cloud.requests("POST", results)) EXPECT_NE(r.part("file_0"), nullptr);
        EXPECT_EQ(h.events_with("result_attachments_given_up"), c.given_up ? 1u : 0u);
        std::size_t spooled = 0;
        for (const auto& e : fs::recursive_directory_iterator(h.spool_dir()))
            spooled += e.path().filename() == "scan.pdf" ? 1 : 0;
        // A given-up attachment is removed from the spool, while one the cloud has taken is still
        // there at this point.
        EXPECT_EQ(spooled, c.given_up ? 0u : 1u);
    }
}

}  // namespace

}  // namespace engine_resilience_test_file
