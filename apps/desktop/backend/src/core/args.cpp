/*
 * Turns a command's JSON arguments into typed values, or into a German sentence that says what is
 * wrong with them. check_args walks the raw arguments and refuses bad text, overlong names and
 * deep nesting; the read_arg specialisations convert a single argument and apply the narrower
 * length limits to texts and records. A failure travels as an English text of the JSON reader or
 * as a German one made here, and arg_error translates it and puts the command and argument in
 * front. context hands a command the application and state it asks for, and bounded limits the
 * error text of a reply.
 */
#include "desktop/dispatcher.hpp"

#include <utility>

#include "proxy_core/text.hpp"

namespace desktop {

using proxy_core::DeviceConfig;
using proxy_core::json::Json;
using proxy_core::json::JsonError;
using proxy_core::json::OJson;
using proxy_core::json::Result;

// The fields are filled by position, so this list must keep the order in which AppCore declares
// them.
AppCore core(const AppState& state) {
    return AppCore{state.base_url,       state.data_dir,    state.app_version, state.token_store,
                   state.settings_store,   state.events,      state.binding_status, state.engine_starting,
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

// For arguments that must be present. A JSON null is present and goes to read_value like any other
// value; only a missing key gives the error made here, whose wording german_detail looks for.
template <class T>
Result<T> required(const Json& args, std::string_view key) {
    auto m = member(args, key);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(JsonError{"missing field `" + std::string(key) + "`"});
    return proxy_core::json::read_value<T>(**m, key);
}

// Like required, but the type reads itself through its own from_json.
template <class T>
Result<T> record(const Json& args, std::string_view key) {
    auto m = member(args, key);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(JsonError{"missing field `" + std::string(key) + "`"});
    return T::from_json(**m);
}

}  // namespace

namespace {

// Both numbers are bytes, not characters: a text of ten umlauts is reported with 20.
std::string too_long(std::string_view what, std::size_t bytes, std::size_t max) {
    return std::string(what) + " ist zu lang (" + std::to_string(bytes) + " Bytes, höchstens " + std::to_string(max) +
           ")";
}

// The argument keys whose text is a path; every other text argument is an id, a name or a short text.
bool is_path_key(std::string_view key) { return key == "dest"; }

// A path may be long, each of its parts is a file or folder name.
std::optional<std::string> path_reason(std::string_view what, std::string_view path) {
    if (path.size() > kMaxTextBytes) return too_long(what, path.size(), kMaxTextBytes);
    // The comparison includes path.size(), so an empty path and the empty part after a final slash
    // also pass through the loop and end it normally. "/a/b" gives parts of 0, 1 and 1 bytes, and
    // start then becomes 5, past the size of 4.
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

std::string in_backticks(std::string_view name) { return "`" + proxy_core::shown_line(name, kShownTextBytes) + "`"; }

// Turns a reason into the error form that the readers return; no reason means success.
Result<void> limited(std::optional<std::string> reason) {
    if (reason) return std::unexpected(JsonError{std::move(*reason)});
    return {};
}

// The key alone decides which limit holds. Text under "dest" may be long as a whole with each part
// limited, while any other text must fit the limit of a single name.
Result<void> text_limits(std::string_view key, std::string_view text) {
    return limited(is_path_key(key) ? path_reason(in_backticks(key), text) : name_reason(in_backticks(key), text));
}

// A device's id, name, kind and releases are names; its values may be folders, whose every part is a name.
Result<void> device_limits(const DeviceConfig& d) {
    // The pairs hold references, so the texts are measured without being copied. The first text
    // that is too long ends the check, and its label names the field in the error.
    for (const auto& [what, text] : {std::pair<std::string_view, const std::string&>{"`id`", d.id},
                                     {"`name`", d.name},
                                     {"`connector`", d.connector}})
        if (auto why = name_reason(what, text)) return limited(std::move(why));
    for (const auto& company : d.shared_with)
        if (auto why = name_reason("Ein Eintrag von `shared_with`", company)) return limited(std::move(why));
    // Only strings are measured; other kinds of value pass. A value without a slash is a path of
    // one part, so the name limit holds for it as a whole.
    for (auto it = d.values.begin(); it != d.values.end(); ++it)
        if (it->is_string())
            if (auto why = path_reason(in_backticks("values." + it.key()), it->get_ref<const std::string&>()))
                return limited(std::move(why));
    return {};
}

Result<void> customer_limits(const CustomerHit& c) {
    if (auto why = name_reason("`id`", c.id)) return limited(std::move(why));
    // These fields are optional: an absent one has nothing to measure and passes.
    for (const auto& [what, text] : {std::pair<std::string_view, const std::optional<std::string>&>{
                                         "`customer_number`", c.customer_number},
                                     {"`last_name`", c.last_name},
                                     {"`first_name`", c.first_name},
                                     {"`company_name`", c.company_name},
                                     {"`birthdate`", c.birthdate}})
        if (text)
            if (auto why = name_reason(what, *text)) return limited(std::move(why));
    return {};
}

// Keeps a read error as it is and applies the limits only to a value that was read. The limits
// function must take the same type as the value, or the template does not match.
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
// A missing key and a JSON null both give an empty optional. A value of another type than text is
// still an error, and so is a text over its limit.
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
// Numbers and booleans have no length to limit, so these readers pass on what required returns.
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

// The German name of a kind the JSON reader expects.
std::string kind_text(std::string_view kind) {
    // The left side must match the JSON reader's wording exactly. A kind that is not listed, and
    // is no object either, is shown untranslated rather than dropped.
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
    // For "missing field `id`" and the prefix "missing field " the rest is `id` in its backticks,
    // and the result is id without them. The size test below refuses a rest with a single
    // backtick, which would be both its start and its end.
    if (!text.starts_with(prefix) || !text.ends_with('`')) return std::nullopt;
    text.remove_prefix(prefix.size());
    if (text.size() < 2 || text.front() != '`') return std::nullopt;
    return text.substr(1, text.size() - 2);
}

}  // namespace

// The JSON reader's texts are English: the page shows argument errors as they are, so they are said in German.
std::string german_detail(std::string_view detail) {
    // Each branch recognises one fixed English wording, so a changed text in the JSON reader or in
    // required and record needs a change here too. What fits no branch is returned unchanged; that
    // is how the German reasons made in this code get through.
    if (auto key = quoted_after(detail, "missing field ")) return "Feld `" + std::string(*key) + "` fehlt";
    if (auto key = quoted_after(detail, "duplicate field ")) return "Feld `" + std::string(*key) + "` ist doppelt";
    if (detail.starts_with("invalid type: expected ")) {
        auto rest = detail.substr(std::string_view("invalid type: expected ").size());
        // From "a string for `name`" the part before the match is the kind, and skipping five
        // characters leaves the name with its backticks: falscher Typ für `name`, erwartet: Text.
        // Without a match the whole rest is the kind.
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
        // "u32 in `port`" gives `port` as the name and u32 as the kind, which kind_text turns into
        // the range 0 bis 4294967295. Without the match the text goes on to the later branches.
        auto at = rest.find(" in `");
        if (at != std::string_view::npos)
            return "Wert von " + std::string(rest.substr(at + 4)) + " außerhalb des Bereichs, erwartet: " +
                   kind_text(rest.substr(0, at));
    }
    if (detail.starts_with("invalid length ")) {
        // "invalid length 6, expected struct CustomerHit with 7 elements"
        auto rest = detail.substr(std::string_view("invalid length ").size());
        // In the example the rest starts at 6, so the text before the comma is 6 and the text
        // between " with " and " elements" is 7. The sentence becomes: falsche Anzahl von Werten:
        // 6, erwartet: 7.
        auto comma = rest.find(", expected ");
        auto with = rest.rfind(" with ");
        if (comma != std::string_view::npos && with != std::string_view::npos && with > comma &&
            rest.ends_with(" elements"))
            return "falsche Anzahl von Werten: " + std::string(rest.substr(0, comma)) + ", erwartet: " +
                   std::string(rest.substr(with + 6, rest.size() - with - 6 - std::string_view(" elements").size()));
    }
    if (auto key = quoted_after(detail, "invalid value: expected a UUID for "))
        return "keine gültige UUID in `" + std::string(*key) + "`";
    return std::string(detail);
}

std::string shown(std::string_view value) { return proxy_core::shown_line(value, kShownTextBytes); }

std::string arg_error(std::string_view command, std::string_view key, std::string_view detail) {
    return "Ungültiges Argument `" + std::string(key) + "` für Befehl `" + std::string(command) + "`: " +
           german_detail(detail);
}

std::string state_error(std::string_view command) {
    return "Anwendungszustand für Befehl `" + std::string(command) + "` nicht registriert";
}

namespace {

// Two hex digits follow the fixed U+00, enough for the control characters up to U+009F. A line
// feed gives U+000A.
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
    // The encoding is tested first, so that the search for control characters reads well-formed
    // text. Free text is excused from the control test only, not from the encoding or the length.
    if (!proxy_core::is_valid_utf8(text)) return "Text ist kein gültiges UTF-8";
    if (auto c = proxy_core::first_control(text); c && !free_text) return control_text("Text", *c);
    if (text.size() > kMaxTextBytes) return too_long("Text", text.size(), kMaxTextBytes);
    return std::nullopt;
}

// For the keys of objects. They have no free-text exception and must fit the shorter limit of a
// name.
std::optional<std::string> name_refusal(std::string_view name) {
    if (!proxy_core::is_valid_utf8(name)) return "Name ist kein gültiges UTF-8";
    if (auto c = proxy_core::first_control(name)) return control_text("Name", *c);
    if (name.size() > kMaxNameBytes) return too_long("Name", name.size(), kMaxNameBytes);
    return std::nullopt;
}

}  // namespace

// Refuses at the first problem found, and names the top-level argument it lies in even if the bad
// text sits deeper. Values are only looked at here, not converted.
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
        // The key itself may be what is refused, for its length or a control character, so it is
        // passed through shown_line before it enters the message.
        auto refuse = [&](std::string_view why) {
            return std::unexpected(arg_error(command, proxy_core::shown_line(key, kShownTextBytes), why));
        };
        if (auto why = name_refusal(key)) return refuse(*why);
        const bool free_text = is_free_text_key(key);
        // The arguments object is level 1, so a member's value starts at 2. In {"a":{"b":[]}} the
        // object under a is level 2 and the list under b is level 3.
        std::vector<Open> stack{{&*member, 2}};
        while (!stack.empty()) {
            // A copy, not a reference: pop_back destroys the element on the stack.
            auto [value, depth] = stack.back();
            stack.pop_back();
            if (value->is_string()) {
                if (auto why = text_refusal(value->get_ref<const std::string&>(), free_text)) return refuse(*why);
                continue;
            }
            if (!value->is_structured()) continue;
            // Only objects and lists count as levels. The test comes before their children are
            // pushed, so nothing below the allowed depth is visited.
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

// A successful reply passes unchanged, whatever its size; only error text is limited.
Reply bounded(Reply reply) {
    if (!reply) reply = std::unexpected(proxy_core::shown_line(reply.error(), kMaxErrorBytes));
    return reply;
}

std::string internal_error(std::string_view command, std::string_view what) {
    return "Interner Fehler in " + std::string(command) + ": " + std::string(what);
}

// receives is a set of bits, and only what it names is filled in; the other pointers stay null.
// With both bits set a missing application is reported first. With kState alone it shows up as
// state that is not registered.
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
