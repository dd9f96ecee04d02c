#include "desktop/core/dispatcher.hpp"

#include <stdexcept>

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

}  // namespace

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

CommandDispatcher::CommandDispatcher(runtime::Executor executor, std::vector<Command> table)
    : executor_(std::move(executor)), table_(std::move(table)) {
    for (std::size_t i = 0; i < table_.size(); ++i) {
        if (!index_.emplace(table_[i].name, i).second)
            throw std::invalid_argument("command given twice: " + std::string(table_[i].name));
    }
}

bool CommandDispatcher::operator()(Call call) const {
    auto found = index_.find(call.name);
    if (found == index_.end()) return false;
    const Command& command = table_[found->second];
    if (command.mode == Mode::sync) {
        auto ctx = detail::context(command.name, command.receives, call.app);
        if (auto ok = detail::check_args(command.name, call.args); !ok) {
            call.answer(std::unexpected(std::move(ok.error())));
        } else if (!ctx) {
            call.answer(std::unexpected(std::move(ctx.error())));
        } else {
            command.run_sync(std::move(*ctx), call.args, call.answer);
        }
        return true;
    }
    boost::asio::co_spawn(executor_,
                          run_async_call(command.name, command.receives, command.run_async, std::move(call.app),
                                         std::move(call.args), std::move(call.answer)),
                          boost::asio::detached);
    return true;
}

}  // namespace desktop
