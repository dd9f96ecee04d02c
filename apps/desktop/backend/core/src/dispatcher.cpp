#include "desktop/core/dispatcher.hpp"

#include <deque>
#include <mutex>
#include <stdexcept>

#include "runtime/blocking.hpp"

namespace desktop {

using proxy_core::json::Json;

namespace {

// Reads the state for an asynchronous row inside its task, as the arguments are read there too.
// Everything is taken by value: the task may outlive the dispatcher that started it.
runtime::Task<void> run_async_call(std::string_view name, unsigned receives,
                                   std::function<runtime::Task<void>(Ctx, Json, Answer)> run,
                                   std::shared_ptr<AppHandle> app, Json args, Answer answer) {
    if (auto ok = detail::check_args(name, args); !ok) {
        answer(std::unexpected(std::move(ok.error())));
        co_return;
    }
    auto ctx = detail::context(name, receives, app);
    if (!ctx) {
        answer(std::unexpected(std::move(ctx.error())));
        co_return;
    }
    auto task = run(std::move(*ctx), std::move(args), std::move(answer));
    co_await std::move(task);
}

// A blocking row's call on a thread of the blocking pool: the window's thread never waits on a file.
runtime::Task<void> run_blocking_call(std::string_view name, unsigned receives,
                                      std::function<void(Ctx, const Json&, const Answer&)> run,
                                      std::shared_ptr<AppHandle> app, Json args, Answer answer) {
    auto job = [&] {
        if (auto ok = detail::check_args(name, args); !ok) {
            answer(std::unexpected(std::move(ok.error())));
            return;
        }
        auto ctx = detail::context(name, receives, app);
        if (!ctx) {
            answer(std::unexpected(std::move(ctx.error())));
            return;
        }
        run(std::move(*ctx), args, answer);
    };
    co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace

// The turns of the asynchronous calls: at most `max_running` tasks of the page on the runtime at once, the rest
// waiting here in order. Shared with the tasks, which may outlive the dispatcher.
class CallGate : public std::enable_shared_from_this<CallGate> {
public:
    using Start = std::function<void()>;
    CallGate(std::size_t max_running, std::size_t max_waiting)
        : max_running_(max_running < 1 ? 1 : max_running), max_waiting_(max_waiting) {}

    // Runs `start` now or once a running call has ended; false when the queue is full (nothing was kept).
    bool enter(Start start) {
        {
            std::lock_guard lock(mu_);
            if (running_ >= max_running_) {
                if (waiting_.size() >= max_waiting_) return false;
                waiting_.push_back(std::move(start));
                return true;
            }
            ++running_;
        }
        start();
        return true;
    }

    // A running call has ended: the next waiting one takes its turn.
    void leave() {
        Start next;
        {
            std::lock_guard lock(mu_);
            if (waiting_.empty()) {
                --running_;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        next();
    }

private:
    const std::size_t max_running_;
    const std::size_t max_waiting_;
    std::mutex mu_;
    std::size_t running_ = 0;
    std::deque<Start> waiting_;
};

bool replace_command(std::vector<Command>& table, Command command) {
    for (auto& row : table) {
        if (row.name == command.name) {
            row = std::move(command);
            return true;
        }
    }
    return false;
}

// ---- dispatcher ---------------------------------------------------------------------------------------------

CommandDispatcher::CommandDispatcher(runtime::Executor executor, std::vector<Command> table, std::size_t max_running,
                                     std::size_t max_waiting)
    : executor_(std::move(executor)),
      table_(std::move(table)),
      gate_(std::make_shared<CallGate>(max_running, max_waiting)),
      lane_(std::make_shared<CallGate>(1, max_waiting)) {
    for (std::size_t i = 0; i < table_.size(); ++i) {
        if (!index_.emplace(table_[i].name, i).second)
            throw std::invalid_argument("command given twice: " + std::string(table_[i].name));
    }
}

bool CommandDispatcher::operator()(Call call) const {
    auto found = index_.find(call.name);
    if (found == index_.end()) return false;
    const Command& command = table_[found->second];
    if (command.mode == Mode::blocking_pool) {
        auto parts = std::make_shared<Call>(std::move(call));
        auto start = [executor = executor_, lane = lane_, name = command.name, receives = command.receives,
                      run = command.run_sync, parts] {
            boost::asio::co_spawn(executor,
                                  run_blocking_call(name, receives, run, std::move(parts->app), std::move(parts->args),
                                                    std::move(parts->answer)),
                                  [lane](std::exception_ptr) { lane->leave(); });
        };
        if (!lane_->enter(std::move(start))) parts->answer(std::unexpected(std::string(kCommandsBusy)));
        return true;
    }
    // The call's parts are shared by the start and the refusal: only one of them runs.
    auto parts = std::make_shared<Call>(std::move(call));
    auto start = [executor = executor_, gate = gate_, name = command.name, receives = command.receives,
                  run = command.run_async, parts] {
        // The turn ends when the task does, however it ends; the next call is spawned from here.
        boost::asio::co_spawn(executor,
                              run_async_call(name, receives, run, std::move(parts->app), std::move(parts->args),
                                             std::move(parts->answer)),
                              [gate](std::exception_ptr) { gate->leave(); });
    };
    if (!gate_->enter(std::move(start))) parts->answer(std::unexpected(std::string(kCommandsBusy)));
    return true;
}

}  // namespace desktop
