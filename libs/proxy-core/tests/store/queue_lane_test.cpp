/*
 * Runs a QueueLane on a real queue file and checks what its callers can rely on: shared commits,
 * rollback of single bodies, order per caller, and whole work despite cancellation or shutdown.
 * Coroutines on the runtime hand their bodies to the lane, which runs them off the event loop and
 * resumes the caller on it. Tests that need waiting transactions first block the lane with hold(),
 * spawn the callers, poll waiting() until all are queued, and only then release the gate. Outcomes
 * return through atomics or a locked list, and commits are checked through a separate read-only
 * lookup.
 */
#include "proxy_core/store/queue_lane.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "queue_test_util.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "support/temp_dir.hpp"

namespace queue_lane_test_file {

namespace {

using namespace proxy_core;
using namespace std::chrono_literals;

// Polls once per millisecond and gives up after the limit, so a lost wakeup fails the test instead
// of hanging it. The condition is checked at least once, whatever the limit.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The runtime is declared last and so destroyed first: its tasks end while the lane, the path and
// the directory still exist. Keep that order when adding members.
struct Fixture {
    vc_test::TempDir dir;
    std::filesystem::path path = dir / "queue.sqlite";
    std::shared_ptr<QueueLane> lane = QueueLane::create(std::make_shared<Queue>(Queue::open(path).value()));
    runtime::Runtime rt{2};

    // Holds the lane with a plain call until the returned promise is set.
    std::promise<void> hold() {
        // The caller must keep the returned promise, since destroying it also makes the future
        // ready and frees the lane. That helps when a failed ASSERT leaves a test early: the
        // promise goes before the fixture, so the runtime is not left waiting for a blocked call.
        std::promise<void> release;
        auto gate = release.get_future().share();
        std::atomic<bool> in{false};
        // Passed as parameters and not captured, because a coroutine frame keeps its parameters
        // but not the closure of a temporary lambda. The other spawned lambdas do the same.
        rt.spawn([](std::shared_ptr<QueueLane> lane, std::shared_future<void> gate,
                    std::atomic<bool>& in) -> runtime::Task<void> {
            co_await lane->run([&] {
                in = true;
                gate.wait();
            });
        }(lane, gate, in));
        // Returns only when the call is really running. From then on, whatever is handed in has to
        // wait.
        EXPECT_TRUE(wait_until([&] { return in.load(); }));
        return release;
    }

    // Looks through its own connection, so rows of a transaction still open on the lane do not
    // count.
    bool committed(const Uuid& id) const { return job_by_uuid_readonly(path, id).value().has_value(); }
};

// Transactions handed in while the lane is busy share one commit; each caller hears of its own outcome only once
// that commit is made (another connection sees its row then), and a failing body is rolled back alone.
TEST(QueueLane, WaitingTransactionsShareOneCommitAndAFailingBodyFailsAlone) {
    Fixture f;
    auto release = f.hold();
    // Callers may resume on different runtime threads, so the lines are added under the mutex. The
    // counter is raised after the line is stored; once it reaches 4, the list is complete.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> lines;
        std::atomic<int> done{0};
    } seen;
    const std::vector<std::pair<Uuid, bool>> cases = {
        {Uuid::new_v4(), true}, {Uuid::new_v4(), false}, {Uuid::new_v4(), true}, {Uuid::new_v4(), true}};
    for (const auto& [id, good] : cases) {
        f.rt.spawn([](Fixture& f, Seen& seen, Uuid id, bool good) -> runtime::Task<void> {
            bool off_loop = false;
            auto body = [&]() -> QueueResult<void> {
                off_loop = !runtime::on_event_loop_thread();
                if (auto in = f.lane->queue().insert_job(id, "t1", "d1", "{}", 100); !in)
                    return std::unexpected(in.error());
                // Refuses after the insert, so there is a row that the rollback must remove.
                if (!good) return std::unexpected(QueueError::corrupt("refused"));
                return {};
            };
            auto outcome = co_await f.lane->transaction(body);
            const bool on_loop = runtime::on_event_loop_thread();
            // Looked up right after resuming: a caller told of its success before the shared
            // commit would see no row here.
            const bool visible = f.committed(id);
            std::lock_guard lock(seen.mutex);
            seen.lines.push_back(fmt::format("{} ok={} visible={} off_loop={} back_on_loop={}", good,
                                             outcome.has_value(), visible, off_loop, on_loop));
            ++seen.done;
        }(f, seen, id, good));
    }
    // The blocking call is already running and is not counted as waiting, so the number equals
    // that of the transactions.
    ASSERT_TRUE(wait_until([&] { return f.lane->waiting() == cases.size(); }));
    for (const auto& [id, good] : cases) EXPECT_FALSE(f.committed(id));
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return seen.done.load() == static_cast<int>(cases.size()); }));
    // The order in which callers resume is not fixed, so the lines are sorted; the one starting
    // with "false" comes first.
    std::sort(seen.lines.begin(), seen.lines.end());
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"false ok=false visible=false off_loop=true back_on_loop=true",
                                                    "true ok=true visible=true off_loop=true back_on_loop=true",
                                                    "true ok=true visible=true off_loop=true back_on_loop=true",
                                                    "true ok=true visible=true off_loop=true back_on_loop=true"}));
    // One group with four transactions: the refused one is counted too, the plain call of hold()
    // is not.
    EXPECT_EQ(f.lane->grouped(), (std::pair<std::size_t, std::size_t>{1, cases.size()}));
}

// A body that throws is rolled back alone and its caller gets the exception; the group commits the rest.
TEST(QueueLane, ABodyThatThrowsRethrowsToItsCallerOnly) {
    Fixture f;
    auto release = f.hold();
    const Uuid kept = Uuid::new_v4(), thrown = Uuid::new_v4();
    // -1 means not finished, 1 success, 0 a return without success (or, for the throwing caller,
    // without an exception), and 2 the expected exception.
    std::atomic<int> outcome_kept{-1}, outcome_thrown{-1};
    f.rt.spawn([](Fixture& f, Uuid id, std::atomic<int>& out) -> runtime::Task<void> {
        auto body = [&]() -> QueueResult<void> {
            if (auto in = f.lane->queue().insert_job(id, "t1", "d1", "{}", 100); !in)
                return std::unexpected(in.error());
            return {};
        };
        out = (co_await f.lane->transaction(body)).has_value() ? 1 : 0;
    }(f, kept, outcome_kept));
    f.rt.spawn([](Fixture& f, Uuid id, std::atomic<int>& out) -> runtime::Task<void> {
        auto body = [&]() -> QueueResult<void> {
            (void)f.lane->queue().insert_job(id, "t1", "d1", "{}", 100);
            // Thrown after the insert, so the rollback of this body alone can be seen in the file.
            throw std::runtime_error("kaputt");
        };
        try {
            co_await f.lane->transaction(body);
            out = 0;
        } catch (const std::runtime_error&) {
            out = 2;
        }
    }(f, thrown, outcome_thrown));
    ASSERT_TRUE(wait_until([&] { return f.lane->waiting() == 2; }));
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return outcome_kept >= 0 && outcome_thrown >= 0; }));
    EXPECT_EQ(outcome_kept, 1);
    EXPECT_EQ(outcome_thrown, 2);
    EXPECT_TRUE(f.committed(kept));
    EXPECT_FALSE(f.committed(thrown));
}

// Each caller's calls run in the order it makes them, transactions and plain calls mixed, while others call at
// the same time.
TEST(QueueLane, ACallersOperationsKeepTheirOrder) {
    Fixture f;
    // 6 callers with 15 rounds of four calls each make 360 calls and leave 90 jobs.
    constexpr int kCallers = 6, kSteps = 15;
    std::atomic<int> finished{0}, faults{0};
    for (int c = 0; c < kCallers; ++c)
        f.rt.spawn([](Fixture& f, std::atomic<int>& finished, std::atomic<int>& faults) -> runtime::Task<void> {
            for (int s = 0; s < kSteps; ++s) {
                const Uuid id = Uuid::new_v4();
                auto insert = [&]() -> QueueResult<void> {
                    if (auto in = f.lane->queue().insert_job(id, "t1", "d1", "{}", 100); !in)
                        return std::unexpected(in.error());
                    return {};
                };
                if (!co_await f.lane->transaction(insert)) ++faults;
                // A plain call made after a transaction must see its row. If it could overtake the
                // group, the job would be missing here, or still be received in the second read
                // below.
                auto row = co_await f.lane->run([&] { return f.lane->queue().get_job(id); });
                if (!row || !*row || (*row)->status != JobStatus::received) ++faults;
                auto advance = [&] {
                    return f.lane->queue().set_job_status(id, JobStatus::sent_to_device, std::nullopt, 101);
                };
                if (!co_await f.lane->transaction(advance)) ++faults;
                auto after = co_await f.lane->run([&] { return f.lane->queue().get_job(id); });
                if (!after || !*after || (*after)->status != JobStatus::sent_to_device) ++faults;
            }
            ++finished;
        }(f, finished, faults));
    ASSERT_TRUE(wait_until([&] { return finished.load() == kCallers; }, 60s));
    EXPECT_EQ(faults.load(), 0);
    // Reads the queue directly, which is fine here because all callers have finished.
    EXPECT_EQ(f.lane->queue().jobs_by_status({"t1"}, {JobStatus::sent_to_device}).value().size(),
              static_cast<std::size_t>(kCallers * kSteps));
}

// A caller cancelled while its transaction waits: the body still runs whole, reading the caller's locals that
// are still alive, and the caller meets its cancellation at its next call, which never runs.
TEST(QueueLane, ACancelledCallerLeavesNoHalfDoneWorkAndNoFreedCapture) {
    Fixture f;
    auto release = f.hold();
    const Uuid first = Uuid::new_v4(), second = Uuid::new_v4();
    std::atomic<bool> body_ran{false}, frame_gone{false}, gone_before_body{false};
    auto group = runtime::TaskGroup::create(f.rt.executor());
    auto task = [](Fixture& f, Uuid first, Uuid second, std::atomic<bool>& body_ran, std::atomic<bool>& frame_gone,
                   std::atomic<bool>& gone_before_body) -> runtime::Task<void> {
        // Sets the flag when the coroutine frame is destroyed. As the first local it is destroyed
        // last, after the payload and the body that refers to it.
        struct Gone {
            std::atomic<bool>& flag;
            ~Gone() { flag = true; }
        } gone{frame_gone};
        const std::string payload = R"({"kept":"until the body ran"})";
        auto body = [&]() -> QueueResult<void> {
            // Records whether the frame was already gone when the body started. The body uses
            // payload by reference, so the frame has to outlive it.
            gone_before_body = frame_gone.load();
            body_ran = true;
            if (auto in = f.lane->queue().insert_job(first, "t1", "d1", payload, 100); !in)
                return std::unexpected(in.error());
            return {};
        };
        co_await f.lane->transaction(body);
        auto next = [&]() -> QueueResult<void> {
            if (auto in = f.lane->queue().insert_job(second, "t1", "d1", payload, 100); !in)
                return std::unexpected(in.error());
            return {};
        };
        // The cancellation takes effect at this call, so the second job is never written.
        co_await f.lane->transaction(next);
    };
    runtime::TaskHandle h = group->spawn(task(f, first, second, body_ran, frame_gone, gone_before_body));
    // Abort only once the transaction is queued; any earlier and the first body might not be
    // handed in at all.
    ASSERT_TRUE(wait_until([&] { return f.lane->waiting() == 1; }));
    h.abort();  // on the task's strand before its completion, which is queued there after the release
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return h.finished(); }));
    EXPECT_TRUE(body_ran);
    EXPECT_FALSE(gone_before_body);
    EXPECT_TRUE(frame_gone);
    // Being cancelled does not count as a failure of the task.
    EXPECT_FALSE(h.failed());
    const auto row = job_by_uuid_readonly(f.path, first).value();
    ASSERT_TRUE(row);
    // The intact text shows that the body read the payload while it was still alive.
    EXPECT_EQ(row->payload_json, R"({"kept":"until the body ran"})");
    EXPECT_FALSE(f.committed(second));
}

// The runtime goes while a call runs on the lane: it waits for the call, whose caller is then abandoned.
TEST(QueueLane, TheRuntimeWaitsForTheRunningCall) {
    // Does without Fixture, because the runtime has to end in the middle of the test while the
    // lane and both flags live on.
    vc_test::TempDir dir;
    auto lane = QueueLane::create(std::make_shared<Queue>(Queue::open(dir / "queue.sqlite").value()));
    std::atomic<bool> started{false}, finished{false};
    {
        runtime::Runtime rt(1);
        rt.spawn([](std::shared_ptr<QueueLane> lane, std::atomic<bool>& started,
                    std::atomic<bool>& finished) -> runtime::Task<void> {
            co_await lane->run([&] {
                started = true;
                // Gives the runtime's destructor time to begin while the call is still running.
                // The flag is set only after the sleep, so it is true below only if the destructor
                // waited.
                std::this_thread::sleep_for(50ms);
                finished = true;
            });
        }(lane, started, finished));
        // Without this wait the runtime could go before the call has started, and there would be
        // nothing to wait for.
        ASSERT_TRUE(wait_until([&] { return started.load(); }));
    }
    EXPECT_TRUE(finished);
}

}  // namespace

}  // namespace queue_lane_test_file
