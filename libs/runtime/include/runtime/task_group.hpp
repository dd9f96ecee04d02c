// A task group owns every task of one run: each task runs on its own strand, can be aborted alone, and the group
// can cancel them all and wait until the last one has ended, so that nothing of a run outlives its stop.
// Cancelling a task cancels the wait it is in (channel, timer, select, HTTP) and every later one; the task's
// frame, with all it holds, is destroyed before its handle reports it ended.
//
//   auto group = runtime::TaskGroup::create(rt.executor());
//   runtime::TaskHandle h = group->spawn(worker());
//   h.abort(); co_await h.join();        // one task
//   co_await group->shutdown();          // all of them; later spawns never run
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/core.hpp"
#include "runtime/oneshot.hpp"

namespace runtime {

namespace detail {

// Waiters for one moment (a task's end, a group's last task's end): each is a one-shot sender dropped then.
class EndSignal {
public:
    // Registers a wait, or none when the moment has passed.
    std::optional<OneshotReceiver<Unit>> subscribe();
    // Marks the moment and releases every waiter; later subscribe() calls find it passed.
    void fire();
    bool fired() const;

private:
    mutable std::mutex mutex_;
    bool fired_ = false;
    std::vector<OneshotSender<Unit>> waiters_;
};

struct TaskState {
    explicit TaskState(const Executor& ex) : strand(boost::asio::make_strand(ex)) {}
    boost::asio::strand<Executor> strand;
    boost::asio::cancellation_signal signal;  // emitted only on `strand`
    EndSignal ended;
    std::mutex mutex;
    std::exception_ptr failure;
};

struct GroupState;

}  // namespace detail

class TaskHandle {
public:
    TaskHandle() = default;  // refers to no task: finished at once
    explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : s_(std::move(s)) {}

    // Asks the task to end: its current and every later wait is cancelled. Any thread; no effect once ended.
    void abort() const;
    // Completes once the task has ended (its frame destroyed).
    Task<void> join() const;
    // join() for at most `limit`: true when the task ended in time.
    Task<bool> join_for(std::chrono::steady_clock::duration limit) const;
    bool finished() const;
    // True when the task ended by an exception other than its own cancellation.
    bool failed() const;

private:
    std::shared_ptr<detail::TaskState> s_;
};

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
public:
    static std::shared_ptr<TaskGroup> create(Executor ex);
    ~TaskGroup();  // cancels what still runs (cannot wait for it)
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` on a strand of its own. Once the group is cancelled, the task is dropped unstarted and
    // the handle reports it finished.
    TaskHandle spawn(Task<void> task);
    // Cancels every running task and refuses new ones.
    void cancel_all();
    // Completes once no task of the group runs (at once when none does).
    Task<void> wait() const;
    // cancel_all(), then wait().
    Task<void> shutdown();
    bool cancelled() const;
    std::size_t running() const;

    explicit TaskGroup(Executor ex);

private:
    std::shared_ptr<detail::GroupState> s_;
};

}  // namespace runtime
