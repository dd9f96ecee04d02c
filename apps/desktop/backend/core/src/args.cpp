#include "desktop/core/dispatcher.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "desktop/core/lifecycle.hpp"
#include "proxy_core/records/text.hpp"

namespace desktop {

using proxy_core::DeviceConfig;
using proxy_core::json::Json;
using proxy_core::json::JsonError;
using proxy_core::json::OJson;
using proxy_core::json::Result;

AppCore core(const AppState& state) {
    return AppCore{state.base_url,       state.data_dir,  state.app_version,    state.token_store,
                   state.settings_store, state.events,    state.binding_status, state.engine_starting,
                   state.queue_path,     state.spool_dir, state.archive_dir,    state.log_dir};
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
    if (!*m) return std::unexpected(JsonError::missing(key));
    return proxy_core::json::read_value<T>(**m, key);
}

template <class T>
Result<T> record(const Json& args, std::string_view key) {
    auto m = member(args, key);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(JsonError::missing(key));
    return T::from_json(**m);
}

}  // namespace

namespace {

std::string too_long(std::string_view what, std::size_t bytes, std::size_t max) {
    return std::string(what) + " ist zu lang (" + std::to_string(bytes) + " Bytes, höchstens " + std::to_string(max) +
           ")";
}

// The argument keys whose text is a path; every other text argument is an id, a name or a short text.
bool is_path_key(std::string_view key) { return key == "dest"; }

// A path may be long, each of its parts is a file or folder name.
std::optional<std::string> path_reason(std::string_view what, std::string_view path) {
    if (path.size() > kMaxTextBytes) return too_long(what, path.size(), kMaxTextBytes);
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end - start > kMaxNameBytes)
            return too_long("Ein Namensteil von " + std::string(what), end - start, kMaxNameBytes);
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> name_reason(std::string_view what, std::string_view name) {
    if (name.size() > kMaxNameBytes) return too_long(what, name.size(), kMaxNameBytes);
    return std::nullopt;
}

// A key as a person reads it: in German quotation marks, never in the reader's backticks.
std::string in_quotes(std::string_view name) { return "„" + proxy_core::shown_line(name, kShownTextBytes) + "“"; }

Result<void> limited(std::optional<std::string> reason) {
    if (reason) return std::unexpected(JsonError::refused(std::move(*reason)));
    return {};
}

Result<void> text_limits(std::string_view key, std::string_view text) {
    return limited(is_path_key(key) ? path_reason(in_quotes(key), text) : name_reason(in_quotes(key), text));
}

// A device's value as the form names it ("„Export-Verzeichnis (Auftragsdateien)“"): the person reads the field's
// label, never its key. Looked up only when a value is refused.
std::string value_name(const DeviceConfig& d, const std::string& key) {
    if (auto connector = build_registry_with_spool({})->get(d.connector)) {
        for (const auto& field : connector->config_schema().fields)
            if (field.key == key) return in_quotes(field.label);
    }
    return in_quotes(key);  // a key no form shows: the tests' own
}

// A device's id, name, kind and releases are names; its values may be folders, whose every part is a name. Each is
// named as the form names it.
Result<void> device_limits(const DeviceConfig& d) {
    for (const auto& [what, text] : {std::pair<std::string_view, const std::string&>{"„Geräte-ID“", d.id},
                                     {"„Name“", d.name},
                                     {"„Rorizaror-Art“", d.connector}})
        if (auto why = name_reason(what, text)) return limited(std::move(why));
    for (const auto& company : d.shared_with)
        if (auto why = name_reason("Ein Eintrag von „Freigegeben für“", company)) return limited(std::move(why));
    for (auto it = d.values.begin(); it != d.values.end(); ++it)
        if (it->is_string())
            if (path_reason("", it->get_ref<const std::string&>()))
                return limited(path_reason(value_name(d, it.key()), it->get_ref<const std::string&>()));
    return {};
}

Result<void> customer_limits(const CustomerHit& c) {
    if (auto why = name_reason("„id“", c.id)) return limited(std::move(why));
    for (const auto& [what, text] :
         {std::pair<std::string_view, const std::optional<std::string>&>{"„customer_number“", c.customer_number},
          {"„last_name“", c.last_name},
          {"„first_name“", c.first_name},
          {"„company_name“", c.company_name},
          {"„birthdate“", c.birthdate}})
        if (text)
            if (auto why = name_reason(what, *text)) return limited(std::move(why));
    return {};
}

template <class T>
Result<T> checked(Result<T> value, Result<void> (*limits)(const T&)) {
    if (!value) return value;
    if (auto ok = limits(*value); !ok) return std::unexpected(ok.error());
    return value;
}

}  // namespace

template <>
Result<std::string> read_arg<std::string>(const Json& args, std::string_view key) {
    auto v = required<std::string>(args, key);
    if (!v) return v;
    if (auto ok = text_limits(key, *v); !ok) return std::unexpected(ok.error());
    return v;
}
template <>
Result<std::optional<std::string>> read_arg<std::optional<std::string>>(const Json& args, std::string_view key) {
    auto m = member(args, key);
    if (!m) return std::unexpected(m.error());
    if (!*m || (*m)->is_null()) return std::optional<std::string>{};
    auto v = proxy_core::json::read_value<std::string>(**m, key);
    if (!v) return std::unexpected(v.error());
    if (auto ok = text_limits(key, *v); !ok) return std::unexpected(ok.error());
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
    return checked(record<DeviceConfig>(args, key), &device_limits);
}
template <>
Result<CustomerHit> read_arg<CustomerHit>(const Json& args, std::string_view key) {
    return checked(record<CustomerHit>(args, key), &customer_limits);
}

namespace {

// The German name of what the JSON reader expected.
std::string expected_text(const JsonError& e) {
    using proxy_core::json::Expected;
    switch (e.expected) {
        case Expected::text:
            return "Text";
        case Expected::boolean:
            return "true oder false";
        case Expected::number:
            return "Zahl";
        case Expected::u32:
            return "ganze Zahl von 0 bis 4294967295";
        // The 64-bit limits say nothing to a person: every setting names its own range.
        case Expected::u64:
            return "ganze Zahl ab 0";
        case Expected::i32:
            return "ganze Zahl von -2147483648 bis 2147483647";
        case Expected::i64:
            return "ganze Zahl";
        case Expected::array:
        case Expected::sequence:
        case Expected::records:
            return "Liste";
        case Expected::object:
        case Expected::record:
            return "Objekt";
        case Expected::enumeration:
            return "Auswahlwert";
        case Expected::uuid:
            return "UUID";
        case Expected::none:
            break;
    }
    return "Wert";
}

}  // namespace

std::string german_detail(const JsonError& e) {
    using Kind = JsonError::Kind;
    switch (e.kind) {
        case Kind::missing:
            return "Feld " + in_quotes(e.key) + " fehlt";
        case Kind::duplicate:
            return "Feld " + in_quotes(e.key) + " ist doppelt";
        // A record's own name says nothing to the page: the argument is named already.
        case Kind::wrong_type:
            if (e.key.empty()) return "falscher Typ, erwartet: " + expected_text(e);
            return "falscher Typ für " + in_quotes(e.key) + ", erwartet: " + expected_text(e);
        case Kind::out_of_range:
            return "Wert von " + in_quotes(e.key) + " außerhalb des Bereichs, erwartet: " + expected_text(e);
        case Kind::wrong_length:
            return "falsche Anzahl von Werten: " + std::to_string(e.found) + ", erwartet: " + std::to_string(e.wanted);
        case Kind::invalid_value:
            return "keine gültige UUID in " + in_quotes(e.key);
        case Kind::syntax:
        case Kind::too_deep:
        case Kind::unknown_variant:
        case Kind::refused:
            break;
    }
    // The reader's own words (syntax, nesting, an unknown variant) stay in the log; a refusal of ours is German.
    if (e.kind == Kind::refused) return e.message;
    spdlog::warn("Argument {} unlesbar: {}", shown(e.key), shown(e.message));
    return "unbrauchbarer Wert";
}

std::string shown(std::string_view value) { return proxy_core::shown_line(value, kShownTextBytes); }

// The command and the reader's own words go to the log; the person reads which input and why.
std::string arg_error(std::string_view command, std::string_view key, std::string_view detail) {
    spdlog::warn("Befehl {}: Argument {} abgelehnt: {}", shown(command), shown(key), shown(detail));
    return "Ungültige Eingabe für " + in_quotes(key) + ": " + std::string(detail);
}

std::string state_error(std::string_view command) {
    spdlog::error("Befehl {}: Anwendungszustand nicht registriert", shown(command));
    return "Interner Fehler: Anwendungszustand nicht registriert";
}

namespace {

std::string control_text(std::string_view what, char32_t c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string code = "U+00";
    code += kHex[(c >> 4) & 0xF];
    code += kHex[c & 0xF];
    return std::string(what) + " enthält ein Steuerzeichen (" + code + ")";
}

// The search text names nothing: its tabs and line feeds are white space that the search trims.
bool is_free_text_key(std::string_view key) { return key == "query"; }

// Why a text of the arguments cannot be taken: no UTF-8, a control character (which would end a path at a NUL or
// forge a log line) outside the free text, or longer than any path.
std::optional<std::string> text_refusal(std::string_view text, bool free_text) {
    if (!proxy_core::is_valid_utf8(text)) return "Text ist kein gültiges UTF-8";
    if (auto c = proxy_core::first_control(text); c && !free_text) return control_text("Text", *c);
    if (text.size() > kMaxTextBytes) return too_long("Text", text.size(), kMaxTextBytes);
    return std::nullopt;
}

std::optional<std::string> name_refusal(std::string_view name) {
    if (!proxy_core::is_valid_utf8(name)) return "Name ist kein gültiges UTF-8";
    if (auto c = proxy_core::first_control(name)) return control_text("Name", *c);
    if (name.size() > kMaxNameBytes) return too_long("Name", name.size(), kMaxNameBytes);
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> check_args(std::string_view command, const Json& args) {
    if (!args.is_object()) {
        spdlog::warn("Befehl {}: Argumente sind kein JSON-Objekt", shown(command));
        return std::unexpected("Ungültige Eingabe: erwartet wird ein JSON-Objekt");
    }
    // One explicit stack instead of recursion: the arguments are walked before anything copies or reads them
    // recursively, so no nesting can exhaust the call stack.
    struct Open {
        const Json* value;
        std::size_t depth;
    };
    for (auto member = args.begin(); member != args.end(); ++member) {
        const std::string& key = member.key();
        auto refuse = [&](std::string_view why) {
            return std::unexpected(arg_error(command, proxy_core::shown_line(key, kShownTextBytes), why));
        };
        if (auto why = name_refusal(key)) return refuse(*why);
        const bool free_text = is_free_text_key(key);
        std::vector<Open> stack{{&*member, 2}};
        while (!stack.empty()) {
            auto [value, depth] = stack.back();
            stack.pop_back();
            if (value->is_string()) {
                if (auto why = text_refusal(value->get_ref<const std::string&>(), free_text)) return refuse(*why);
                continue;
            }
            if (!value->is_structured()) continue;
            if (depth > kMaxArgDepth)
                return refuse("zu tief verschachtelt (höchstens " + std::to_string(kMaxArgDepth) + " Ebenen)");
            for (auto it = value->begin(); it != value->end(); ++it) {
                if (value->is_object())
                    if (auto why = name_refusal(it.key())) return refuse(*why);
                stack.push_back({&*it, depth + 1});
            }
        }
    }
    return {};
}

Reply bounded(Reply reply) {
    if (!reply) reply = std::unexpected(proxy_core::shown_line(reply.error(), kMaxErrorBytes));
    return reply;
}

// The exception's words (a library's English) and the command go to the log; the page reads German.
std::string internal_error(std::string_view command, std::string_view what) {
    spdlog::error("Befehl {}: {}", shown(command), shown(what));
    return "Interner Fehler: der Vorgang wurde abgebrochen, Einzelheiten stehen im Protokoll";
}

std::expected<Ctx, std::string> context(std::string_view command, unsigned receives,
                                        const std::shared_ptr<AppHandle>& app) {
    Ctx ctx{command, nullptr, nullptr};
    if (receives & kApp) {
        if (!app) {
            spdlog::error("Befehl {}: keine Anwendung verfügbar", shown(command));
            return std::unexpected("Interner Fehler: keine Anwendung verfügbar");
        }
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
