/*
 * Covers the pieces between device connectors and the engine that stores their results: the
 * registry, device configuration JSON, error texts, and the acknowledgement attached to each
 * result. `make_result_ack` returns a linked pair; the ack travels with the `IncomingResult` while
 * the waiter stays with the sender, which suspends until it is answered. An ack destroyed without
 * an answer counts as "not stored", so a sender is not left hanging. The ack tests drive this by
 * hand on an `io_context`, using `poll()` to stop midway and `run()` to finish.
 */
#include "proxy_core/devices/connector.hpp"

#include <cerrno>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <runtime/channel.hpp>
#include <gtest/gtest.h>

namespace connector_test_file {

using namespace proxy_core;
using proxy_core::json::parse;
namespace asio = boost::asio;

namespace {

// Stands in for a real device: `run` delivers a single result and ends, and the order calls return
// fixed errors.
class FakeConnector : public Connector {
public:
    explicit FakeConnector(std::string kind) : kind_(std::move(kind)) {}
    std::string_view kind() const override { return kind_; }
    Capabilities capabilities() const override { return {true, false}; }
    Schema config_schema() const override { return {}; }
    Task<ConnectorResult> validate_config(const DeviceConfig&) override { co_return ConnectorResult{}; }
    Task<ConnectorResult> start_exam(const Job&, const DeviceConfig&) override {
        co_return std::unexpected(ConnectorError::busy());
    }
    Task<ConnectorResult> cancel_exam(const Job&, const DeviceConfig&) override {
        co_return std::unexpected(ConnectorError::unsupported());
    }
    // Both parameters are taken by value because a coroutine outlives the call expression;
    // references could dangle after the first suspension.
    Task<ConnectorResult> run(DeviceConfig device, ResultSender results) override {
        // Hands one result over and reports whether the engine stored it.
        auto [ack, waiter] = make_result_ack();
        IncomingResult r;
        r.device_id = device.id;
        r.result_id = Uuid::new_v4();
        r.ack = std::move(ack);
        // Moving the result hands its ack to the receiving side, so from here on this coroutine
        // can merely wait. A closed channel makes `send` yield false.
        if (!co_await results.send(std::move(r))) co_return std::unexpected(ConnectorError::io("closed"));
        if (!co_await waiter.wait()) co_return std::unexpected(ConnectorError::io("not stored"));
        co_return ConnectorResult{};
    }

private:
    std::string kind_;
};

}  // namespace

TEST(Registry, ExactKindsAndReplacement) {
    ConnectorRegistry reg;
    EXPECT_TRUE(reg.kinds().empty());
    auto first = std::make_shared<FakeConnector>("gdt");
    auto second = std::make_shared<FakeConnector>("gdt");
    reg.register_connector(first);
    // Lookup is by exact string: no case folding, no trimming, and an unknown kind gives a null
    // pointer.
    for (const char* k : {"GDT", " gdt", "gdt ", ""}) EXPECT_EQ(reg.get(k), nullptr) << k;
    EXPECT_EQ(reg.get("gdt"), first);
    reg.register_connector(second);
    EXPECT_EQ(reg.get("gdt"), second);
    EXPECT_EQ(first.use_count(), 1);  // the old handle was released
    EXPECT_EQ(reg.kinds(), std::vector<std::string>{"gdt"});
}

TEST(DeviceConfig, JsonReadAndWrite) {
    // Unknown fields such as `x` are ignored, field order is free, and a missing `shared_with`
    // reads as an empty list.
    auto d =
        DeviceConfig::from_json(
            parse(R"({"values":{"import_dir":"/i","export_dir":"/e"},"x":1,"connector":"gdt","name":"EKG","id":"d1"})")
                .value())
            .value();
    EXPECT_TRUE(d.shared_with.empty());
    // Top-level fields are written in a fixed order, while `values` comes out sorted by key:
    // `export_dir` now precedes `import_dir`.
    EXPECT_EQ(
        json::dump(d.to_json()),
        R"({"id":"d1","name":"EKG","connector":"gdt","values":{"export_dir":"/e","import_dir":"/i"},"shared_with":[]})");
    d.shared_with = {"c1", "c2"};
    EXPECT_EQ(DeviceConfig::from_json(parse(json::dump(d.to_json())).value()).value(), d);

    EXPECT_EQ(DeviceConfig::from_json(parse(R"({"id":"d","name":"n","connector":"gdt"})").value()).error().message,
              "missing field `values`");
    // `values` must be an object and `shared_with` must hold strings; a wrong type fails the whole
    // read instead of being skipped.
    EXPECT_FALSE(DeviceConfig::from_json(parse(R"({"id":"d","name":"n","connector":"gdt","values":[]})").value()));
    EXPECT_FALSE(DeviceConfig::from_json(
        parse(R"({"id":"d","name":"n","connector":"gdt","values":{},"shared_with":[1]})").value()));
    EXPECT_EQ(json::dump(Capabilities{true, true}.to_json()), R"({"supports_orders":true,"supports_cancel":true})");
}

TEST(ConnectorError, DisplayTexts) {
    EXPECT_EQ(ConnectorError::busy().message(), "Gerät ist beschäftigt");
    EXPECT_EQ(ConnectorError::unsupported().message(), "Operation nicht unterstützt");
    EXPECT_EQ(ConnectorError::config("Exportordner fehlt").message(), "Konfigurationsfehler: Exportordner fehlt");
    // This code belongs to the generic category, whereas the next test builds its codes from the
    // system category; the German text has to be found for both.
    auto io = ConnectorError::io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(io.message(), "I/O-Fehler: Datei oder Ordner nicht vorhanden");
    EXPECT_EQ(io.detail, std::make_error_code(std::errc::no_such_file_or_directory).message());  // for the log
    EXPECT_EQ(ConnectorError::io("Datei verschwunden").message(), "I/O-Fehler: Datei verschwunden");
}

// What the jobs list shows and the cloud gets is German for the common system errors; the English stays in
// `detail`, for the log.
TEST(ConnectorError, SystemErrorsInGerman) {
    const struct {
        int code;
        std::string german;
    } cases[] = {
        {EACCES, "Zugriff verweigert"},
        {ENOENT, "Datei oder Ordner nicht vorhanden"},
        {EISDIR, "Ist ein Ordner"},
        {ENOSPC, "Kein Platz mehr auf dem Datenträger"},
    };
    for (const auto& c : cases) {
        const std::error_code ec(c.code, std::system_category());
        const auto english = ec.message();
        // Both factories must translate alike, so the check compares the ending after the colon
        // and leaves their prefixes open.
        for (const auto& e : {ConnectorError::io(ec), ConnectorError::absent(ec)}) {
            EXPECT_TRUE(e.message().ends_with(": " + c.german)) << e.message();
            EXPECT_EQ(e.message().find(english), std::string::npos) << e.message();
            EXPECT_EQ(e.detail, english);
        }
    }
}

// Two orders are covered: `early` is answered before its waiter runs, so the answer must be kept,
// and `late` is answered while its waiter is suspended, so it must be woken.
TEST(ResultAck, WaiterSeesTheAnswerWhetherItCameBeforeOrAfter) {
    asio::io_context io;
    std::vector<bool> answers;
    // The coroutine refers back to this lambda for `answers`, so the lambda has to stay alive
    // until `io.run()` returns. The waiter is passed by value and lives in the coroutine itself.
    auto waiter_task = [&](ResultAckWaiter w) -> asio::awaitable<void> { answers.push_back(co_await w.wait()); };

    auto [early, early_w] = make_result_ack();
    early.stored();
    asio::co_spawn(io, waiter_task(std::move(early_w)), asio::detached);

    auto [late, late_w] = make_result_ack();
    asio::co_spawn(io, waiter_task(std::move(late_w)), asio::detached);
    // `poll()` runs what is ready and returns. The suspended coroutine still counts as work, so
    // the context does not stop and the later `run()` needs no `restart()`.
    io.poll();
    EXPECT_EQ(answers, std::vector<bool>{true});
    late.complete(false);
    late.complete(true);  // the first answer holds
    io.run();
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
}

TEST(ResultAck, DroppedUnansweredMeansNotStored) {
    asio::io_context io;
    // Three states matter: empty while the waiter is suspended, then true or false once answered.
    // `EXPECT_FALSE(answer)` therefore checks that no answer has arrived, while comparing with
    // `false` demands one.
    std::optional<bool> answer;
    auto [ack, waiter] = make_result_ack();
    IncomingResult result;
    result.ack = std::move(ack);
    asio::co_spawn(
        io, [&, w = std::move(waiter)]() mutable -> asio::awaitable<void> { answer = co_await w.wait(); },
        asio::detached);
    io.poll();
    EXPECT_FALSE(answer);
    IncomingResult moved = std::move(result);  // moving the result keeps the ack pending
    io.poll();
    EXPECT_FALSE(answer);
    { auto gone = std::move(moved); }
    io.run();
    EXPECT_EQ(answer, false);
}

TEST(ResultAck, AnsweredFromAnotherThread) {
    asio::io_context io;
    std::optional<bool> answer;
    auto [ack, waiter] = make_result_ack();
    asio::co_spawn(
        io, [&, w = std::move(waiter)]() mutable -> asio::awaitable<void> { answer = co_await w.wait(); },
        asio::detached);
    // The answer may land before or during `io.run()`. The waiting coroutine keeps `run()` from
    // returning early, so no sleep or extra synchronisation is needed.
    std::thread t([a = std::move(ack)]() mutable { a.stored(); });
    io.run();
    t.join();
    EXPECT_EQ(answer, true);
}

// Plays both sides on one context: the connector sends and waits, the second coroutine acts as the
// engine. `store` decides whether the ack is answered, and the connector's outcome must follow it.
TEST(ResultAck, RunWaitsForTheEngineThroughTheChannel) {
    for (bool store : {true, false}) {
        asio::io_context io;
        auto [tx, rx] = runtime::channel<IncomingResult>(256);
        FakeConnector connector("gdt");
        std::optional<ConnectorResult> outcome;
        DeviceConfig device{"d1", "EKG", "gdt", json::Json::object(), {}};
        asio::co_spawn(
            io,
            [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                // `device` and `outcome` are captured by reference, which holds because `io.run()`
                // finishes both coroutines before this loop pass ends.
                outcome = co_await connector.run(device, std::move(tx));
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                auto result = co_await rx.recv();
                EXPECT_EQ(result->device_id, "d1");
                if (store) result->ack.stored();
                // Not storing: the result is dropped with its ack unanswered.
            },
            asio::detached);
        io.run();
        // Filled when `run` returned at all; an empty value would mean the connector was still
        // stuck waiting.
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->has_value(), store);
    }
}

// Here nobody ever receives the result. Destroying the channel destroys its buffer, and with it
// the ack, which has to release the sender.
TEST(ResultAck, ResultsLeftInAClosedChannelAnswerNotStored) {
    asio::io_context io;
    std::optional<bool> answer;
    auto [ack, waiter] = make_result_ack();
    {
        auto [tx, rx] = runtime::channel<IncomingResult>(4);
        IncomingResult r;
        r.ack = std::move(ack);
        // Confirms that the result really sits in the buffer; otherwise the ack could have been
        // dropped by a failed send and the test would prove nothing.
        ASSERT_EQ(tx.try_send(std::move(r)), runtime::TrySend::Sent);
    }  // the engine's receiver goes away with the result still buffered
    // Waiting starts after the ack is gone, so the "not stored" answer has to be remembered for a
    // late waiter.
    asio::co_spawn(
        io, [&, w = std::move(waiter)]() mutable -> asio::awaitable<void> { answer = co_await w.wait(); },
        asio::detached);
    io.run();
    EXPECT_EQ(answer, false);
}

}  // namespace connector_test_file
