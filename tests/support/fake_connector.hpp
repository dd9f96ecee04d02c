// A connector for engine tests that touches no device folder: it records every start and cancel, answers them
// as scripted (success by default; Busy, a configuration error …), and hands results in through the sender of
// a running device's run.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy_core/devices/connector.hpp"

namespace vc_test {

class FakeConnector final : public proxy_core::Connector {
public:
    struct Call {
        std::string op;  // "start" or "cancel"
        proxy_core::Job job;
        std::string device_id;
    };

    explicit FakeConnector(std::string kind = "fake", proxy_core::Capabilities caps = {true, true});

    std::string_view kind() const override { return kind_; }
    proxy_core::Capabilities capabilities() const override { return caps_; }
    proxy_core::Schema config_schema() const override { return {}; }
    proxy_core::Task<proxy_core::ConnectorResult> validate_config(const proxy_core::DeviceConfig&) override;
    proxy_core::Task<proxy_core::ConnectorResult> start_exam(const proxy_core::Job& job,
                                                             const proxy_core::DeviceConfig& device) override;
    proxy_core::Task<proxy_core::ConnectorResult> cancel_exam(const proxy_core::Job& job,
                                                              const proxy_core::DeviceConfig& device) override;
    // Runs until cancelled or until the engine closes the result channel.
    proxy_core::Task<proxy_core::ConnectorResult> run(proxy_core::DeviceConfig device,
                                                      proxy_core::ResultSender results) override;

    // Answers of the next start_exam / cancel_exam calls, in order; success once none is queued.
    void push_start(proxy_core::ConnectorResult answer);
    void push_cancel(proxy_core::ConnectorResult answer);

    std::vector<Call> calls() const;
    std::vector<Call> calls(std::string_view op) const;

    // Hands `result` to the engine through the run of its device, with an armed ack; none when that device
    // has no run or its channel is full or closed.
    std::optional<proxy_core::ResultAckWaiter> deliver(proxy_core::IncomingResult result);
    std::size_t active_runs() const;
    // Waits (up to 5 s) until `n` runs are active.
    bool wait_runs(std::size_t n) const;

private:
    std::string kind_;
    proxy_core::Capabilities caps_;
    mutable std::mutex mutex_;
    std::deque<proxy_core::ConnectorResult> start_answers_;
    std::deque<proxy_core::ConnectorResult> cancel_answers_;
    std::vector<Call> calls_;
    std::map<std::string, proxy_core::ResultSender> runs_;
};

}  // namespace vc_test
