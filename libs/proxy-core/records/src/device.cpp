/*
 * Turns device settings into JSON and back, and words a connector's failure in German. Reading
 * checks the whole record before a DeviceConfig is handed out, so a caller gets either a complete
 * one or the first error met. Writing goes through an ordered object, so the members appear in the
 * order they are assigned.
 */
#include "proxy_core/records/device.hpp"

#include "platform/error_text.hpp"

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

// The settings under `values` stay untyped JSON: they must form an object, but what its members
// mean is not checked here. Fields are checked in the order id, name, connector, values,
// shared_with.
json::Result<DeviceConfig> DeviceConfig::from_json(const json::Json& value) {
    auto obj = json::Object::record(value, "DeviceConfig");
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
    if (!values->is_object()) return std::unexpected(json::JsonError::wrong_type(json::Expected::object, "values"));
    // The values are kept and written back as they are, so they must hold one value per key throughout.
    if (auto whole = json::no_duplicates(*values); !whole) return std::unexpected(whole.error());
    // An absent member gives a null pointer, a written null gives a pointer to a null value. Both
    // are tested, and either way the list keeps its default.
    auto shared = obj->member("shared_with");
    if (!shared) return std::unexpected(shared.error());
    if (*shared && !(*shared)->is_null()) {
        auto list = json::Object::read_array<std::string>(**shared, "shared_with");
        if (!list) return std::unexpected(list.error());
        d.shared_with = std::move(*list);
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

// For Io and Absent a nonzero code wins and is worded by the platform; detail shows just when code
// is 0.
std::string ConnectorError::message() const {
    switch (kind) {
        case Kind::Busy:
            return "Gerät ist beschäftigt";
        case Kind::Unsupported:
            return "Operation nicht unterstützt";
        case Kind::Config:
            return "Konfigurationsfehler: " + detail;
        case Kind::Io:
            return "I/O-Fehler: " + (code ? platform::german_error_text(code) : detail);
        case Kind::Absent:
            return "Ordner des Geräts nicht erreichbar: " + (code ? platform::german_error_text(code) : detail);
    }
    return {};
}

}  // namespace proxy_core
