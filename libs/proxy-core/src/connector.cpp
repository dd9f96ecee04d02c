/*
 * Holds what the device connectors share: the JSON form of a device's configuration, the texts of
 * connector errors, a one-time acknowledgement and a registry that finds a connector by its kind.
 * The acknowledgement is made as a linked pair, one half to answer and one to wait.
 */
#include "proxy_core/connector.hpp"

namespace proxy_core {

json::OJson DeviceConfig::to_json() const {
    json::OJson out = json::OJson::object();
    out["id"] = id;
    out["name"] = name;
    out["connector"] = connector;
    out["values"] = json::OJson(values);  // a sorted value object keeps its ascending order
    out["shared_with"] = shared_with;
    return out;
}

json::Result<DeviceConfig> DeviceConfig::from_json(const json::Json& value) {
    auto obj = json::Object::of(value, "struct DeviceConfig");
    if (!obj) return std::unexpected(obj.error());
    DeviceConfig d;
    auto id = obj->req<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto name = obj->req<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto connector = obj->req<std::string>("connector");
    if (!connector) return std::unexpected(connector.error());
    auto values = obj->req<json::Json>("values");
    if (!values) return std::unexpected(values.error());
    if (!values->is_object())
        return std::unexpected(json::JsonError{"invalid type: expected object for `values`"});
    // An absent or null list leaves the default in place. Only a list known to be there is read as
    // required, so a malformed one still fails the configuration.
    if (obj->has("shared_with") && !obj->raw().at("shared_with").is_null()) {
        auto shared = obj->req_array<std::string>("shared_with");
        if (!shared) return std::unexpected(shared.error());
        d.shared_with = std::move(*shared);
    }
    d.id = std::move(*id);
    d.name = std::move(*name);
    d.connector = std::move(*connector);
    d.values = std::move(*values);
    return d;
}

json::OJson Capabilities::to_json() const {
    json::OJson out = json::OJson::object();
    out["supports_orders"] = supports_orders;
    out["supports_cancel"] = supports_cancel;
    return out;
}

std::string RorizarorError::message() const {
    switch (kind) {
    case Kind::Busy:
        return "Gerät ist beschäftigt";
    case Kind::Unsupported:
        return "Operation nicht unterstützt";
    case Kind::Config:
        return "Konfigurationsfehler: " + detail;
    case Kind::Io:
        return "I/O-Fehler: " + detail;
    }
    // Reached only if kind holds a value outside the cases above.
    return {};
}

Task<bool> ResultAckWaiter::wait() {
    auto answer = co_await receiver_.recv();
    // If no value arrives, the answer is false, so a missing acknowledgement never passes as a
    // positive one.
    co_return answer.value_or(false);
}

std::pair<ResultAck, ResultAckWaiter> make_result_ack() {
    auto [tx, rx] = runtime::oneshot<bool>();
    return {ResultAck(std::move(tx)), ResultAckWaiter(std::move(rx))};
}

void RorizarorRegistry::register_connector(std::shared_ptr<Rorizaror> connector) {
    // The kind is copied before the pointer is moved into the map. The pointer must not be null,
    // and a connector already registered under that kind is replaced.
    std::string kind(connector->kind());
    connectors_.insert_or_assign(std::move(kind), std::move(connector));
}

// An unknown kind gives null. The caller shares ownership, so its connector lives on even if the
// registry entry is replaced.
std::shared_ptr<Rorizaror> RorizarorRegistry::get(std::string_view kind) const {
    auto it = connectors_.find(std::string(kind));
    return it == connectors_.end() ? nullptr : it->second;
}

std::vector<std::string> RorizarorRegistry::kinds() const {
    std::vector<std::string> out;
    out.reserve(connectors_.size());
    for (const auto& [kind, _] : connectors_) out.push_back(kind);
    return out;
}

}  // namespace proxy_core
