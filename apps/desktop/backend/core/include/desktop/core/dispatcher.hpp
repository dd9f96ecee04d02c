// The shape of a named command (name, argument keys and types, what the handler also receives, synchronous or
// asynchronous), the argument reader every handler uses, and the dispatcher that reads a call's JSON arguments
// strictly, runs the handler on the runtime's blocking pool or as a task on the runtime, never on the calling
// thread (the window's), and answers every call once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "desktop/core/app_core.hpp"
#include "desktop/core/state.hpp"
#include "platform/shell.hpp"
#include "proxy_core/records/device.hpp"
#include "proxy_core/records/json.hpp"
#include "runtime/core.hpp"

namespace desktop {

// What handlers need of the window shell's application; the shell implements it, tests fake it.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // The state registered as the shell's shared application state; none before registration.
    virtual std::shared_ptr<AppState> state() const = 0;
    // The application data directory as the shell resolves it, or the shell's error text.
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
    virtual platform::Opener& opener() = 0;
    virtual platform::LoginItemService& login_items() = 0;
    // Lets error reports be sent, or holds them back, from now on (the shell's error-report client).
    virtual void set_error_reporting(bool enabled) = 0;
    virtual std::filesystem::path temp_dir() const = 0;
    // Restarts the program: the shell ends it through its exit sequence and starts it anew; until then the
    // caller returns and restarting() tells whoever runs meanwhile to begin nothing new.
    virtual void restart() = 0;
    virtual bool restarting() const { return false; }
};

// The per-call projection of the state.
AppCore core(const AppState& state);

// A handler's answer: the JSON value, or the German text the page shows as it is.
using Reply = std::expected<proxy_core::json::OJson, std::string>;
using Answer = std::function<void(Reply)>;

// One call of the page as the shell hands it over.
struct Call {
    std::string name;
    proxy_core::json::Json args = proxy_core::json::Json::object();
    std::shared_ptr<AppHandle> app;
    Answer answer;  // called exactly once, from a thread of the blocking pool or of the runtime, never the caller's
};

// Where a row's handler runs. blocking_pool: a plain function that may block on files, one call after another in
// the order the page made them, on a thread of the runtime's blocking pool. runtime_task: a task on the runtime.
enum class Mode { blocking_pool, runtime_task };
enum class ArgType { text, optional_text, u32, u64, boolean, device_config, customer_hit };

// What a handler receives besides its page arguments.
inline constexpr unsigned kNothing = 0;
inline constexpr unsigned kState = 1;
inline constexpr unsigned kApp = 2;

// What a handler gets to work with: only what its row says it receives, the rest left empty.
struct Ctx {
    std::string_view command;
    std::shared_ptr<AppState> state;
    std::shared_ptr<AppHandle> app;
};

template <class T>
struct Arg {
    std::string_view key;
};
template <class T>
constexpr Arg<T> arg(std::string_view key) {
    return Arg<T>{key};
}

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool operator==(const ArgSpec&) const = default;
};

struct Command {
    std::string_view name;  // a string literal: calls and their tasks keep views of it
    Mode mode = Mode::blocking_pool;
    unsigned receives = kNothing;
    std::vector<ArgSpec> args;
    // Reads the arguments and runs the handler; answers on every path.
    std::function<void(Ctx, const proxy_core::json::Json&, const Answer&)> run_sync;
    std::function<runtime::Task<void>(Ctx, proxy_core::json::Json, Answer)> run_async;
};

namespace detail {

template <class T>
struct ArgKind;
template <>
struct ArgKind<std::string> {
    static constexpr ArgType type = ArgType::text;
};
template <>
struct ArgKind<std::optional<std::string>> {
    static constexpr ArgType type = ArgType::optional_text;
};
template <>
struct ArgKind<std::uint32_t> {
    static constexpr ArgType type = ArgType::u32;
};
template <>
struct ArgKind<std::uint64_t> {
    static constexpr ArgType type = ArgType::u64;
};
template <>
struct ArgKind<bool> {
    static constexpr ArgType type = ArgType::boolean;
};
template <>
struct ArgKind<proxy_core::DeviceConfig> {
    static constexpr ArgType type = ArgType::device_config;
};
template <>
struct ArgKind<CustomerHit> {
    static constexpr ArgType type = ArgType::customer_hit;
};

// The call's value under `key` as T, or the reason it cannot be read. A text argument is an id, a name or a short
// text of at most kMaxNameBytes, except `dest`, a path each of whose parts is at most that long; a record's ids,
// names and values are held to the same limits.
template <class T>
proxy_core::json::Result<T> read_arg(const proxy_core::json::Json& args, std::string_view key);
template <>
proxy_core::json::Result<std::string> read_arg<std::string>(const proxy_core::json::Json&, std::string_view);
template <>
proxy_core::json::Result<std::optional<std::string>> read_arg<std::optional<std::string>>(const proxy_core::json::Json&,
                                                                                          std::string_view);
template <>
proxy_core::json::Result<std::uint32_t> read_arg<std::uint32_t>(const proxy_core::json::Json&, std::string_view);
template <>
proxy_core::json::Result<std::uint64_t> read_arg<std::uint64_t>(const proxy_core::json::Json&, std::string_view);
template <>
proxy_core::json::Result<bool> read_arg<bool>(const proxy_core::json::Json&, std::string_view);
template <>
proxy_core::json::Result<proxy_core::DeviceConfig> read_arg<proxy_core::DeviceConfig>(const proxy_core::json::Json&,
                                                                                      std::string_view);
template <>
proxy_core::json::Result<CustomerHit> read_arg<CustomerHit>(const proxy_core::json::Json&, std::string_view);

// How deep a call's arguments may nest, the arguments object itself counted as the first level.
inline constexpr std::size_t kMaxArgDepth = 64;
// How much of a text from the page an error text or the event log echoes.
inline constexpr std::size_t kShownTextBytes = 200;
// The longest error text a call answers with.
inline constexpr std::size_t kMaxErrorBytes = 1000;
// The longest text anywhere in a call's arguments: a path may be this long (PATH_MAX).
inline constexpr std::size_t kMaxTextBytes = 4096;
// The longest id, name, file name, part of a path and member name in a call's arguments (NAME_MAX).
inline constexpr std::size_t kMaxNameBytes = 255;

// A value from the page as an error text or the log echoes it: UTF-8, control characters written out, cut to
// kShownTextBytes.
std::string shown(std::string_view value);
// Why an argument could not be read, in German ("Feld „x“ fehlt"); a refusal of ours is German already, the
// reader's own words stay in the log.
std::string german_detail(const proxy_core::json::JsonError& error);
// The answer when an argument cannot be read: "Ungültige Eingabe für „{key}“: {detail}", `detail` in German; the
// command goes to the log.
std::string arg_error(std::string_view command, std::string_view key, std::string_view detail);
// The shell's answer when a handler needs the state and none is registered.
std::string state_error(std::string_view command);
// The answer of a handler that failed with an exception rather than a text.
std::string internal_error(std::string_view command, std::string_view what);

// Whether a call's arguments may be read at all: a JSON object, nested at most kMaxArgDepth levels, whose texts
// and names are all UTF-8 without a control character (the search text `query` may hold them), texts at most
// kMaxTextBytes and names at most kMaxNameBytes long. Walks the value without recursion; the German argument error
// otherwise.
std::expected<void, std::string> check_args(std::string_view command, const proxy_core::json::Json& args);
// The reply with its error text cleaned (UTF-8, control characters written out) and cut to kMaxErrorBytes: errors
// may echo what the page sent.
Reply bounded(Reply reply);

// The context for a row, or the shell's error when the state it needs is not registered.
std::expected<Ctx, std::string> context(std::string_view command, unsigned receives,
                                        const std::shared_ptr<AppHandle>& app);

template <class... A>
std::expected<std::tuple<A...>, std::string> read_args(std::string_view command, const proxy_core::json::Json& args,
                                                       const std::tuple<Arg<A>...>& keys) {
    std::string error;
    auto read_one = [&]<class T>(const Arg<T>& a) -> std::optional<T> {
        if (!error.empty()) return std::nullopt;
        auto v = read_arg<T>(args, a.key);
        if (!v) {
            error = arg_error(command, a.key, german_detail(v.error()));
            return std::nullopt;
        }
        return std::optional<T>(std::move(*v));
    };
    // Braced initialisation reads the arguments in their declared order and stops at the first failure.
    auto values = std::apply([&](const auto&... a) { return std::tuple<std::optional<A>...>{read_one(a)...}; }, keys);
    if (!error.empty()) return std::unexpected(std::move(error));
    return std::apply([](auto&... v) { return std::tuple<A...>{std::move(*v)...}; }, values);
}

template <class... A>
void run_sync(Reply (*handler)(const Ctx&, A...), const std::tuple<Arg<A>...>& keys, Ctx ctx,
              const proxy_core::json::Json& args, const Answer& answer) {
    Reply reply;
    try {
        auto values = read_args<A...>(ctx.command, args, keys);
        if (!values) {
            reply = std::unexpected(std::move(values.error()));
        } else {
            reply = std::apply([&](auto&&... v) { return handler(ctx, std::move(v)...); }, std::move(*values));
        }
    } catch (const std::exception& e) {
        reply = std::unexpected(internal_error(ctx.command, e.what()));
    }
    answer(bounded(std::move(reply)));
}

template <class... A>
runtime::Task<void> run_async(runtime::Task<Reply> (*handler)(Ctx, A...), std::tuple<Arg<A>...> keys, Ctx ctx,
                              proxy_core::json::Json args, Answer answer) {
    Reply reply;
    try {
        auto values = read_args<A...>(ctx.command, args, keys);
        if (!values) {
            reply = std::unexpected(std::move(values.error()));
        } else {
            // Named first: g++ 12 mishandles lambda temporaries inside a co_await expression.
            auto task = std::apply([&](auto&&... v) { return handler(ctx, std::move(v)...); }, std::move(*values));
            reply = co_await std::move(task);
        }
    } catch (const std::exception& e) {
        reply = std::unexpected(internal_error(ctx.command, e.what()));
    }
    answer(bounded(std::move(reply)));
}

}  // namespace detail

// A row whose handler runs to its end on the blocking pool, after the calls of such rows made before it.
template <class... A>
Command sync_command(std::string_view name, unsigned receives, Reply (*handler)(const Ctx&, A...), Arg<A>... keys) {
    std::tuple<Arg<A>...> k{keys...};
    Command c{name, Mode::blocking_pool, receives, {ArgSpec{keys.key, detail::ArgKind<A>::type}...}, {}, {}};
    c.run_sync = [handler, k](Ctx ctx, const proxy_core::json::Json& args, const Answer& answer) {
        detail::run_sync<A...>(handler, k, std::move(ctx), args, answer);
    };
    return c;
}

// A row whose handler runs as a task on the runtime; the task reads the arguments too.
template <class... A>
Command async_command(std::string_view name, unsigned receives, runtime::Task<Reply> (*handler)(Ctx, A...),
                      Arg<A>... keys) {
    std::tuple<Arg<A>...> k{keys...};
    Command c{name, Mode::runtime_task, receives, {ArgSpec{keys.key, detail::ArgKind<A>::type}...}, {}, {}};
    c.run_async = [handler, k](Ctx ctx, proxy_core::json::Json args, Answer answer) {
        return detail::run_async<A...>(handler, k, std::move(ctx), std::move(args), std::move(answer));
    };
    return c;
}

// Puts `command` in place of the row with its name; false when the table has no such row.
bool replace_command(std::vector<Command>& table, Command command);

// How many of the page's asynchronous calls run on the runtime at once, and how many more wait for their turn in
// the dispatcher's own queue: the engine shares the runtime and its blocking pool, and its work must never queue
// behind a flood of the page's calls. A call beyond both is refused with kCommandsBusy. The blocking rows run one
// at a time, with a queue of the same bound of their own.
inline constexpr std::size_t kMaxRunningCalls = 8;
inline constexpr std::size_t kMaxWaitingCalls = 512;
inline constexpr const char* kCommandsBusy =
    "Die Anwendung ist mit Anfragen der Seite ausgelastet. Bitte versuchen Sie es gleich noch einmal.";

class CallGate;

// Routes calls by exact name. Keeps no state between calls but the turns of the asynchronous ones.
class CommandDispatcher {
public:
    CommandDispatcher(runtime::Executor executor, std::vector<Command> table,
                      std::size_t max_running = kMaxRunningCalls, std::size_t max_waiting = kMaxWaitingCalls);

    // True when the name is one of the table's (the call is then answered now or later); false leaves the call
    // untouched for the shell to answer.
    bool operator()(Call call) const;

    const std::vector<Command>& table() const { return table_; }

private:
    runtime::Executor executor_;
    std::vector<Command> table_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::shared_ptr<CallGate> gate_;
    std::shared_ptr<CallGate> lane_;  // the blocking rows: one at a time, in call order
};

}  // namespace desktop
