#include "desktop/dispatcher.hpp"

namespace desktop {

using proxy_core::DeviceConfig;
using proxy_core::json::Json;
using proxy_core::json::JsonError;
using proxy_core::json::OJson;
using proxy_core::json::Result;

AppCore core(const AppState& state) {
    return AppCore{state.base_url,       state.data_dir,    state.app_version, state.token_store,
                   state.device_store,   state.events,      state.binding_status, state.engine_starting,
                   state.queue_path,     state.spool_dir,   state.archive_dir, state.log_dir};
}

std::string not_available_text(std::string_view name) {
    return "Befehl noch nicht verfügbar: " + std::string(name);
}

namespace detail {

namespace {

// The member under `key`: absent gives nullptr; a key given twice, or arguments that are no object, fail.
Result<const Json*> member(const Json& args, std::string_view key) {
    auto obj = proxy_core::json::Object::of(args, "arguments");
    if (!obj) return std::unexpected(obj.error());
    return obj->member(key);
}

template <class T>
Result<T> required(const Json& args, std::string_view key) {
    auto m = member(args, key);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(JsonError{"missing field `" + std::string(key) + "`"});
    return proxy_core::json::read_value<T>(**m, key);
}

template <class T>
Result<T> record(const Json& args, std::string_view key) {
    auto m = member(args, key);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(JsonError{"missing field `" + std::string(key) + "`"});
    return T::from_json(**m);
}

}  // namespace

template <>
Result<std::string> read_arg<std::string>(const Json& args, std::string_view key) {
    return required<std::string>(args, key);
}
template <>
Result<std::optional<std::string>> read_arg<std::optional<std::string>>(const Json& args, std::string_view key) {
    auto m = member(args, key);
    if (!m) return std::unexpected(m.error());
    if (!*m || (*m)->is_null()) return std::optional<std::string>{};
    auto v = proxy_core::json::read_value<std::string>(**m, key);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>(std::move(*v));
}
template <>
Result<std::uint32_t> read_arg<std::uint32_t>(const Json& args, std::string_view key) {
    return required<std::uint32_t>(args, key);
}
template <>
Result<std::uint64_t> read_arg<std::uint64_t>(const Json& args, std::string_view key) {
    return required<std::uint64_t>(args, key);
}
template <>
Result<bool> read_arg<bool>(const Json& args, std::string_view key) {
    return required<bool>(args, key);
}
template <>
Result<DeviceConfig> read_arg<DeviceConfig>(const Json& args, std::string_view key) {
    return record<DeviceConfig>(args, key);
}
template <>
Result<CustomerHit> read_arg<CustomerHit>(const Json& args, std::string_view key) {
    return record<CustomerHit>(args, key);
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(detail);
}

std::string state_error(std::string_view command) {
    return "state not registered for command `" + std::string(command) + "`";
}

std::string internal_error(std::string_view command, std::string_view what) {
    return "Interner Fehler in " + std::string(command) + ": " + std::string(what);
}

std::expected<Ctx, std::string> context(std::string_view command, unsigned receives,
                                        const std::shared_ptr<AppHandle>& app) {
    Ctx ctx{command, nullptr, nullptr};
    if (receives & kApp) {
        if (!app) return std::unexpected("no application handle for command `" + std::string(command) + "`");
        ctx.app = app;
    }
    if (receives & kState) {
        ctx.state = app ? app->state() : nullptr;
        if (!ctx.state) return std::unexpected(state_error(command));
    }
    return ctx;
}

}  // namespace detail

}  // namespace desktop
