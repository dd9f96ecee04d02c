// The statements the queue really runs, seen from SQLite: what a reader sees of a file while it is being
// created.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "proxy_core/queue.hpp"
#include "queue_test_util.hpp"
#include "support/temp_dir.hpp"

using namespace proxy_core;
using queue_test::id;
using queue_test::open_queue;
using queue_test::RawDb;

namespace {

// Records the SQL of every statement that a connection opened while it lives begins to run, and can run a
// hook before each of them (not for the hook's own statements).
class StatementLog {
public:
    StatementLog() {
        active_ = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
    }
    ~StatementLog() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
        active_ = nullptr;
    }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    std::vector<std::string> take() { return std::exchange(seen_, {}); }
    std::function<void()> before_each;

private:
    static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
        return SQLITE_OK;
    }
    static int on_statement(unsigned, void*, void* stmt, void*) {
        static thread_local bool inside = false;
        if (!active_ || inside) return 0;
        active_->seen_.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        if (active_->before_each) {
            inside = true;
            active_->before_each();
            inside = false;
        }
        return 0;
    }

    static inline StatementLog* active_ = nullptr;
    std::vector<std::string> seen_;
};

constexpr const char* kJ1 = "11111111-1111-4111-8111-111111111111";

// A reader that comes while `open` creates the file sees no queue yet (and answers as for a missing file) or
// the whole of it, never some tables without the others.
TEST(QueueStatements, ReaderNeverSeesAHalfCreatedFile) {
    vc_test::TempDir dir;
    const auto file = dir / "queue.sqlite";
    StatementLog log;
    std::vector<std::string> failures;
    int looks = 0;
    log.before_each = [&] {
        ++looks;
        if (auto v = recent_jobs_readonly(file, 5); !v) failures.push_back(v.error().message());
        if (auto v = recent_results_readonly(file, 5); !v) failures.push_back(v.error().message());
        if (auto v = job_by_uuid_readonly(file, id(kJ1)); !v) failures.push_back(v.error().message());
        if (auto v = open_job_count_checked_readonly(file); !v) failures.push_back(v.error().message());
    };
    auto q = Queue::open(file);
    log.before_each = nullptr;
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_GE(looks, 3);
    EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
