// Shared machinery of the async toolkit: the executor type, the empty message, and the parked wait that several
// sources (channels, one-shots, notifiers, timers) race to claim. Exactly one claim wins; that is what lets a
// select cancel its losers without ever taking a message it then drops.
//
// g++ 12 caveat for every awaitable API here: temporaries made by brace-initialising an aggregate or by a lambda
// with non-trivial captures inside a co_await expression are destroyed twice. Build such values in a named
// variable first:   WatchEvent ev{...}; co_await tx.send(std::move(ev));
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace runtime {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Task = boost::asio::awaitable<T>;

// The empty message (wake-ups, stop signals).
struct Unit {
    Unit() = default;
    bool operator==(const Unit&) const = default;
};

namespace detail {

// One parked wait. Sources hold it shared; whoever claims it first fills its slot and then calls wake() once,
// never while holding a source lock.
class Waiter {
public:
    static constexpr int kOpen = -1;
    static constexpr int kCancelled = -2;

    virtual ~Waiter() = default;
    bool claim(int branch) noexcept {
        int expected = kOpen;
        return state_.compare_exchange_strong(expected, branch, std::memory_order_acq_rel);
    }
    bool open() const noexcept { return state_.load(std::memory_order_acquire) == kOpen; }
    int winner() const noexcept { return state_.load(std::memory_order_acquire); }
    virtual void wake() noexcept = 0;

private:
    std::atomic<int> state_{kOpen};
};

using WaiterPtr = std::shared_ptr<Waiter>;

// A waiter registered at a source, with the place its result goes.
template <class Slot>
struct Parked {
    WaiterPtr waiter;
    int branch;
    Slot* slot;
};

// Wakes the collected waiters after the source lock is released.
// Declare it before the lock guard so that it runs after the unlock.
class WakeList {
public:
    WakeList() = default;
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;
    void add(WaiterPtr w) { items_.push_back(std::move(w)); }
    ~WakeList() {
        for (auto& w : items_) w->wake();
    }

private:
    std::vector<WaiterPtr> items_;
};

}  // namespace detail
}  // namespace runtime
