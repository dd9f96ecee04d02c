// Notify: wake one waiting task, or leave one permit for the next wait when none is waiting (permits do not add
// up). Copies share one notifier; notify_one() is safe from any thread.
//
//   runtime::Notify wake;
//   wake.notify_one();            // from anywhere
//   co_await wake.notified();     // in the worker
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "runtime/core.hpp"
#include "runtime/select.hpp"

namespace runtime {

namespace detail {
struct NotifyState {
    std::mutex mutex;
    bool permit = false;
    std::deque<Parked<std::optional<Unit>>> waiters;
};
}  // namespace detail

// Wait for select: completes on a notification, consuming the stored permit if there is one.
class NotifiedCase {
public:
    using value_type = Unit;
    explicit NotifiedCase(std::shared_ptr<detail::NotifyState> s) : s_(std::move(s)) {}

    bool arm(const detail::WaiterPtr& w, int branch, std::optional<Unit>& slot, const Executor&) {
        std::lock_guard lock(s_->mutex);
        if (!w->open()) return false;
        if (s_->permit) {
            if (!w->claim(branch)) return false;
            s_->permit = false;
            slot.emplace();
            return true;
        }
        s_->waiters.push_back({w, branch, &slot});
        return false;
    }
    void disarm(detail::Waiter* w) {
        std::lock_guard lock(s_->mutex);
        std::erase_if(s_->waiters, [w](const auto& p) { return p.waiter.get() == w; });
    }

private:
    std::shared_ptr<detail::NotifyState> s_;
};

class Notify {
public:
    Notify() : s_(std::make_shared<detail::NotifyState>()) {}

    void notify_one() {
        detail::WakeList wake;
        std::lock_guard lock(s_->mutex);
        while (!s_->waiters.empty()) {
            auto p = std::move(s_->waiters.front());
            s_->waiters.pop_front();
            if (p.waiter->claim(p.branch)) {
                p.slot->emplace();
                wake.add(std::move(p.waiter));
                return;
            }
        }
        s_->permit = true;
    }
    Task<void> notified() { co_await detail::wait_one(NotifiedCase(s_)); }
    NotifiedCase notified_case() { return NotifiedCase(s_); }

private:
    std::shared_ptr<detail::NotifyState> s_;
};

}  // namespace runtime
