// A fair FIFO lock for coroutines: waiters get the lock in the order they asked for it; a waiter whose
// operation is cancelled leaves the queue, and the holder's guard releases it on every path.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    class Guard {
    public:
        explicit Guard(std::shared_ptr<AsyncMutex> m) : m_(std::move(m)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        std::shared_ptr<AsyncMutex> m_;
    };

    // Completes once the caller holds the lock; throws when the wait is cancelled. Hold it with a Guard.
    // Not a coroutine itself: g++ 12 destroys closure temporaries of a co_await expression twice.
    boost::asio::awaitable<void> lock() {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
            [self = shared_from_this()](auto handler) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
                self->initiate(Handler(std::move(handler)), std::move(ex), slot);
            },
            boost::asio::use_awaitable);
    }

    // Takes the lock only when it is free at once; hold it with a Guard then.
    bool try_lock() {
        std::lock_guard lock(m_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

private:
    struct Waiter {
        Handler handler;
        boost::asio::any_io_executor ex;
        boost::asio::cancellation_slot slot;
        bool done = false;
    };

    struct Canceller {
        std::weak_ptr<AsyncMutex> mutex;
        std::shared_ptr<Waiter> waiter;
        void operator()(boost::asio::cancellation_type) const {
            if (auto m = mutex.lock()) m->cancel(waiter);
        }
    };

    void initiate(Handler handler, boost::asio::any_io_executor ex, boost::asio::cancellation_slot slot) {
        std::unique_lock lock(m_);
        if (!locked_) {
            locked_ = true;
            lock.unlock();
            complete(std::move(handler), ex, {}, {});
            return;
        }
        auto w = std::make_shared<Waiter>(Waiter{std::move(handler), std::move(ex), slot, false});
        waiters_.push_back(w);
        if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{weak_from_this(), w});
    }

    void cancel(const std::shared_ptr<Waiter>& w) {
        std::unique_lock lock(m_);
        if (w->done) return;
        w->done = true;
        std::erase(waiters_, w);
        Handler h = std::move(w->handler);
        lock.unlock();
        // The slot is cleared in the posted completion, not here inside its own handler.
        complete(std::move(h), w->ex, w->slot, boost::asio::error::operation_aborted);
    }

    void unlock() {
        std::unique_lock lock(m_);
        while (!waiters_.empty()) {
            auto w = std::move(waiters_.front());
            waiters_.pop_front();
            if (w->done) continue;
            w->done = true;
            Handler h = std::move(w->handler);
            lock.unlock();
            complete(std::move(h), w->ex, w->slot, {});  // ownership passes on; locked_ stays true
            return;
        }
        locked_ = false;
    }

    static void complete(Handler h, const boost::asio::any_io_executor& ex, boost::asio::cancellation_slot slot,
                         boost::system::error_code ec) {
        boost::asio::post(ex, [h = std::move(h), slot, ec]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
        });
    }

    std::mutex m_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace runtime
