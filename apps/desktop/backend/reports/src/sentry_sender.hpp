// The sender of one client: the thread that sends queued envelopes. Internal to the reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "desktop/reports/sentry_report.hpp"
#include "proxy_core/cloud/http.hpp"

namespace desktop::sentry_report {

// The thread that sends queued envelopes one after another over the project's HTTP client. Callers only append
// to the bounded queue; a failed envelope is tried again a bounded number of times, then dropped.
struct Reporter::Sender {
    ClientOptions options;
    Dsn dsn;
    std::optional<proxy_core::http::Client> client;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;
    bool busy = false;
    bool closing = false;  // no retry waits any longer
    bool stop = false;     // leave now, cancel what is in flight
    std::atomic<std::size_t>* sent = nullptr;
    std::atomic<std::size_t>* dropped = nullptr;
    std::function<void(std::size_t)> on_drop;  // counts the drop for the log, never under `mutex`
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    std::thread thread;

    bool push(std::string envelope);
    // One attempt; true when the service took it or refused it for good (4xx other than 429).
    bool attempt(const std::string& envelope);
    void run();
    void close(std::chrono::milliseconds limit);
};

}  // namespace desktop::sentry_report
