// Results: insert, matching, upload bookkeeping, discarding and refused attachments.
#include <gtest/gtest.h>

#include "proxy_core/store/queue.hpp"
#include "queue_test_util.hpp"
#include "support/temp_dir.hpp"

namespace queue_results_test_file {

using namespace proxy_core;
using queue_test::id;
using queue_test::open_queue;
using queue_test::RawDb;

namespace {

using queue_test::kJ;
using queue_test::kR;
using queue_test::kS;

// Exercises the results table of the queue through its public calls, on a queue and file that come
// from the shared fixture. Tests put rows in with insert, change them through q and read them back
// through q, or through a raw second connection where the stored text itself matters. That raw
// connection also writes states the public calls are not used for here, such as a NULL tenant or a
// restored attachment list. Two themes run through the tests: which changes a row still accepts
// after upload or assignment, and which attachment paths are handed back for deletion.
class QueueResultsTest : public queue_test::ResultsFixture {};

// A second insert under the same id reports success but changes nothing, so a caller may repeat an
// insert without first asking whether the row exists.
TEST_F(QueueResultsTest, InsertStoresPendingRowAndIgnoresASecondInsert) {
    insert(kR, "t1");
    // Tenant, job, device, values and time all differ from the first insert, so the comparison of
    // the whole row below would show any one of them leaking in.
    auto again = q.insert_result(id(kR), "t2", std::nullopt, "dev2", "[]", "[]", std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, 999);
    ASSERT_TRUE(again);
    auto row = q.get_result(id(kR));
    ASSERT_TRUE(row && *row);
    ResultRow expected;
    expected.uuid = id(kR);
    expected.job_uuid = id(kJ);
    expected.device_id = "dev1";
    expected.values_json = R"([{"name":"HB","wert":"1"}])";
    expected.attachments_json = "[]";
    expected.patient_match_json = R"({"name":"Muster","vorname":"Max","geburtsdatum":"01011970"})";
    expected.notes_json = R"(["n"])";
    expected.tenant_id = "t1";
    expected.patient_ref = "4711";
    expected.created_at = 100;
    EXPECT_EQ(**row, expected);
    EXPECT_EQ(col("match_state"), "pending");

    EXPECT_TRUE(q.result_exists(id(kR)).value());
    EXPECT_FALSE(q.result_exists(id(kS)).value());
    // A missing row is a successful answer with an empty optional, not an error; value() would
    // throw if it were an error.
    EXPECT_EQ(q.get_result(id(kS)).value(), std::nullopt);
}

// While pending, a rebind succeeds even when repeated with the same tenant, because the answer
// tells whether the row could be bound, not whether it changed. Once uploaded_at is set, the same
// call answers false and the tenant stays t2.
TEST_F(QueueResultsTest, UploadedResultIsNoLongerReboundDiscardedOrAssigned) {
    insert(kR, "t1");
    EXPECT_TRUE(q.rebind_result(id(kR), "t2").value());
    EXPECT_TRUE(q.rebind_result(id(kR), "t2").value());
    ASSERT_TRUE(q.mark_result_uploaded(id(kR), 500));
    // Marking again is allowed and the later time wins: 500 becomes 600. Retention counts from
    // this time, so a repeated upload also restarts the row's age.
    ASSERT_TRUE(q.mark_result_uploaded(id(kR), 600));
    EXPECT_EQ(q.get_result(id(kR)).value()->uploaded_at, 600);
    EXPECT_TRUE(q.result_exists(id(kR)).value());

    EXPECT_FALSE(q.rebind_result(id(kR), "t3").value());
    EXPECT_EQ(col("tenant_id"), "t2");
    // The same empty answer as for a missing row, yet the row is still there, as result_exists
    // shows two lines on. A caller can't tell the two cases apart from this value alone.
    EXPECT_EQ(q.discard_result(id(kR)).value(), std::nullopt);
    EXPECT_FALSE(q.assign_result_customer(id(kR), "c1", std::nullopt, std::nullopt).value());
    EXPECT_TRUE(q.result_exists(id(kR)).value());
    // Bookkeeping still acts on uploaded rows.
    EXPECT_TRUE(q.set_result_upload_error(id(kR), "spät"));
    EXPECT_TRUE(q.results_pending_upload("t2")->empty());
}

// An assignment is taken from Open, or from Assigned while an upload error is set, and taking it
// clears that error. The error thus works as the key that reopens an assigned row: c1 is taken, c2
// is refused, and after HTTP 502 c2 is taken.
TEST_F(QueueResultsTest, AssignmentFollowsStateAndUploadError) {
    insert(kR, "t1");
    ASSERT_TRUE(q.set_result_match_state(id(kR), MatchState::Open));
    ASSERT_TRUE(q.set_result_upload_error(id(kR), "HTTP 500"));

    EXPECT_TRUE(q.assign_result_customer(id(kR), "c1", "Max Muster", "https://x/c1").value());
    auto row = q.get_result(id(kR)).value().value();
    EXPECT_EQ(row.match_state, MatchState::Assigned);
    EXPECT_EQ(row.customer_ref, "c1");
    EXPECT_EQ(row.customer_label, "Max Muster");
    EXPECT_EQ(row.customer_url, "https://x/c1");
    EXPECT_EQ(row.upload_error, std::nullopt);

    // Assigned and without upload error: a second assignment does not win.
    EXPECT_FALSE(q.assign_result_customer(id(kR), "c2", std::nullopt, std::nullopt).value());
    ASSERT_TRUE(q.set_result_upload_error(id(kR), "HTTP 502"));
    EXPECT_TRUE(q.assign_result_customer(id(kR), "c2", std::nullopt, std::nullopt).value());
    row = q.get_result(id(kR)).value().value();
    EXPECT_EQ(row.customer_ref, "c2");
    // The second assignment passed no label, and the old "Max Muster" must not survive beside the
    // new reference c2.
    EXPECT_EQ(row.customer_label, std::nullopt);

    // Going back to Open drops reference, label and URL together, so an open row never shows a
    // customer from an earlier assignment.
    ASSERT_TRUE(q.set_result_match_state(id(kR), MatchState::Open));
    row = q.get_result(id(kR)).value().value();
    EXPECT_EQ(row.match_state, MatchState::Open);
    EXPECT_EQ(row.customer_ref, std::nullopt);
    EXPECT_EQ(row.customer_label, std::nullopt);
    EXPECT_EQ(row.customer_url, std::nullopt);
}

// The lookups answer a missing row with false or an empty optional, but these updates fail with
// NotFound and name the id. The final count shows that none of them creates the row instead.
TEST_F(QueueResultsTest, BookkeepingOnMissingRowNamesTheId) {
    const std::string expected = std::string("Job nicht gefunden: ") + kS;
    std::vector<QueueResult<void>> calls;
    calls.push_back(q.mark_result_uploaded(id(kS), 1));
    calls.push_back(q.set_result_match_state(id(kS), MatchState::Open));
    calls.push_back(q.set_result_upload_error(id(kS), "x"));
    calls.push_back(q.clear_skipped_attachments(id(kS)));
    for (const auto& c : calls) {
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().kind, QueueError::Kind::NotFound);
        EXPECT_EQ(c.error().message(), expected);
    }
    EXPECT_EQ(RawDb(file).value("SELECT COUNT(*) FROM results"), "0");
}

TEST_F(QueueResultsTest, DiscardReturnsOnlyPathsInsideTheResultFolder) {
    const std::string folder = (dir / "spool" / kR).string();
    // Two entries are plain files in the folder. The other three are dropped: one lies elsewhere,
    // one leads back into the folder but by way of "..", and one is the folder itself rather than
    // a file in it.
    const std::string attachments = std::string("[\"") + folder + "/a.pdf\",\"" + folder + "/b.png\"," +
                                    "\"/etc/passwd\",\"" + folder + "/../" + kR + "/x\",\"" + folder + "\"]";
    insert(kR, "t1", attachments);
    auto paths = q.discard_result(id(kR));
    ASSERT_TRUE(paths && *paths) << (paths ? "" : paths.error().message());
    EXPECT_EQ(**paths, (std::vector<std::filesystem::path>{folder + "/a.pdf", folder + "/b.png"}));
    EXPECT_EQ(q.discard_result(id(kR)).value(), std::nullopt);
    EXPECT_FALSE(q.result_exists(id(kR)).value());

    // An unreadable attachment list doesn't block the discard: the row goes and the list is empty
    // but present, unlike the empty optional returned for a row that was not discarded.
    insert(kS, "t1", "kein json");
    auto none = q.discard_result(id(kS));
    ASSERT_TRUE(none && *none);
    EXPECT_TRUE((*none)->empty());
    EXPECT_FALSE(q.result_exists(id(kS)).value());
}

// The three calls that return paths for deletion, discard_result, record_skipped_attachments and
// delete_tenant_rows, must apply the same rule, so each gets the same list and must return the
// same single path.
TEST_F(QueueResultsTest, PathsHandedOutForDeletionLieInsideTheSpool) {
    namespace fs = std::filesystem;
    const fs::path spool = dir / "spool";  // beside queue.sqlite, as in the data directory
    const fs::path own = spool / kR;
    const fs::path foreign = dir / "Dokumente" / kR;  // carries the result's UUID, but is no spool folder
    // Both files exist, so a path can't be turned down merely because nothing lies there.
    for (const auto& d : {own, foreign}) vc_test::write_file(d / "a.pdf", "pdf");
    struct Case {
        fs::path path;
        bool handed_out;
    };
    // The accepted form is exactly spool/<uuid>/<name>. The last two rows name the accepted file
    // by a detour through "." or ".." and are still refused, so the spelling counts and not just
    // the place it leads to.
    const Case cases[] = {
        {own / "a.pdf", true},
        {foreign / "a.pdf", false},
        {spool / "x" / kR / "a.pdf", false},
        {fs::path(kR) / "a.pdf", false},  // relative: not within the spool
        {spool / kR / "." / "a.pdf", false},
        {spool / kS / ".." / kR / "a.pdf", false},
    };
    json::Json list = json::Json::array();
    std::vector<fs::path> expected;
    for (const auto& c : cases) {
        list.push_back(c.path.string());
        if (c.handed_out) expected.push_back(c.path);
    }
    const std::string attachments = json::dump(list);

    insert(kR, "t1", attachments);
    auto discarded = q.discard_result(id(kR));
    ASSERT_TRUE(discarded && *discarded);
    EXPECT_EQ(**discarded, expected);

    // Possible because the discard removed the row; otherwise this insert would be ignored.
    insert(kR, "t1", attachments);
    auto dropped = q.record_skipped_attachments(id(kR), {{"a.pdf", "r", false}});
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ(*dropped, expected);

    // The row still exists here, so an insert would be ignored; the full list is put back by SQL
    // to give the third call the same input.
    RawDb(file).exec("UPDATE results SET attachments_json = '" + attachments + "' WHERE uuid = '" + kR + "'");
    auto removed = q.delete_tenant_rows("t1");
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, expected);
}

// The path has the very form accepted in the test before, so comparing text is not enough: the
// folder must be resolved on disk to see that it leads to Dokumente.
TEST_F(QueueResultsTest, AResultFolderThatIsALinkOutOfTheSpoolHandsOutNothing) {
    namespace fs = std::filesystem;
    const fs::path elsewhere = dir / "Dokumente";
    vc_test::write_file(elsewhere / "a.pdf", "pdf");
    fs::create_directories(dir / "spool");
    fs::create_directory_symlink(elsewhere, dir / "spool" / kR);
    const std::string attachments = json::dump(json::Json::array({(dir / "spool" / kR / "a.pdf").string()}));

    // The outer value() shows that the row was discarded even though no path came back.
    insert(kR, "t1", attachments);
    EXPECT_TRUE(q.discard_result(id(kR)).value().value().empty());
    insert(kR, "t1", attachments);
    EXPECT_TRUE(q.record_skipped_attachments(id(kR), {{"a.pdf", "r", false}}).value().empty());
    RawDb(file).exec("UPDATE results SET attachments_json = '" + attachments + "' WHERE uuid = '" + kR + "'");
    EXPECT_TRUE(q.delete_tenant_rows("t1").value().empty());
    EXPECT_TRUE(fs::exists(elsewhere / "a.pdf"));
}

// Three rows: kR pending for t1, kS pending without a tenant, and a third for t1 already uploaded.
// A tenant's list and count leave out the last two, while the queries over all tenants include kS,
// giving 2.
TEST_F(QueueResultsTest, PendingListsByTenantAndAll) {
    insert(kR, "t1");
    insert(kS, "t2");
    insert("cccccccc-cccc-4ccc-8ccc-cccccccccccc", "t1");
    ASSERT_TRUE(q.mark_result_uploaded(id("cccccccc-cccc-4ccc-8ccc-cccccccccccc"), 1));
    RawDb(file).exec(std::string("UPDATE results SET tenant_id = NULL WHERE uuid = '") + kS + "'");

    auto t1 = q.results_pending_upload("t1");
    ASSERT_TRUE(t1);
    ASSERT_EQ(t1->size(), 1u);
    EXPECT_EQ(t1->front().uuid, id(kR));
    EXPECT_TRUE(q.results_pending_upload("t2")->empty());
    EXPECT_EQ(q.results_pending_upload_all()->size(), 2u);
    EXPECT_EQ(q.pending_result_count(std::string("t1")).value(), 1u);
    EXPECT_EQ(q.pending_result_count(std::string("t2")).value(), 0u);
    EXPECT_EQ(q.pending_result_count(std::nullopt).value(), 2u);
}

}  // namespace

}  // namespace queue_results_test_file
