/*
 * Checks the commands that list, detail, open, discard and resend stored results, and the one that
 * returns recent events. A test writes rows into the queue file, calls a command with JSON
 * arguments and compares the answer or the error text, then looks at the queue, the spool folder,
 * the event log or the fake cloud for side effects. Queue handles live in inner blocks, so they
 * are closed before the commands run. Column contents that the fixture's insert helpers cannot
 * produce are set by raw SQL.
 */
#include "desktop/commands/results.hpp"

#include <gtest/gtest.h>

#include "../data_app.hpp"
#include "support/fake_cloud.hpp"

namespace results_test_file {

namespace {

namespace fs = std::filesystem;
using desktop_test::uuid;
using proxy_core::MatchState;
using proxy_core::json::dump;
using vc_test::FakeCloud;
using vc_test::write_file;

// Valid UUIDs made mostly of letters, so an upper-case spelling really differs from the stored
// lower-case one.
constexpr const char* kR1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kR2 = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr const char* kR3 = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

// Adds helpers for result rows, devices and id arguments to the data fixture. Each row gets the
// patient reference 4711, which comes back as patient_ref in the lists.
class Results : public desktop_test::DataApp {
protected:
    // Values, attachments and patient are passed as raw column text and not checked here, which
    // lets tests store broken JSON on purpose.
    void insert(proxy_core::Queue& q, const char* id, const std::string& tenant, const std::string& device,
                const std::string& values, const std::string& attachments, std::optional<std::string> patient,
                std::int64_t created_at) {
        // A failing ASSERT leaves only this helper, not the calling test, which goes on without
        // the row.
        ASSERT_TRUE(q.insert_result(uuid(id), tenant, std::nullopt, device, values, attachments, std::move(patient),
                                    std::nullopt, std::string("4711"), std::nullopt, created_at));
    }
    // A pending result of t1 with one attachment in its spool folder.
    void insert_with_attachment(const char* id, const std::string& tenant = "t1") {
        // The folder carries the result's id as its name, and the row stores the full path of the
        // file. Detail, open and discard find the folder by that id.
        const fs::path file = state->spool_dir / id / "befund.pdf";
        write_file(file, "%PDF");
        auto q = open_queue();
        insert(q, id, tenant, "d1", "[]", proxy_core::json::dump(proxy_core::json::Json::array({file.string()})),
               std::nullopt, 5);
    }
    void add_device(const std::string& id, const std::string& name) {
        // Appends without looking for an existing id, so a test can store two devices with the
        // same one.
        ASSERT_TRUE(state->settings_store->update([&](proxy_core::ConfigFile& doc) {
            proxy_core::DeviceConfig d;
            d.id = id;
            d.name = name;
            d.connector = "gdt";
            d.values = proxy_core::json::Json::object();
            doc.devices.push_back(d);
        }));
    }
    // The id is put into the JSON text without escaping, so it must contain no quotes or
    // backslashes.
    std::string id_arg(std::string_view id) const { return R"({"resultId":")" + std::string(id) + R"("})"; }
};

// ---- without a queue file -------------------------------------------------------------------------------------

TEST_F(Results, WithoutQueueFileNothingIsFound) {
    // A missing queue file means an empty list, not an error.
    EXPECT_EQ(dump(value_of("list_results", R"({"limit":10})")), "[]");
    for (const char* command :
         {"get_result_detail", "open_result_folder", "discard_result", "retry_result_attachments"}) {
        // Without a queue file the form of the id plays no part: a valid UUID and plain text get
        // the same answer.
        for (const char* id : {kR1, "kein-uuid"}) {
            SCOPED_TRACE(std::string(command) + " " + id);
            EXPECT_EQ(error_of(command, id_arg(id)), "Ergebnis nicht gefunden");
        }
    }
    // None of the commands above may create the queue file as a side effect.
    EXPECT_FALSE(fs::exists(state->queue_path));
    { auto q = open_queue(); }
    for (const char* command :
         {"get_result_detail", "open_result_folder", "discard_result", "retry_result_attachments"}) {
        SCOPED_TRACE(command);
        // Once the file exists, a malformed id and an unknown one are told apart.
        EXPECT_EQ(error_of(command, id_arg("kein-uuid")), "Ungültige Ergebnis-ID");
        EXPECT_EQ(error_of(command, id_arg(kR1)), "Ergebnis nicht gefunden");
    }
}

// ---- list_results ---------------------------------------------------------------------------------------------

TEST_F(Results, ListShowsViewsNewestFirstAndReadsColumnsLeniently) {
    add_device("d1", "EKG alt");
    add_device("d1", "EKG Praxis");  // the later of two devices with one id names it
    {
        auto q = open_queue();
        // The well-formed row: one value and two attachments are counted, and the label becomes
        // "Muster, Max". The empty birth date stays an empty text and does not turn into null.
        insert(q, kR1, "t1", "d1", R"([{"name":"HF","wert":"60","einheit":"bpm","referenzbereich":null}])",
               R"(["/spool/a/eins.pdf","/spool/a/zwei.png"])", R"({"name":"Muster","vorname":"Max","geburtsdatum":""})",
               10);
        // Each unreadable column falls back on its own. The attachments text is no JSON and counts
        // as 0, the stray x after the patient object makes label and birth date null, and the
        // unknown device is shown by its id.
        insert(q, kR2, "t2", "entfernt", "[]", "kaputt",
               R"({"name":"Muster","vorname":"Max","geburtsdatum":"1980-01-01"} x)", 20);
        // The values text is no JSON and counts as 0. The patient is an array here, read by
        // position as surname, first name and birth date, so an empty surname gives the label ",
        // Eva".
        insert(q, kR3, "t1", "d1", "kein JSON", "[]", R"(["","Eva","1990-01-01"])", 20);
        ASSERT_TRUE(q.assign_result_customer(uuid(kR3), "c-7", std::string("Muster, Eva"),
                                             std::string("https://cloud.example/kunden/7")));
        ASSERT_TRUE(q.set_result_upload_error(uuid(kR3), "Kunde gesperrt"));
        ASSERT_TRUE(q.record_skipped_attachments(uuid(kR3), {{"scan.tif", "Format", true}}));
        // Marking the row as uploaded keeps the earlier upload error and the skipped file; the
        // expected text below shows all three together.
        ASSERT_TRUE(q.mark_result_uploaded(uuid(kR3), 30));
    }
    // The queue's own method takes a list of entries, so broken text gets into this column only by
    // SQL. It has to be listed as no skipped files.
    raw_sql(std::string("UPDATE results SET skipped_files_json = 'nicht json' WHERE uuid = '") + kR2 + "'");

    const std::string r1 = R"({"result_id":")" + std::string(kR1) +
                           R"(","tenant_id":"t1","device_id":"d1","device_name":"EKG Praxis","created_at":10,)"
                           R"("uploaded_at":null,"match_state":"pending","value_count":1,"attachment_count":2,)"
                           R"("patient_label":"Muster, Max","patient_geburtsdatum":"","patient_ref":"4711",)"
                           R"("customer_label":null,"customer_url":null,"upload_error":null,"skipped_files":[],)"
                           R"("wait_reason":null})";
    const std::string r2 = R"({"result_id":")" + std::string(kR2) +
                           R"(","tenant_id":"t2","device_id":"entfernt","device_name":"entfernt","created_at":20,)"
                           R"("uploaded_at":null,"match_state":"pending","value_count":0,"attachment_count":0,)"
                           R"("patient_label":null,"patient_geburtsdatum":null,"patient_ref":"4711",)"
                           R"("customer_label":null,"customer_url":null,"upload_error":null,"skipped_files":[],)"
                           R"("wait_reason":null})";
    const std::string r3 =
        R"({"result_id":")" + std::string(kR3) +
        R"(","tenant_id":"t1","device_id":"d1","device_name":"EKG Praxis","created_at":20,)"
        R"("uploaded_at":30,"match_state":"assigned","value_count":0,"attachment_count":0,)"
        R"("patient_label":", Eva","patient_geburtsdatum":"1990-01-01","patient_ref":"4711",)"
        R"("customer_label":"Muster, Eva","customer_url":"https://cloud.example/kunden/7",)"
        R"("upload_error":"Kunde gesperrt",)"
        R"("skipped_files":[{"file":"scan.tif","reason":"Format","retryable":true}],"wait_reason":null})";
    struct Case {
        const char* limit;
        std::string expected;
    };
    // Limit 2 drops the oldest row, created at 10. The other two share the creation time 20, and
    // the one inserted later comes first.
    const Case cases[] = {
        {"0", "[]"},
        {"2", "[" + r3 + "," + r2 + "]"},
        {"10", "[" + r3 + "," + r2 + "," + r1 + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(dump(value_of("list_results", std::string(R"({"limit":)") + c.limit + "}")), c.expected);
    }

    // An unreadable settings file leaves the device ids as names and the list as it is.
    write_file(state->config_path, "kaputt");
    auto listed = value_of("list_results", R"({"limit":10})");
    // Has to stop the test on a wrong size, because the next line reads the first entry.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["device_name"], "d1");
}

// ---- get_result_detail and open_result_folder -----------------------------------------------------------------

TEST_F(Results, DetailNamesValuesAndAttachments) {
    {
        auto q = open_queue();
        // The second value has no unit and no reference range, and both come back as null. The
        // path ending in a slash has no file name and is dropped, so three stored paths give two
        // names.
        insert(q, kR1, "t1", "d1",
               R"([{"name":"HF","wert":"60","einheit":"bpm","referenzbereich":"50-90"},{"name":"RR","wert":"120/80"}])",
               R"(["/spool/a/eins.pdf","/spool/a/","zwei.png"])", std::nullopt, 10);
        // A value without "wert" is not listed, and an attachments column holding an object
        // instead of a list gives no attachments. Neither makes the command fail.
        insert(q, kR2, "t1", "d1", R"([{"name":"HF"}])", R"({"nicht":"liste"})", std::nullopt, 10);
    }
    EXPECT_EQ(dump(value_of("get_result_detail", id_arg(kR1))),
              R"({"values":[{"name":"HF","wert":"60","einheit":"bpm","referenzbereich":"50-90"},)"
              R"({"name":"RR","wert":"120/80","einheit":null,"referenzbereich":null}],)"
              R"("attachments":["eins.pdf","zwei.png"],"folder_available":false})");
    EXPECT_EQ(dump(value_of("get_result_detail", id_arg(kR2))),
              R"({"values":[],"attachments":[],"folder_available":false})");
    fs::create_directories(state->spool_dir / kR1);
    // Asked in upper case, while the folder created above has the lower-case name: the id is
    // parsed and written out again before the folder is looked up.
    EXPECT_EQ(value_of("get_result_detail", id_arg("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"))["folder_available"], true);
}

TEST_F(Results, OpenResultFolderOpensTheFolderOfTheCanonicalId) {
    {
        auto q = open_queue();
        insert(q, kR1, "t1", "d1", "[]", "[]", std::nullopt, 10);
    }
    // The row exists but its folder does not, which gets its own message and not "Ergebnis nicht
    // gefunden".
    EXPECT_EQ(error_of("open_result_folder", id_arg(kR1)),
              "Das Verzeichnis dieses Ergebnisses ist nicht mehr vorhanden");
    const fs::path folder = state->spool_dir / kR1;
    fs::create_directories(folder);
    // Whatever form the page sends, the folder is the one named by the lower-case hyphenated id.
    for (const char* form : {"{AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA}", "urn:uuid:aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",
                             "aaaaaaaaaaaa4aaa8aaaaaaaaaaaaaaa", kR1}) {
        SCOPED_TRACE(form);
        // A folder under the raw text must never be the one opened.
        fs::create_directories(state->spool_dir / form);
        ASSERT_TRUE(call("open_result_folder", id_arg(form)));
        // Looks at the last recorded opening only, since the list grows with each round of the
        // loop.
        EXPECT_EQ(app->fake_opener.opened().back(), folder);
    }
    // The opener's own text has to reach the caller unchanged.
    app->fake_opener.fail_with("Ordner lässt sich nicht öffnen");
    EXPECT_EQ(error_of("open_result_folder", id_arg(kR1)), "Ordner lässt sich nicht öffnen");
}

// ---- discard_result -------------------------------------------------------------------------------------------

TEST_F(Results, DiscardDeletesOnlyAnUnuploadedResultWithItsFolder) {
    insert_with_attachment(kR1);
    insert_with_attachment(kR2);
    {
        auto q = open_queue();
        // Both results were stored in the same way, so the upload mark is what makes the discard
        // refuse this one.
        ASSERT_TRUE(q.mark_result_uploaded(uuid(kR2), 9));
    }
    // A refused discard must change nothing: the row, the attachment file and the empty event log
    // are checked next.
    EXPECT_EQ(error_of("discard_result", id_arg(kR2)), "Ergebnis ist bereits hochgeladen");
    // There are two layers here: value() unwraps the query itself, and has_value() tells whether
    // the row was found.
    EXPECT_TRUE(open_queue().get_result(uuid(kR2)).value().has_value());
    EXPECT_TRUE(fs::exists(state->spool_dir / kR2 / "befund.pdf"));
    EXPECT_TRUE(events("result_discarded_manually").empty());

    ASSERT_TRUE(call("discard_result", id_arg(kR1)));
    EXPECT_FALSE(open_queue().get_result(uuid(kR1)).value().has_value());
    EXPECT_FALSE(fs::exists(state->spool_dir / kR1));
    auto discarded = events("result_discarded_manually");
    ASSERT_EQ(discarded.size(), 1u);
    EXPECT_EQ(discarded[0].message, "Ergebnis verworfen (Gerät d1)");
    EXPECT_EQ(discarded[0].tenant_id, std::optional<std::string>("t1"));
    // Discarding twice is an error, because the first call removed the row.
    EXPECT_EQ(error_of("discard_result", id_arg(kR1)), "Ergebnis nicht gefunden");

    // A result of no account is discarded with an event of no account.
    insert_with_attachment(kR3);
    // The insert helper takes the account as a plain string, so a row without an account has to be
    // made by SQL.
    raw_sql(std::string("UPDATE results SET tenant_id = NULL WHERE uuid = '") + kR3 + "'");
    ASSERT_TRUE(call("discard_result", id_arg(kR3)));
    // Both discards have left an event by now, the older one first, so index 1 is the result
    // without an account.
    ASSERT_EQ(events("result_discarded_manually").size(), 2u);
    EXPECT_EQ(events("result_discarded_manually")[1].tenant_id, std::nullopt);
}

// ---- retry_result_attachments ---------------------------------------------------------------------------------

TEST_F(Results, RetryHandsTheResultToTheRunningUploadWorker) {
    // The three results meet different refusals: the second has no account at first and later
    // nothing to resend, and the third belongs to an account without a worker. The first is
    // refused only as long as no engine runs.
    insert_with_attachment(kR1);
    insert_with_attachment(kR2);
    insert_with_attachment(kR3, "t9");
    // Uploaded just now: within the retention, which removes uploaded results with their attachments.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    {
        auto q = open_queue();
        ASSERT_TRUE(q.assign_result_customer(uuid(kR1), "c-1", std::nullopt, std::string("https://x/c-1")));
        // The last field says whether the file may be sent again; list_results shows it as
        // "retryable". With false, as for the second result, there is nothing to retry.
        ASSERT_TRUE(q.record_skipped_attachments(uuid(kR1), {{"befund.pdf", "Virenprüfung", true}}));
        ASSERT_TRUE(q.mark_result_uploaded(uuid(kR1), now));
        ASSERT_TRUE(q.record_skipped_attachments(uuid(kR2), {{"befund.pdf", "zu groß", false}}));
        ASSERT_TRUE(q.record_skipped_attachments(uuid(kR3), {{"befund.pdf", "Virenprüfung", true}}));
        ASSERT_TRUE(q.mark_result_uploaded(uuid(kR3), now));  // out of the start-up's re-binding of pending results
    }
    raw_sql(std::string("UPDATE results SET tenant_id = NULL WHERE uuid = '") + kR2 + "'");
    // This result has neither an account nor a retryable file, and the missing account is reported
    // first. With the account restored, the missing file is reported although t1 is not connected
    // either, so the connection is checked last.
    EXPECT_EQ(error_of("retry_result_attachments", id_arg(kR2)), "Ergebnis gehört zu keinem Account");
    raw_sql(std::string("UPDATE results SET tenant_id = 't1' WHERE uuid = '") + kR2 + "'");
    EXPECT_EQ(error_of("retry_result_attachments", id_arg(kR2)),
              "Für dieses Ergebnis steht kein Anhang zum erneuten Senden an");
    EXPECT_EQ(error_of("retry_result_attachments", id_arg(kR1)),
              "Der Account dieses Ergebnisses ist gerade nicht verbunden");
    // None of the three refusals may leave an event.
    EXPECT_TRUE(events("result_attachments_retried").empty());

    // The binding has to be stored before the engine starts, since the run gets its workers from
    // the accounts bound at that time.
    add_binding("t1");
    start_engine();
    // No worker for the result's account in this run.
    EXPECT_EQ(error_of("retry_result_attachments", id_arg(kR3)),
              "Der Account dieses Ergebnisses ist gerade nicht verbunden");

    // The uploaded result is in no sweep of the worker: only the hand-over makes it send the attachment again.
    ASSERT_EQ(dump(value_of("retry_result_attachments", id_arg(kR1))), "null");
    // The event is there as soon as the command has answered; the upload itself may still be under
    // way.
    auto retried = events("result_attachments_retried");
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0].message, "Nicht übernommene Anhänge eines Ergebnisses erneut geschickt");
    EXPECT_EQ(retried[0].tenant_id, std::optional<std::string>("t1"));
    // The worker sends on its own time, so the request is waited for and not expected at once.
    ASSERT_TRUE(cloud.wait_for("POST", FakeCloud::resource("results"), 1, std::chrono::seconds(15)));
}

// ---- recent_events --------------------------------------------------------------------------------------------

TEST_F(Results, RecentEventsAreTheNewestOldestFirst) {
    // An empty log is answered with an empty list.
    EXPECT_EQ(dump(value_of("recent_events", R"({"limit":5})")), "[]");
    state->events->push_entry(std::nullopt, proxy_core::EventLevel::info, "eins", "Erstes");
    state->events->push_for_tenant("t1", proxy_core::EventLevel::warn, "zwei", "Zweites");
    state->events->push_entry(std::nullopt, proxy_core::EventLevel::error, "drei", "Drittes");
    // The limit is given as text and put into the JSON as it stands.
    auto codes = [&](const char* limit) {
        std::vector<std::string> out;
        for (const auto& e : value_of("recent_events", std::string(R"({"limit":)") + limit + "}"))
            out.push_back(e["code"]);
        return out;
    };
    EXPECT_EQ(codes("0"), std::vector<std::string>{});
    // The limit counts from the newest end, but the answer runs from old to new: of three events,
    // 2 keeps the second and the third, in that order.
    EXPECT_EQ(codes("2"), (std::vector<std::string>{"zwei", "drei"}));
    EXPECT_EQ(codes("10"), (std::vector<std::string>{"eins", "zwei", "drei"}));
    // The first of the two newest events is the middle one, the only one pushed for an account.
    auto second = value_of("recent_events", R"({"limit":2})")[0];
    EXPECT_EQ(second["tenant_id"], "t1");
    EXPECT_EQ(second["level"], "warn");
    EXPECT_EQ(second["message"], "Zweites");

    // With the three from above, 603 events have been pushed. Even the largest 32-bit limit brings
    // back no more than 500.
    for (int i = 0; i < 600; ++i) state->events->push_entry(std::nullopt, proxy_core::EventLevel::info, "viele", "x");
    EXPECT_EQ(value_of("recent_events", R"({"limit":4294967295})").size(), 500u);
}

}  // namespace

}  // namespace results_test_file
