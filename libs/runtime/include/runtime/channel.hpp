// Bounded multi-producer channel. Senders are cheap copies; the channel closes when the last Sender is gone,
// when either side calls close(), or when the Receiver is gone. After closing no send succeeds, but items already
// buffered stay deliverable: recv() yields them in order, then std::nullopt. All operations are thread-safe and
// may run on any io_context thread; try_send also suits plain threads.
//
//   auto [tx, rx] = runtime::channel<Event>(64);
//   bool sent = co_await tx.send(std::move(ev));   // waits while 64 items are pending; false once closed
//   std::optional<Event> ev = co_await rx.recv(); // std::nullopt: closed and drained
//
// recv_case()/send_case() are the same waits for select (select.hpp). A receive that loses a select or is
// cancelled has taken nothing; a send that loses or is cancelled has put nothing in.
#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/core.hpp"
#include "runtime/select.hpp"

namespace runtime {

enum class TrySend { Sent, Full, Closed };

namespace detail {

template <class T>
class ChannelState {
public:
    explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    std::mutex mutex;

    // --- called with `mutex` held ---

    bool has_room() const { return buffer_.size() < capacity_ || !receivers_.empty(); }
    bool closed() const { return closed_; }
    bool has_item() const { return !buffer_.empty(); }

    // Hands `value` to the oldest live receiver, else buffers it. Needs has_room().
    void deliver(T&& value, WakeList& wake) {
        while (!receivers_.empty()) {
            auto r = std::move(receivers_.front());
            receivers_.pop_front();
            if (r.waiter->claim(r.branch)) {
                r.slot->emplace(std::move(value));
                wake.add(std::move(r.waiter));
                return;
            }
        }
        buffer_.push_back(std::move(value));
    }

    std::optional<T> take(WakeList& wake) {
        if (buffer_.empty()) return std::nullopt;
        std::optional<T> v(std::move(buffer_.front()));
        buffer_.pop_front();
        // Room again: let the oldest waiting sender in.
        while (!senders_.empty() && buffer_.size() < capacity_) {
            auto s = std::move(senders_.front());
            senders_.pop_front();
            if (s.waiter->claim(s.branch)) {
                buffer_.push_back(std::move(*s.value));
                s.slot->emplace(true);
                wake.add(std::move(s.waiter));
            }
        }
        return v;
    }

    void close(WakeList& wake) {
        closed_ = true;
        for (auto& s : senders_)
            if (s.waiter->claim(s.branch)) {
                s.slot->emplace(false);
                wake.add(std::move(s.waiter));
            }
        senders_.clear();
        if (buffer_.empty()) {
            for (auto& r : receivers_)
                if (r.waiter->claim(r.branch)) {
                    r.slot->emplace(std::optional<T>());
                    wake.add(std::move(r.waiter));
                }
            receivers_.clear();
        }
    }

    std::deque<T> drop_buffer() { return std::exchange(buffer_, {}); }

    void park_receiver(WaiterPtr w, int branch, std::optional<std::optional<T>>* slot) {
        receivers_.push_back(Parked<std::optional<std::optional<T>>>{std::move(w), branch, slot});
    }
    void park_sender(WaiterPtr w, int branch, std::optional<bool>* slot, T* value) {
        senders_.push_back(ParkedSender{std::move(w), branch, slot, value});
    }
    void unpark(Waiter* w) {
        std::erase_if(receivers_, [w](const auto& r) { return r.waiter.get() == w; });
        std::erase_if(senders_, [w](const auto& s) { return s.waiter.get() == w; });
    }

    std::size_t senders = 1;  // live Sender handles

private:
    struct ParkedSender {
        WaiterPtr waiter;
        int branch;
        std::optional<bool>* slot;
        T* value;
    };
    std::size_t capacity_;
    std::deque<T> buffer_;
    std::deque<Parked<std::optional<std::optional<T>>>> receivers_;
    std::deque<ParkedSender> senders_;
    bool closed_ = false;
};

}  // namespace detail

// Receive wait for select: yields the next item, or std::nullopt once the channel is closed and drained.
template <class T>
class RecvCase {
public:
    using value_type = std::optional<T>;
    explicit RecvCase(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

    bool arm(const detail::WaiterPtr& w, int branch, std::optional<value_type>& slot, const Executor&) {
        detail::WakeList wake;
        std::lock_guard lock(s_->mutex);
        if (!w->open()) return false;
        if (s_->has_item()) {
            if (!w->claim(branch)) return false;  // another wait of the select won meanwhile: take nothing
            slot.emplace(s_->take(wake));
            return true;
        }
        if (s_->closed()) {
            if (!w->claim(branch)) return false;
            slot.emplace(value_type());
            return true;
        }
        s_->park_receiver(w, branch, &slot);
        return false;
    }
    void disarm(detail::Waiter* w) {
        std::lock_guard lock(s_->mutex);
        s_->unpark(w);
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// Send wait for select: true once the item is in the channel, false when the channel is closed (the item is
// then dropped with the wait).
template <class T>
class SendCase {
public:
    using value_type = bool;
    SendCase(std::shared_ptr<detail::ChannelState<T>> s, T value) : s_(std::move(s)), value_(std::move(value)) {}

    bool arm(const detail::WaiterPtr& w, int branch, std::optional<bool>& slot, const Executor&) {
        detail::WakeList wake;
        std::lock_guard lock(s_->mutex);
        if (!w->open()) return false;
        if (s_->closed()) {
            if (!w->claim(branch)) return false;
            slot.emplace(false);
            return true;
        }
        if (s_->has_room()) {
            if (!w->claim(branch)) return false;
            s_->deliver(std::move(value_), wake);
            slot.emplace(true);
            return true;
        }
        s_->park_sender(w, branch, &slot, &value_);
        return false;
    }
    void disarm(detail::Waiter* w) {
        std::lock_guard lock(s_->mutex);
        s_->unpark(w);
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
    T value_;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { release(); }

    // Waits for room; true when the item went in, false when the channel is closed (the item is dropped).
    Task<bool> send(T value) { return detail::wait_one(SendCase<T>(s_, std::move(value))); }
    SendCase<T> send_case(T value) { return SendCase<T>(s_, std::move(value)); }

    // Never waits. `value` is moved from only when the result is Sent.
    TrySend try_send(T&& value) {
        detail::WakeList wake;
        std::lock_guard lock(s_->mutex);
        if (s_->closed()) return TrySend::Closed;
        if (!s_->has_room()) return TrySend::Full;
        s_->deliver(std::move(value), wake);
        return TrySend::Sent;
    }
    TrySend try_send(const T& value) {
        T copy(value);
        return try_send(std::move(copy));
    }

    // True once nothing can be sent any more (receiver gone or closed).
    bool is_closed() const {
        std::lock_guard lock(s_->mutex);
        return s_->closed();
    }
    // Closes the channel for every sender; buffered items stay deliverable.
    void close() {
        detail::WakeList wake;
        std::lock_guard lock(s_->mutex);
        s_->close(wake);
    }

private:
    void release() {
        if (!s_) return;
        detail::WakeList wake;
        {
            std::lock_guard lock(s_->mutex);
            if (--s_->senders == 0) s_->close(wake);
        }
        s_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item, or std::nullopt once the channel is closed and drained.
    Task<std::optional<T>> recv() { return detail::wait_one(RecvCase<T>(s_)); }
    RecvCase<T> recv_case() { return RecvCase<T>(s_); }

    // Never waits: the next buffered item, if any.
    std::optional<T> try_recv() {
        detail::WakeList wake;
        std::lock_guard lock(s_->mutex);
        return s_->take(wake);
    }
    // True once no new item can arrive; buffered items may still be waiting.
    bool is_closed() const {
        std::lock_guard lock(s_->mutex);
        return s_->closed();
    }
    // Stops further sends; what is buffered can still be received.
    void close() {
        detail::WakeList wake;
        std::lock_guard lock(s_->mutex);
        s_->close(wake);
    }

private:
    void release() {
        if (!s_) return;
        std::deque<T> dropped;  // destroyed after the unlock
        detail::WakeList wake;
        {
            std::lock_guard lock(s_->mutex);
            s_->close(wake);
            dropped = s_->drop_buffer();
        }
        s_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// A bounded channel holding at most `capacity` (at least 1) unreceived items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace runtime
