#include "desktop/dispatcher.hpp"

#include <utility>

#include "proxy_core/text.hpp"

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

namespace {

// The German name of a kind the JSON reader expects.
std::string kind_text(std::string_view kind) {
    static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
        {"a string", "Text"},
        {"a boolean", "true oder false"},
        {"a number", "Zahl"},
        {"u32", "ganze Zahl von 0 bis 4294967295"},
        {"u64", "ganze Zahl von 0 bis 18446744073709551615"},
        {"i32", "ganze Zahl von -2147483648 bis 2147483647"},
        {"i64", "ganze Zahl von -9223372036854775808 bis 9223372036854775807"},
        {"array", "Liste"},
        {"a sequence", "Liste"},
    };
    for (const auto& [from, to] : kKinds)
        if (kind == from) return std::string(to);
    if (kind == "object" || kind.starts_with("struct ") || kind == "CustomerHit") return "Objekt";
    return std::string(kind);
}

// "`name`" at the end of `text` after `prefix`: the name, or nothing when `text` has another shape.
std::optional<std::string_view> quoted_after(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix) || !text.ends_with('`')) return std::nullopt;
    text.remove_prefix(prefix.size());
    if (text.size() < 2 || text.front() != '`') return std::nullopt;
    return text.substr(1, text.size() - 2);
}

}  // namespace

// The JSON reader's texts are English: the page shows argument errors as they are, so they are said in German.
std::string german_detail(std::string_view detail) {
    if (auto key = quoted_after(detail, "missing field ")) return "Feld `" + std::string(*key) + "` fehlt";
    if (auto key = quoted_after(detail, "duplicate field ")) return "Feld `" + std::string(*key) + "` ist doppelt";
    if (detail.starts_with("invalid type: expected ")) {
        auto rest = detail.substr(std::string_view("invalid type: expected ").size());
        auto at = rest.rfind(" for `");
        // A record's own name ("struct DeviceConfig") says nothing to the page: the argument is named already.
        const auto what = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 5);
        const auto kind = kind_text(rest.substr(0, at));
        if (what.empty() || what.starts_with("`struct ") || what == "`CustomerHit`")
            return "falscher Typ, erwartet: " + kind;
        return "falscher Typ für " + std::string(what) + ", erwartet: " + kind;
    }
    if (detail.starts_with("invalid value: out of range for ")) {
        auto rest = detail.substr(std::string_view("invalid value: out of range for ").size());
        auto at = rest.find(" in `");
        if (at != std::string_view::npos)
            return "Wert von " + std::string(rest.substr(at + 4)) + " außerhalb des Bereichs, erwartet: " +
                   kind_text(rest.substr(0, at));
    }
    if (auto key = quoted_after(detail, "invalid value: expected a UUID for "))
        return "keine gültige UUID in `" + std::string(*key) + "`";
    return std::string(detail);
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view detail) {
    return "Ungültiges Argument `" + std::string(key) + "` für Befehl `" + std::string(command) + "`: " +
           german_detail(detail);
}

std::string state_error(std::string_view command) {
    return "Anwendungszustand für Befehl `" + std::string(command) + "` nicht registriert";
}

std::expected<void, std::string> check_args(std::string_view command, const Json& args) {
    if (!args.is_object())
        return std::unexpected("Ungültige Argumente für Befehl `" + std::string(command) +
                               "`: erwartet wird ein JSON-Objekt");
    // One explicit stack instead of recursion: the arguments are walked before anything copies or reads them
    // recursively, so no nesting can exhaust the call stack.
    struct Open {
        const Json* value;
        std::size_t depth;
    };
    for (auto member = args.begin(); member != args.end(); ++member) {
        const std::string& key = member.key();
        auto refuse = [&](std::string_view why) {
            return std::unexpected(arg_error(command, proxy_core::shown_text(key, kShownTextBytes), why));
        };
        if (!proxy_core::is_valid_utf8(key)) return refuse("Name ist kein gültiges UTF-8");
        std::vector<Open> stack{{&*member, 2}};
        while (!stack.empty()) {
            auto [value, depth] = stack.back();
            stack.pop_back();
            if (value->is_string()) {
                if (!proxy_core::is_valid_utf8(value->get_ref<const std::string&>()))
                    return refuse("Text ist kein gültiges UTF-8");
                continue;
            }
            if (!value->is_structured()) continue;
            if (depth > kMaxArgDepth)
                return refuse("zu tief verschachtelt (höchstens " + std::to_string(kMaxArgDepth) + " Ebenen)");
            for (auto it = value->begin(); it != value->end(); ++it) {
                if (value->is_object() && !proxy_core::is_valid_utf8(it.key()))
                    return refuse("Name ist kein gültiges UTF-8");
                stack.push_back({&*it, depth + 1});
            }
        }
    }
    return {};
}

Reply bounded(Reply reply) {
    if (!reply) reply = std::unexpected(proxy_core::shown_text(reply.error(), kMaxErrorBytes));
    return reply;
}

std::string internal_error(std::string_view command, std::string_view what) {
    return "Interner Fehler in " + std::string(command) + ": " + std::string(what);
}

std::expected<Ctx, std::string> context(std::string_view command, unsigned receives,
                                        const std::shared_ptr<AppHandle>& app) {
    Ctx ctx{command, nullptr, nullptr};
    if (receives & kApp) {
        if (!app) return std::unexpected("Keine Anwendung für Befehl `" + std::string(command) + "` verfügbar");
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
