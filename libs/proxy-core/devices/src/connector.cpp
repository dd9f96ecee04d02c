/*
 * Keeps connectors by their kind and splits a one-shot channel into an acknowledgement and its
 * waiter, through which the engine's answer about a result travels back.
 */
#include "proxy_core/devices/connector.hpp"

namespace proxy_core {

Task<bool> ResultAckWaiter::wait() {
    auto answer = co_await receiver_.recv();
    // No answer at all counts as false here; answer() keeps that case apart as none.
    co_return answer.value_or(false);
}

Task<std::optional<bool>> ResultAckWaiter::answer() { co_return co_await receiver_.recv(); }

Task<void> Connector::watch_taken(DeviceConfig, runtime::Sender<std::string>) { co_return; }

std::pair<ResultAck, ResultAckWaiter> make_result_ack() {
    auto [tx, rx] = runtime::oneshot<bool>();
    return {ResultAck(std::move(tx)), ResultAckWaiter(std::move(rx))};
}

void ConnectorRegistry::register_connector(std::shared_ptr<Connector> connector) {
    std::string kind(connector->kind());
    // The key is copied out before the pointer is moved; a second connector of one kind replaces
    // the first.
    connectors_.insert_or_assign(std::move(kind), std::move(connector));
}

std::shared_ptr<Connector> ConnectorRegistry::get(std::string_view kind) const {
    auto it = connectors_.find(std::string(kind));
    return it == connectors_.end() ? nullptr : it->second;
}

std::vector<std::string> ConnectorRegistry::kinds() const {
    std::vector<std::string> out;
    out.reserve(connectors_.size());
    for (const auto& [kind, _] : connectors_) out.push_back(kind);
    return out;
}

}  // namespace proxy_core
