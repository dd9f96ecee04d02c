// Attachments refused by the cloud: stored with the result, those refused for good dropped.
#include <gtest/gtest.h>

#include "proxy_core/records/protocol.hpp"
#include "proxy_core/store/queue.hpp"
#include "queue_test_util.hpp"
#include "support/temp_dir.hpp"

namespace queue_skipped_test_file {

using namespace proxy_core;
using queue_test::id;
using queue_test::open_queue;
using queue_test::RawDb;

namespace {

using queue_test::kJ;
using queue_test::kR;
using queue_test::kS;

class QueueSkippedTest : public queue_test::ResultsFixture {};

TEST_F(QueueSkippedTest, MissingRowIsNotFound) {
    auto rec = q.record_skipped_attachments(id(kS), {SkippedFile{"a.pdf", "r", false}});
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().message(), std::string("Job nicht gefunden: ") + kS);
}

TEST_F(QueueSkippedTest, RecordSkippedDropsOnlyRefusedNamesExactly) {
    const std::string folder = (dir / "spool" / kR).string();
    insert(kR, "t1", std::string("[\"") + folder + "/a.pdf\",\"" + folder + "/b.pdf\",\"" + folder + "/c.PDF\"]");
    const std::vector<SkippedFile> skipped = {
        {"a.pdf", "zu groß", false}, {"b.pdf", "später", true}, {"C.PDF", "Typ", false}};
    auto dropped = q.record_skipped_attachments(id(kR), skipped);
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ(*dropped, (std::vector<std::filesystem::path>{folder + "/a.pdf"}));
    EXPECT_EQ(col("attachments_json"), std::string("[\"") + folder + "/b.pdf\",\"" + folder + "/c.PDF\"]");
    EXPECT_EQ(col("skipped_files_json"), R"([{"file":"a.pdf","reason":"zu groß","retryable":false},)"
                                         R"({"file":"b.pdf","reason":"später","retryable":true},)"
                                         R"({"file":"C.PDF","reason":"Typ","retryable":false}])");
    EXPECT_TRUE(has_retryable_skipped(q.get_result(id(kR)).value().value()));

    // Repeating stores the list again and drops nothing more.
    auto again = q.record_skipped_attachments(id(kR), skipped);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());

    ASSERT_TRUE(q.record_skipped_attachments(id(kR), {}));
    EXPECT_EQ(col("skipped_files_json"), "[]");
    ASSERT_TRUE(q.clear_skipped_attachments(id(kR)));
    EXPECT_EQ(col("skipped_files_json"), "NULL");
}

TEST_F(QueueSkippedTest, RecordSkippedNeverHandsOutAPathOutsideTheResultFolder) {
    insert(kR, "t1", R"(["/home/user/a.pdf","kein pfad/../a.pdf"])");
    auto dropped = q.record_skipped_attachments(id(kR), {{"a.pdf", "r", false}});
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->empty());
    EXPECT_EQ(col("attachments_json"), "[]");
}

}  // namespace

}  // namespace queue_skipped_test_file
