// The seam between the relay engine and the code that serves one kind of device: the connector interface,
// the result a connector hands to the engine (with the engine's acknowledgement), and the registry of
// connectors by kind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy_core/records/device.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/records/json.hpp"
#include "proxy_core/devices/schema.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace proxy_core {

template <typename T>
using Task = boost::asio::awaitable<T>;

// The engine's answer to one result: completed with true once the result is stored durably, false when it
// could not be stored for now (a full disk): the connector keeps the source files and offers the result again
// later. Dropped without an answer counts as false too, but the files wait for the next start (the result
// goes nowhere as things stand, or the engine stopped).
class ResultAck {
public:
    ResultAck() = default;
    explicit ResultAck(runtime::OneshotSender<bool> sender) : sender_(std::move(sender)) {}

    // The first call decides; later calls do nothing.
    void complete(bool stored) {
        if (sender_) {
            sender_->send(stored);
            sender_.reset();
        }
    }
    void stored() { complete(true); }
    bool armed() const { return sender_.has_value(); }

private:
    std::optional<runtime::OneshotSender<bool>> sender_;
};

// The connector's side: waits for the engine's answer.
class ResultAckWaiter {
public:
    explicit ResultAckWaiter(runtime::OneshotReceiver<bool> receiver) : receiver_(std::move(receiver)) {}

    // True only when the engine confirmed that it stored the result.
    Task<bool> wait();
    // The answer itself: none when the ack was dropped unanswered.
    Task<std::optional<bool>> answer();
    // The same wait for runtime::select (yields std::nullopt when the ack was dropped unanswered).
    runtime::OneshotCase<bool> wait_case() { return receiver_.recv_case(); }

private:
    runtime::OneshotReceiver<bool> receiver_;
};

std::pair<ResultAck, ResultAckWaiter> make_result_ack();

// One device result handed to the engine.
struct IncomingResult {
    std::string device_id;
    Uuid result_id;                           // version 4; the queue key and the spool folder name
    std::optional<std::string> patient_ref;   // GDT 3000
    std::optional<std::string> patient_svnr;  // GDT 3105
    std::optional<PatientMatch> patient_match;
    std::vector<Measurement> values;
    std::vector<std::filesystem::path> attachments;  // copies in the spool
    std::vector<std::string> notes;                  // German, one per attachment not taken over
    // Attachments not copied yet (a copy failed, so none was kept): the engine copies them before it stores.
    std::vector<std::filesystem::path> pending_copies;
    std::optional<SourceFile> source;
    ResultAck ack;  // the engine completes it once the result is stored
};

// The sending end of the engine's result channel.
using ResultSender = runtime::Sender<IncomingResult>;

// A connector. One object serves all devices of its kind at once, from any runtime thread.
// Arguments passed by reference must outlive the returned task (callers co_await it directly).
class Connector {
public:
    virtual ~Connector() = default;

    virtual std::string_view kind() const = 0;
    virtual Capabilities capabilities() const = 0;
    virtual Schema config_schema() const = 0;
    virtual Task<ConnectorResult> validate_config(const DeviceConfig& device) = 0;
    virtual Task<ConnectorResult> start_exam(const Job& job, const DeviceConfig& device) = 0;
    virtual Task<ConnectorResult> cancel_exam(const Job& job, const DeviceConfig& device) = 0;
    // Serves the device for as long as the engine runs; waits for room rather than dropping a result.
    // Hands each result over with an armed `ack` and removes its source files only after the ack says stored.
    virtual Task<ConnectorResult> run(DeviceConfig device, ResultSender results) = 0;
    // Sends the device's id each time the device takes a file it was given, so that a job waiting for the busy
    // device goes at once; runs for as long as the engine does. A connector that cannot tell returns at once.
    virtual Task<void> watch_taken(DeviceConfig device, runtime::Sender<std::string> taken);
};

// Connectors by kind. Filled right after creation, then only read.
class ConnectorRegistry {
public:
    ConnectorRegistry() = default;

    // Stores under `connector->kind()`, replacing a connector of the same kind.
    void register_connector(std::shared_ptr<Connector> connector);
    // Exact, case-sensitive kind; null when unknown.
    std::shared_ptr<Connector> get(std::string_view kind) const;
    // In the map's order; callers that show them sort first.
    std::vector<std::string> kinds() const;

private:
    std::unordered_map<std::string, std::shared_ptr<Connector>> connectors_;
};

}  // namespace proxy_core
