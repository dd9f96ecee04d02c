/*
 * Checks what an Uploader sends for a stored result and what it makes of the answer: the parts of
 * the request, repeats after server failures, one token refresh after a 401, and the errors left
 * to the caller. The Upload fixture supplies a fake cloud, a directory, a token manager with a
 * live set and an uploader whose sleep merely records the delay, so backoff is tested without
 * waiting. A test changes the row or the answers of the route, calls upload and reads the requests
 * the cloud recorded. Towards the end the uploader is paired with a queue file, and the reading of
 * Retry-After is tested by itself.
 */
#include "proxy_core/cloud/upload.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace proxy_core {
// It has to stand in the namespace of UploadError, where GoogleTest finds it by argument-dependent
// lookup. A failed comparison then prints the German text instead of raw bytes.
void PrintTo(const UploadError& e, std::ostream* os) { *os << e.display(); }
}  // namespace proxy_core

namespace upload_test_file {

using namespace proxy_core;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using vc_test::FakeCloud;
using vc_test::FakeResponse;

namespace {

const std::string kResults = FakeCloud::resource("results");
// The second entry has no unit and no reference range. The meta part must carry both as null,
// which the first test checks.
const std::string kValues =
    R"([{"name":"HbA1c","wert":"6,1","einheit":"%","referenzbereich":null},{"name":"Gluc","wert":""}])";

// The order of the members matters: tokens is built from cloud and client, and uploader copies in
// tokens and client. A test that wants other tokens or another client assigns them to uploader,
// not to the fixture's members.
struct Upload : ::testing::Test {
    FakeCloud cloud;
    vc_test::TempDir dir;
    http::Client client = *http::Client::create();
    std::shared_ptr<TokenManager> tokens = make_tokens(fresh_tokens());
    std::vector<std::chrono::milliseconds> slept;
    Uploader uploader = make_uploader();

    // With 3600 s left and a skew of 60 s this set is not due, so a refresh happens only when the
    // cloud answers 401.
    static TokenSet fresh_tokens() {
        return TokenSet{"tok-1", "refresh-0", static_cast<std::int64_t>(now_secs()) + 3600, "device-client-1"};
    }

    // Each manager gets a store of its own, so it cannot pick up a set that an earlier one
    // refreshed.
    std::shared_ptr<TokenManager> make_tokens(TokenSet set) {
        auto store = std::make_shared<KeyringTokenStore>(std::make_shared<platform::MemorySecretStore>());
        return TokenManager::create(cloud.base_url(), client, store, "tenant-1", std::move(set), 60s);
    }

    std::size_t refreshes() const { return cloud.count("POST", std::string(FakeCloud::kToken)); }

    // The base address ends with a slash here, and the requests must still arrive under kResults:
    // the slash must not be doubled on the way. The lambda holds this, so the uploader must not be
    // used after the fixture.
    Uploader make_uploader() {
        return Uploader{
            .base_url = cloud.base_url() + "/",
            .initial_backoff = 5s,
            .max_backoff = 300s,
            .max_attempts = 3,
            .tokens = tokens,
            .client = client,
            .device_kinds = std::make_shared<const std::map<std::string, std::string>>(
                std::map<std::string, std::string>{{"dev-1", "gdt"}}),
            .sleep = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
                // The delay is noted and the coroutine ends at once; even waits of minutes cost
                // the test no time.
                slept.push_back(d);
                co_return;
            },
        };
    }

    // A row with every optional field filled. Tests take away or spoil the field they are about.
    ResultRow row(std::vector<std::string> attachments = {}) {
        ResultRow r;
        r.uuid = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
        r.job_uuid = Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
        r.device_id = "dev-1";
        r.values_json = kValues;
        r.attachments_json = Json(attachments).dump();
        r.patient_match_json = R"({"name":"Muster","vorname":"Erika","geburtsdatum":"01021980"})";
        r.notes_json = R"(["Nüchtern"])";
        r.customer_ref = "cust-9";
        return r;
    }

    UploadResult upload(const ResultRow& r) { return vc_test::block_on(uploader.upload_result_http_only(r)); }
};

// Of the three listed files b.pdf is not written. It must not fail the upload: it leaves a gap in
// the numbering, file_0 and then file_2, and a note in the meta part.
TEST_F(Upload, SendsMetaAndThePresentAttachmentsUnderTheirListIndex) {
    // The length is given because the content contains a zero byte, at which a plain literal would
    // end: four characters, the zero, then CR and LF make 7.
    vc_test::write_file(dir / "a.pdf", std::string("%PDF\0\r\n", 7));
    vc_test::write_file(dir / "c \"q\".png", "PNG");
    auto r = upload(row({(dir / "a.pdf").string(), (dir / "b.pdf").string(), (dir / "c \"q\".png").string()}));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->empty());

    auto got = cloud.requests("POST", kResults);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bearer(), "tok-1");
    ASSERT_EQ(got[0].parts.size(), 3u);
    const auto& meta = got[0].parts[0];
    EXPECT_EQ(meta.name, "meta");
    EXPECT_EQ(meta.content_type, "application/json");
    // Compared as text, so the order of the keys counts too. The note about the missing file
    // follows the row's own note and gives the file name without its directory.
    EXPECT_EQ(meta.data,
              R"({"result_id":"0f8fad5b-d9cb-469f-a165-70867728950e","job_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
              R"("device_id":"dev-1","customer_uuid":"cust-9","source":"gdt",)"
              R"("values":[{"name":"HbA1c","wert":"6,1","einheit":"%","referenzbereich":null},)"
              R"({"name":"Gluc","wert":"","einheit":null,"referenzbereich":null}],)"
              R"("patient_match":{"name":"Muster","vorname":"Erika","geburtsdatum":"01021980"},)"
              R"("notes":["Nüchtern","anhang fehlt: b.pdf"]})");
    EXPECT_EQ(got[0].parts[1].name, "file_0");
    EXPECT_EQ(got[0].parts[1].filename, "a.pdf");
    EXPECT_EQ(got[0].parts[1].data, std::string("%PDF\0\r\n", 7));
    EXPECT_EQ(got[0].parts[2].name, "file_2");
    // The file name stands between quotes in the header of the part, so quotes inside it are sent
    // as %22.
    EXPECT_EQ(got[0].parts[2].filename, "c %22q%22.png");
    EXPECT_EQ(got[0].parts[2].data, "PNG");
}

TEST_F(Upload, AnAttachmentIsSentFromItsFileAndOnlyAFileIs) {
    // Larger than any buffer on the way, so that it is read piece by piece while it is sent.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The first term repeats every 256 bytes, and the second adds 1 for each further block of
    // 4096, so neighbouring blocks differ: byte 0 is 0, byte 4096 is 1. Blocks swapped or sent
    // twice would show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4096);
    vc_test::write_file(dir / "gross.pdf", big);
    auto sent = upload(row({(dir / "gross.pdf").string()}));
    ASSERT_TRUE(sent) << sent.error().display();
    auto got = cloud.requests("POST", kResults);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].parts.size(), 2u);
    EXPECT_EQ(got[0].parts[1].filename, "gross.pdf");
    EXPECT_EQ(got[0].parts[1].data.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB.
    EXPECT_TRUE(got[0].parts[1].data == big);

    // A pipe has no content to send and is not waited for: the same German error as an unreadable file.
    const auto fifo = dir / "rohr";
    // Opening a pipe for reading normally blocks until somebody writes, and nobody does here. The
    // uploader must turn it down without such a wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto refused = upload(row({fifo.string()}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), UploadError::server(0, "Anhang konnte nicht gelesen werden: \"" + fifo.string() + "\""));
    // Still the one request from the first half: the row with the pipe failed before anything was
    // sent.
    EXPECT_EQ(cloud.count("POST", kResults), 1u);
}

// None of this may block a result: an unknown device gives no source, a patient without all the
// fields gives no patient_match rather than half of one, notes that are no list become an empty
// list, and an unreadable attachment list means no files.
TEST_F(Upload, AbsentOrUnreadableExtrasBecomeNullOrEmpty) {
    auto r = row();
    r.job_uuid.reset();
    r.customer_ref.reset();
    r.device_id = "unknown";
    r.patient_match_json = R"({"name":"x"})";
    r.notes_json = R"({"not":"a list"})";
    r.attachments_json = "not json";
    ASSERT_TRUE(upload(r));
    auto got = cloud.requests("POST", kResults);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].parts.size(), 1u);
    auto meta = Json::parse(got[0].parts[0].data);
    EXPECT_TRUE(meta["job_id"].is_null());
    EXPECT_TRUE(meta["customer_uuid"].is_null());
    EXPECT_TRUE(meta["source"].is_null());
    EXPECT_TRUE(meta["patient_match"].is_null());
    EXPECT_EQ(meta["notes"], Json::array());
    // Absent values are sent as null, not left out, so the object keeps its eight keys.
    EXPECT_EQ(meta.size(), 8u);
}

TEST_F(Upload, RepeatsServerFailuresWithGrowingBackoffAndStopsAtTheLimit) {
    struct Case {
        std::string name;
        std::uint32_t max_attempts;
        std::chrono::milliseconds max_backoff;
        std::vector<int> statuses;
        std::optional<UploadError> want;  // none: success
        std::size_t requests;
        std::vector<std::chrono::milliseconds> sleeps;
    };
    // The delay doubles from 5 s up to the cap: with a cap of 7 s it goes 5, then 7 instead of 10,
    // then 7 again. No delay follows the last attempt, so three failures mean two sleeps. A limit
    // of 0 still makes one attempt. In the rows with limits 1 and 0, the unused 200 would turn a
    // wrongly repeated request into a success.
    const Case cases[] = {
        {"three 503", 3, 300s, {503, 503, 503}, UploadError::server(503, "Max. Versuche (3) erschöpft"), 3, {5s, 10s}},
        {"503 then ok", 3, 300s, {503, 200}, std::nullopt, 2, {5s}},
        {"capped", 5, 7s, {500, 502, 503, 504, 200}, std::nullopt, 5, {5s, 7s, 7s, 7s}},
        {"limit 1", 1, 300s, {503, 200}, UploadError::server(503, "Max. Versuche (1) erschöpft"), 1, {}},
        {"limit 0", 0, 300s, {503, 200}, UploadError::server(503, "Max. Versuche (0) erschöpft"), 1, {}},
        {"400 no repeat", 3, 300s, {400}, UploadError::server(400, "kaputt"), 1, {}},
        {"409 no repeat", 3, 300s, {409}, UploadError::server(409, "kaputt"), 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases leave answers unused, such as the 200 after "limit 1". Without the reset the
        // next case would receive them.
        cloud.reset_route("POST", kResults);
        cloud.clear_requests();
        slept.clear();
        for (int s : c.statuses)
            cloud.push("POST", kResults,
                       s == 200 ? FakeResponse::data({{"skipped", Json::array()}}) : FakeResponse::text(s, "kaputt"));
        // The same uploader serves all cases; the initial backoff stays at 5 s throughout.
        uploader.max_attempts = c.max_attempts;
        uploader.max_backoff = c.max_backoff;
        auto r = upload(row());
        if (c.want) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.want);
        } else {
            EXPECT_TRUE(r) << r.error().display();
        }
        EXPECT_EQ(cloud.count("POST", kResults), c.requests);
        EXPECT_EQ(slept, c.sleeps);
    }
    EXPECT_EQ(UploadError::server(400, "kaputt").display(), "Server-Fehler (Status 400): kaputt");
}

TEST_F(Upload, UnauthorizedRefreshesOnceAndRepeatsAtOnce) {
    // A pushed answer is used up by one request, so the repeat meets the route's normal success.
    cloud.push("POST", kResults, FakeResponse::oauth_error(401, "invalid_token"));
    auto ok = upload(row());
    ASSERT_TRUE(ok) << ok.error().display();
    auto got = cloud.requests("POST", kResults);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bearer(), "tok-1");
    EXPECT_EQ(got[1].bearer(), "access-1");
    EXPECT_TRUE(slept.empty());
    EXPECT_EQ(refreshes(), 1u);

    // A set answer stays, so now the repeat gets a 401 as well. The uploader must then stop
    // instead of refreshing again.
    cloud.set("POST", kResults, FakeResponse::empty(401));
    auto twice = upload(row());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), UploadError::unauthorized());
    EXPECT_EQ(twice.error().display(), "Nicht autorisiert (Auth)");
    // One refresh for each of the two uploads: the first brought access-1, the second access-2.
    EXPECT_EQ(refreshes(), 2u);
    got = cloud.requests("POST", kResults);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].bearer(), "access-1");
    EXPECT_EQ(got[3].bearer(), "access-2");
}

TEST_F(Upload, TokenFailuresEndTheUpload) {
    // A due set without device client id cannot be refreshed at all.
    uploader.tokens = make_tokens(TokenSet{"old", "r", 0, std::nullopt});
    auto terminal = upload(row());
    ASSERT_FALSE(terminal);
    EXPECT_EQ(terminal.error().display(), "Token-Fehler: Re-Onboarding erforderlich");
    EXPECT_EQ(cloud.count("POST", kResults), 0u);
    EXPECT_EQ(refreshes(), 0u);

    // This set is not due, so the first POST goes out with it; the 401 then forces a refresh,
    // which fails with 500. The old token has nearly an hour left but is not tried again, and the
    // upload ends after one POST.
    uploader.tokens = make_tokens(fresh_tokens());
    cloud.set("POST", kResults, FakeResponse::empty(401));
    cloud.set("POST", std::string(FakeCloud::kToken), FakeResponse::text(500, "<html>"));
    auto transient = upload(row());
    ASSERT_FALSE(transient);
    EXPECT_EQ(transient.error(),
              UploadError::token("Refresh fehlgeschlagen (HTTP 500) von " + token_url(cloud.base_url())));
    EXPECT_EQ(cloud.count("POST", kResults), 1u);
}

TEST_F(Upload, FailuresBeforeOrWithoutAnAnswerAreNotSuccess) {
    auto bad_values = row();
    // The entry has no "wert". That is an error, whereas a missing unit or range, as in kValues,
    // is filled with null.
    bad_values.values_json = R"([{"name":"x"}])";
    auto json_err = upload(bad_values);
    ASSERT_FALSE(json_err);
    EXPECT_EQ(json_err.error().kind, UploadError::Kind::Json);
    EXPECT_TRUE(json_err.error().display().starts_with("JSON-Fehler: ")) << json_err.error().display();

    // A directory exists but cannot be read as a file. Unlike a missing file, which leaves just a
    // note, this ends the upload, with status 0 since no server answered.
    std::filesystem::create_directory(dir / "ordner");
    auto unreadable = upload(row({(dir / "ordner").string()}));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(),
              UploadError::server(0, "Anhang konnte nicht gelesen werden: \"" + (dir / "ordner").string() + "\""));
    EXPECT_EQ(cloud.count("POST", kResults), 0u);

    // A cloud that is down: one attempt, an error for the caller to keep the result queued, no waiting.
    cloud.set("POST", kResults, FakeResponse::dropped());
    auto dropped = upload(row());
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, UploadError::Kind::Http);
    cloud.shut_down();
    auto down = upload(row());
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, UploadError::Kind::Http);
    EXPECT_TRUE(down.error().display().starts_with("HTTP-Fehler: ")) << down.error().display();
    // None of these failures went through the backoff, which is kept for answers with a server
    // error.
    EXPECT_TRUE(slept.empty());
}

// A cloud that takes its time to answer once the whole body is in (say, checking the attachments) is no slow
// transfer: the low-speed limit bounds the sending only, and the wait for the answer has its own bound. Running
// out of it is a transport failure, which the uploader does not repeat: the result stays pending for the next
// sweep.
TEST_F(Upload, TheWaitForTheAnswerHasItsOwnBound) {
    vc_test::write_file(dir / "a.pdf", std::string(256 * 1024, 'x'));
    const auto result = row({(dir / "a.pdf").string()});
    // Longer than libcurl's own low-speed limit of 1 s keeps an idle connection (it averages over 5 s).
    const auto answer_after = 9s;
    struct Case {
        std::string name;
        std::chrono::milliseconds answer_bound;
        std::optional<UploadError> want;  // none: success
    };
    const Case cases[] = {
        {"answered within the bound", 30s, std::nullopt},
        {"no answer within the bound", 1500ms,
         UploadError::http("Zeitüberschreitung: keine Antwort innerhalb von 1500 ms nach dem Senden")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::ClientOptions options;
        // The answer comes after 9 s of silence. If this limit of 1 s also covered the wait for
        // it, the first case would fail.
        options.low_speed_time = 1s;
        options.upload_answer_timeout = c.answer_bound;
        // Only the uploader gets the new client; the token manager keeps the fixture's. The token
        // is not due, so the limits set here affect the upload alone.
        uploader.client = *http::Client::create(options);
        cloud.clear_requests();
        cloud.push("POST", kResults, FakeResponse::data({{"skipped", Json::array()}}).after(answer_after));
        auto got = upload(result);
        // In both cases the cloud has received the complete body, so the timeout of the second
        // case falls in the wait for the answer and not in the sending.
        ASSERT_EQ(cloud.count("POST", kResults), 1u);
        EXPECT_EQ(cloud.requests("POST", kResults)[0].parts.at(1).data.size(), 256u * 1024u);
        if (!c.want) {
            EXPECT_TRUE(got) << got.error().display();
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), *c.want);
        EXPECT_TRUE(slept.empty());
    }
}

// Of the three entries the one with an empty file name is dropped. A missing reason becomes an
// empty text, and a missing retryable counts as true.
TEST_F(Upload, RefusedAttachmentsAreReadLeniently) {
    cloud.set("POST", kResults,
              FakeResponse::data({{"skipped", Json::array({{{"file", "a.pdf"}, {"reason", "zu groß"}},
                                                           {{"file", ""}, {"reason", "leer"}},
                                                           {{"file", "b.pdf"}, {"retryable", false}}})}}));
    auto r = upload(row());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<SkippedFile>{{"a.pdf", "zu groß", true}, {"b.pdf", "", false}}));

    struct Case {
        std::string body;
        std::vector<SkippedFile> want;
    };
    // The list counts only as an array under "data"; anything else gives no entries. In the last
    // row just the object with a text as its file remains, and its reason and retryable, being of
    // the wrong type, fall back to the empty text and true.
    const Case cases[] = {
        {"", {}},
        {"<html>", {}},
        {R"({"skipped":[{"file":"a"}]})", {}},
        {R"({"data":{"skipped":{"file":"a"}}})", {}},
        {R"({"data":{"skipped":[1,"a",null,{"file":7},{"file":"x","reason":3,"retryable":"no"}]}})", {{"x", "", true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_skipped(c.body), c.want) << c.body;

    // A 200 without a body is a success with nothing refused, so the result is not sent again.
    cloud.set("POST", kResults, FakeResponse::empty(200));
    auto empty = upload(row());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// A stored result whose upload fails while the cloud is down stays pending in the queue file and goes out once
// the cloud is back. Each attempt is recorded as the upload worker does (a success marks the result uploaded,
// a transport failure changes nothing) and the queue is read back from the file on a new connection each time.
TEST_F(Upload, AStoredResultOutlivesADownCloud) {
    const auto file = dir / "queue.sqlite";
    const auto id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    const auto attachment = dir / "spool" / "befund.pdf";
    vc_test::write_file(attachment, "PDF");
    {
        // The scope ends this connection before the file is opened again, so what follows sees
        // only what was written to it.
        auto queue = Queue::open(file);
        ASSERT_TRUE(queue) << queue.error().message();
        ASSERT_TRUE(queue->insert_result(id, "tenant-1", std::nullopt, "dev-1", kValues,
                                         Json::array({attachment.string()}).dump(), std::nullopt, std::nullopt, "4711",
                                         std::nullopt, 1767225600));
    }
    auto pending = [&] {
        auto queue = Queue::open(file);
        EXPECT_TRUE(queue) << queue.error().message();
        auto rows = queue->results_pending_upload("tenant-1");
        // A failed read returns an empty list, which the last check would take for a delivered
        // result. This expectation marks the test as failed in that case.
        EXPECT_TRUE(rows) << rows.error().message();
        return rows ? *rows : std::vector<ResultRow>{};
    };
    // A failed outcome returns before the queue is opened, so the row keeps its state. For a
    // success, now becomes the time of the upload.
    auto record = [&](const UploadResult& outcome, std::int64_t now) {
        if (!outcome) return;
        auto queue = Queue::open(file);
        ASSERT_TRUE(queue) << queue.error().message();
        ASSERT_TRUE(queue->mark_result_uploaded(id, now));
    };

    const auto before = pending();
    ASSERT_EQ(before.size(), 1u);
    cloud.shut_down();
    auto down = upload(before.front());
    record(down, 1767225700);
    const auto still = pending();
    ASSERT_EQ(still.size(), 1u) << "a failed upload must not count as delivered";
    // The whole row is compared, so a failed attempt may not change any field of it.
    EXPECT_EQ(still.front(), before.front());
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, UploadError::Kind::Http);
    // The next attempt reads the attachment from this file again, so a failed upload must leave it
    // in place.
    EXPECT_TRUE(std::filesystem::exists(attachment));

    cloud.restart();
    // The row sent here was read back from the file after the failure, not kept from before.
    auto ok = upload(still.front());
    ASSERT_TRUE(ok) << ok.error().display();
    record(ok, 1767225800);
    EXPECT_TRUE(pending().empty());
    auto queue = Queue::open(file);
    ASSERT_TRUE(queue);
    auto stored = queue->get_result(id);
    ASSERT_TRUE(stored && *stored);
    // The time of the successful attempt, not the 1767225700 passed along with the failed one.
    EXPECT_EQ((*stored)->uploaded_at, 1767225800);
    auto got = cloud.requests("POST", kResults);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].parts.size(), 2u);
    EXPECT_EQ(Json::parse(got[0].parts[0].data)["result_id"], id.to_string());
    EXPECT_EQ(got[0].parts[1].filename, "befund.pdf");
    EXPECT_EQ(got[0].parts[1].data, "PDF");
}

}  // namespace

}  // namespace upload_test_file

namespace upload_retry_after_test {

// The header must be a whole number without a sign; spaces and tabs around it are ignored. A
// number too large is not refused but cut to 4294967295, the largest value of 32 bits. The date
// form, a fraction and a negative number give no value, which differs from 0.
TEST(RetryAfter, OnlyDeltaSecondsCountClampedTo32Bits) {
    const struct {
        const char* header;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"120", 120},
        {" 7\t", 7},
        {"0", 0},
        {"99999999999999999999", 4294967295},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_core::retry_after_seconds(c.header), c.seconds) << c.header;
}

}  // namespace upload_retry_after_test
