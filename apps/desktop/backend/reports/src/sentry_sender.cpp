/*
 * Sends envelopes on one thread: push appends to the queue, run takes them out one at a time and
 * calls attempt with growing waits between tries, and close drains the queue and ends the thread.
 * The queue and the flags are shared under `mutex`, and both run and close wait on `wake`, hence
 * notify_all. `closing` refuses new envelopes and cuts retries short; `stop` ends the thread.
 */
#include "sentry_sender.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace desktop::sentry_report {

bool Reporter::Sender::push(std::string envelope) {
    {
        std::lock_guard lock(mutex);
        if (stop || closing) return false;
        if (queue.size() >= options.queue_capacity) return false;
        queue.push_back(std::move(envelope));
    }
    wake.notify_all();
    return true;
}

bool Reporter::Sender::attempt(const std::string& envelope) {
    if (!client) return false;
    auto request = proxy_core::http::Request::post(dsn.envelope_url());
    request.headers.emplace_back("X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=vartel-connect/" +
                                                      options.release + ", sentry_key=" + dsn.public_key);
    request.body = proxy_core::http::RawBody{"application/x-sentry-envelope", envelope};
    request.timeout = options.request_timeout;
    std::optional<proxy_core::http::Result> result;
    auto task = [&, request]() mutable -> boost::asio::awaitable<void> {
        {
            std::lock_guard lock(mutex);
            if (stop) co_return;
        }
        result = co_await client->send(std::move(request));
    };
    // A finished run leaves `io` stopped; without the restart the next io.run would return at once
    // and the request would not go out.
    io.restart();
    boost::asio::co_spawn(io, task(), boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    // A cancellation can throw out of the coroutine's entry, outside the task: it would end this thread and
    // the whole process. The attempt then counts as failed.
    try {
        io.run();
    } catch (const std::exception&) {
        result.reset();
    }
    // Empty when the task left early or threw, an error when the transfer failed.
    if (!result || !*result) return false;
    auto status = (*result)->status;
    if (status >= 200 && status <= 299) return true;
    if (status == 429 || status >= 500) return false;
    return true;  // refused for good: sending it again changes nothing
}

void Reporter::Sender::run() {
    for (;;) {
        std::string envelope;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return stop || !queue.empty(); });
            if (stop) return;
            envelope = std::move(queue.front());
            queue.pop_front();
            // Set under the same lock as the pop, so that close cannot see an empty queue and an
            // idle sender while this envelope is on its way.
            busy = true;
        }
        bool done = false;
        auto delay = options.retry_delay;
        for (int i = 0; i < options.max_attempts && !done; ++i) {
            done = attempt(envelope);
            if (done) break;
            std::unique_lock lock(mutex);
            if (stop || closing) break;
            if (i + 1 < options.max_attempts) {
                // With three attempts and a first delay d the waits are d and 2d, with none after
                // the last. `closing` ends a wait early and the next attempt follows at once; if
                // that fails too, the loop ends.
                wake.wait_for(lock, delay, [&] { return stop || closing; });
                delay *= 2;
            }
        }
        if (done) {
            // Also counts envelopes refused for good, for example with status 404, because attempt
            // returns true for them.
            ++*sent;
        } else {
            ++*dropped;
            if (on_drop) on_drop(1);
        }
        {
            std::lock_guard lock(mutex);
            busy = false;
        }
        wake.notify_all();
    }
}

void Reporter::Sender::close(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(mutex);
        closing = true;
        wake.notify_all();
        wake.wait_for(lock, limit, [&] { return queue.empty() && !busy; });
        stop = true;
    }
    wake.notify_all();
    // Cancels a transfer still in flight; the task checks `stop` first, so one that has not begun does not.
    boost::asio::post(io, [this] { cancel.emit(boost::asio::cancellation_type::all); });
    if (thread.joinable()) thread.join();
    // After the join nothing else takes from the queue. The envelope in flight was counted by run,
    // so only those still queued are counted here.
    std::size_t left = 0;
    {
        std::lock_guard lock(mutex);
        left = queue.size();
        *dropped += left;
        queue.clear();
    }
    if (left > 0 && on_drop) on_drop(left);
}

}  // namespace desktop::sentry_report
