// One value from one sender to one receiver. The sender may be any thread (it never waits), so a worker thread
// can complete onto a coroutine with it. A sender dropped without sending closes it: the receiver gets
// std::nullopt.
//
//   auto [tx, rx] = runtime::oneshot<int>();
//   tx.send(42);                                  // false when the receiver is gone
//   std::optional<int> v = co_await rx.recv();    // std::nullopt: sender dropped
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/core.hpp"
#include "runtime/select.hpp"

namespace runtime {

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // sent, or the sender is gone
    bool receiver_gone = false;
    bool taken = false;
    std::deque<Parked<std::optional<std::optional<T>>>> receivers;
};

}  // namespace detail

// Receive wait for select: the value, or std::nullopt when the sender was dropped (or the value was taken).
template <class T>
class OneshotCase {
public:
    using value_type = std::optional<T>;
    explicit OneshotCase(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

    bool arm(const detail::WaiterPtr& w, int branch, std::optional<value_type>& slot, const Executor&) {
        std::lock_guard lock(s_->mutex);
        if (!w->open()) return false;
        if (s_->value || s_->sender_done || s_->taken) {
            if (!w->claim(branch)) return false;
            slot.emplace(std::exchange(s_->value, std::nullopt));
            s_->taken = true;
            return true;
        }
        s_->receivers.push_back({w, branch, &slot});
        return false;
    }
    void disarm(detail::Waiter* w) {
        std::lock_guard lock(s_->mutex);
        std::erase_if(s_->receivers, [w](const auto& r) { return r.waiter.get() == w; });
    }

private:
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            finish(std::nullopt);
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotSender() { finish(std::nullopt); }

    // Delivers `value`; false (value dropped) when the receiver is gone or a value was sent before.
    bool send(T value) { return finish(std::optional<T>(std::move(value))); }
    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mutex);
        return s_->receiver_gone;
    }

private:
    bool finish(std::optional<T> value) {
        if (!s_) return false;
        auto s = std::move(s_);
        const bool has_value = value.has_value();
        detail::WakeList wake;
        std::lock_guard lock(s->mutex);
        s->sender_done = true;
        if (value && s->receiver_gone) return false;
        while (!s->receivers.empty()) {
            auto r = std::move(s->receivers.front());
            s->receivers.pop_front();
            if (r.waiter->claim(r.branch)) {
                r.slot->emplace(std::move(value));
                s->taken = true;
                wake.add(std::move(r.waiter));
                return has_value;
            }
        }
        s->value = std::move(value);
        return has_value;
    }
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    Task<std::optional<T>> recv() { return detail::wait_one(OneshotCase<T>(s_)); }
    OneshotCase<T> recv_case() { return OneshotCase<T>(s_); }

    // Never waits: the value if it has arrived (it is then taken).
    std::optional<T> try_recv() {
        std::lock_guard lock(s_->mutex);
        if (s_->value) s_->taken = true;
        return std::exchange(s_->value, std::nullopt);
    }
    // True once recv() would complete at once: a value is there, or the sender is done.
    bool is_ready() const {
        std::lock_guard lock(s_->mutex);
        return s_->value.has_value() || s_->sender_done;
    }

private:
    void release() {
        if (!s_) return;
        std::optional<T> dropped;  // destroyed after the unlock
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_gone = true;
            dropped = std::exchange(s_->value, std::nullopt);
        }
        s_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace runtime
