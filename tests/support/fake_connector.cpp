/*
 * Plays a device connector from a script: start and cancel calls are logged and answered from
 * queues the test fills, and a default result is returned once a queue is empty. While run() is
 * active, its sender is registered under the device id, and deliver() uses it to inject results as
 * if the device had sent them. One mutex guards the log, the queues and the registered senders,
 * and no coroutine here suspends while holding it.
 */
#include "support/fake_connector.hpp"

#include <chrono>
#include <thread>

#include "runtime/select.hpp"

namespace vc_test {

using namespace proxy_core;

FakeConnector::FakeConnector(std::string kind, Capabilities caps) : kind_(std::move(kind)), caps_(caps) {}

Task<ConnectorResult> FakeConnector::validate_config(const DeviceConfig&) { co_return ConnectorResult{}; }

Task<ConnectorResult> FakeConnector::start_exam(const Job& job, const DeviceConfig& device) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{"start", job, device.id});
    if (start_answers_.empty()) co_return ConnectorResult{};
    auto answer = std::move(start_answers_.front());
    start_answers_.pop_front();
    co_return answer;
}

Task<ConnectorResult> FakeConnector::cancel_exam(const Job& job, const DeviceConfig& device) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{"cancel", job, device.id});
    if (cancel_answers_.empty()) co_return ConnectorResult{};
    auto answer = std::move(cancel_answers_.front());
    cancel_answers_.pop_front();
    co_return answer;
}

Task<ConnectorResult> FakeConnector::run(DeviceConfig device, ResultSender results) {
    {
        std::lock_guard lock(mutex_);
        // A second run for the same device id replaces the registered sender.
        runs_.insert_or_assign(device.id, results);
    }
    // Unregisters the run however the coroutine ends: by returning, by an exception or by being
    // destroyed while suspended.
    struct Leave {
        FakeConnector* self;
        std::string id;
        ~Leave() {
            std::lock_guard lock(self->mutex_);
            self->runs_.erase(id);
        }
    } leave{this, device.id};
    while (!results.is_closed()) co_await runtime::sleep_for(std::chrono::milliseconds(5));
    co_return ConnectorResult{};
}

void FakeConnector::push_start(ConnectorResult answer) {
    std::lock_guard lock(mutex_);
    start_answers_.push_back(std::move(answer));
}

void FakeConnector::push_cancel(ConnectorResult answer) {
    std::lock_guard lock(mutex_);
    cancel_answers_.push_back(std::move(answer));
}

std::vector<FakeConnector::Call> FakeConnector::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeConnector::Call> FakeConnector::calls(std::string_view op) const {
    std::vector<Call> out;
    // calls() locks and returns a copy, so the filter works on a snapshot and takes no lock
    // itself.
    for (auto& c : calls())
        if (c.op == op) out.push_back(c);
    return out;
}

// Returns nothing when the device has no active run or its channel does not take the result. The
// lock is held throughout, so the run cannot unregister in between.
std::optional<ResultAckWaiter> FakeConnector::deliver(IncomingResult result) {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(result.device_id);
    if (it == runs_.end()) return std::nullopt;
    auto [ack, waiter] = make_result_ack();
    result.ack = std::move(ack);
    if (it->second.try_send(std::move(result)) != runtime::TrySend::Sent) return std::nullopt;
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(waiter);
}

std::size_t FakeConnector::active_runs() const {
    std::lock_guard lock(mutex_);
    return runs_.size();
}

// Waits for exactly `n` runs, not at least `n`, polling for about five seconds. It blocks the
// calling thread, so the runs must progress on another one.
bool FakeConnector::wait_runs(std::size_t n) const {
    for (int i = 0; i < 5000; ++i) {
        if (active_runs() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return active_runs() == n;
}

}  // namespace vc_test
