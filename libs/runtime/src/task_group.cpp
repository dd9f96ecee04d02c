#include "runtime/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/select.hpp"

namespace runtime {

namespace detail {

std::optional<OneshotReceiver<Unit>> EndSignal::subscribe() {
    std::lock_guard lock(mutex_);
    if (fired_) return std::nullopt;
    auto [tx, rx] = oneshot<Unit>();
    waiters_.push_back(std::move(tx));
    return std::move(rx);
}

void EndSignal::fire() {
    std::vector<OneshotSender<Unit>> waiters;  // dropped after the unlock: each drop wakes one waiter
    {
        std::lock_guard lock(mutex_);
        fired_ = true;
        waiters.swap(waiters_);
    }
}

bool EndSignal::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

struct GroupState {
    explicit GroupState(Executor e) : ex(std::move(e)) {}
    Executor ex;
    mutable std::mutex mutex;
    bool cancelled = false;
    std::vector<std::shared_ptr<TaskState>> live;
    // Fired when the last running task ends; replaced then, so that a later wait sees the next idle moment.
    std::shared_ptr<EndSignal> idle = make_idle();

    static std::shared_ptr<EndSignal> make_idle() {
        auto s = std::make_shared<EndSignal>();
        s->fire();  // no task runs yet
        return s;
    }
};

namespace {

void emit_on_strand(const std::shared_ptr<TaskState>& s) {
    // The signal belongs to the task's strand: emitting anywhere else would race with the waits it cancels.
    boost::asio::post(s->strand, [s] { s->signal.emit(boost::asio::cancellation_type::terminal); });
}

bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

}  // namespace detail

// ---- TaskHandle ---------------------------------------------------------------------------------------------

void TaskHandle::abort() const {
    if (!s_ || s_->ended.fired()) return;
    detail::emit_on_strand(s_);
}

Task<void> TaskHandle::join() const {
    if (!s_) co_return;
    auto wait = s_->ended.subscribe();
    if (!wait) co_return;
    (void)co_await wait->recv();
}

Task<bool> TaskHandle::join_for(std::chrono::steady_clock::duration limit) const {
    if (!s_) co_return true;
    auto wait = s_->ended.subscribe();
    if (!wait) co_return true;
    auto ended = wait->recv_case();
    auto timer = timer_case(limit);
    auto r = co_await select_biased(std::move(ended), std::move(timer));
    co_return r.index() == 0;
}

bool TaskHandle::finished() const { return !s_ || s_->ended.fired(); }

bool TaskHandle::failed() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    return s_->failure != nullptr;
}

// ---- TaskGroup ----------------------------------------------------------------------------------------------

TaskGroup::TaskGroup(Executor ex) : s_(std::make_shared<detail::GroupState>(std::move(ex))) {}

std::shared_ptr<TaskGroup> TaskGroup::create(Executor ex) { return std::make_shared<TaskGroup>(std::move(ex)); }

TaskGroup::~TaskGroup() { cancel_all(); }

TaskHandle TaskGroup::spawn(Task<void> task) {
    auto state = std::make_shared<detail::TaskState>(s_->ex);
    std::lock_guard lock(s_->mutex);
    if (s_->cancelled) {
        state->ended.fire();
        return TaskHandle(std::move(state));  // `task` is destroyed unstarted
    }
    s_->live.push_back(state);
    if (s_->live.size() == 1) s_->idle = std::make_shared<detail::EndSignal>();
    std::weak_ptr<detail::GroupState> group = s_;
    auto done = [state, group](std::exception_ptr e) {
        if (e && !detail::is_cancellation(e)) {
            std::lock_guard l(state->mutex);
            state->failure = e;
        }
        // Out of the group first, so that whoever sees the task ended also sees it gone from the group.
        std::shared_ptr<detail::EndSignal> idle;
        if (auto g = group.lock()) {
            std::lock_guard l(g->mutex);
            std::erase(g->live, state);
            if (g->live.empty()) idle = g->idle;
        }
        state->ended.fire();
        if (idle) idle->fire();
    };
    // Started from the strand's queue, never inline: a task run at once from an io thread could spawn into
    // this group, or end, while this call still holds the group's lock. Posted under the lock, the start is
    // queued before any cancellation that cancel_all() posts to the same strand, so the task's slot is in
    // place first.
    boost::asio::post(state->strand, [state, task = std::move(task), done = std::move(done)]() mutable {
        boost::asio::co_spawn(state->strand, std::move(task),
                              boost::asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
    });
    return TaskHandle(std::move(state));
}

void TaskGroup::cancel_all() {
    std::vector<std::shared_ptr<detail::TaskState>> live;
    {
        std::lock_guard lock(s_->mutex);
        s_->cancelled = true;
        live = s_->live;
    }
    for (const auto& t : live) detail::emit_on_strand(t);
}

Task<void> TaskGroup::wait() const {
    std::shared_ptr<detail::EndSignal> idle;
    {
        std::lock_guard lock(s_->mutex);
        if (s_->live.empty()) co_return;
        idle = s_->idle;
    }
    auto w = idle->subscribe();
    if (!w) co_return;
    (void)co_await w->recv();
}

Task<void> TaskGroup::shutdown() {
    cancel_all();
    co_await wait();
}

bool TaskGroup::cancelled() const {
    std::lock_guard lock(s_->mutex);
    return s_->cancelled;
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(s_->mutex);
    return s_->live.size();
}

}  // namespace runtime
