/*
 * Runs one io_context on a fixed set of threads; the work guard keeps run() from returning while
 * idle, and the helper pools are services of the context, each created on first use.
 */
#include "runtime/runtime.hpp"

#include <boost/asio/detached.hpp>

#include "runtime/blocking.hpp"

namespace runtime {

boost::asio::thread_pool& blocking_pool(boost::asio::execution_context& context) {
    return boost::asio::use_service<detail::BlockingPool>(context).pool();
}

boost::asio::thread_pool& serial_thread(boost::asio::execution_context& context) {
    return boost::asio::use_service<detail::SerialThread>(context).pool();
}

boost::asio::thread_pool& brief_pool(boost::asio::execution_context& context) {
    return boost::asio::use_service<detail::BriefPool>(context).pool();
}

namespace {
thread_local bool event_loop_thread = false;
}

bool on_event_loop_thread() { return event_loop_thread; }

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(threads == 0 ? 1 : threads)), guard_(context_.get_executor()) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            // Set before run(), so every handler on this thread sees it.
            event_loop_thread = true;
            context_.run();
        });
}

Runtime::~Runtime() {
    guard_.reset();
    // stop() makes run() return even with work still queued; the joins then end the threads before
    // the context they use is destroyed.
    context_.stop();
    for (auto& t : threads_) t.join();
}

void Runtime::spawn(Task<void> task) { boost::asio::co_spawn(context_, std::move(task), boost::asio::detached); }

}  // namespace runtime
