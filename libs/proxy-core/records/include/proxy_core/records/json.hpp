// Strict JSON reading and the two writing orders shared by every record of the agent.
// Records are written with their keys in declared order (`OJson`); value objects (`Json`) in ascending byte order.
// Readers fail on a missing key or on a key they read that is given twice, skip keys they do not read (repeated
// or not), and never convert between numbers and texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace proxy_core::json {

using Json = nlohmann::json;           // keys sorted: value objects
using OJson = nlohmann::ordered_json;  // keys in insertion order: records

// What a reader expected where a value did not fit.
enum class Expected {
    none,
    text,
    boolean,
    number,
    i32,
    i64,
    u32,
    u64,
    object,
    array,
    sequence,     // an array, named as the cloud's records name it
    record,       // the record `name`, as an object (or an array of its fields where it allows one)
    records,      // an array of the record `name`
    enumeration,  // a value of the enum `name`
    uuid,
};

// Why a read failed, with what is known of it. `message` is its English text for the log ("missing field
// `status`"); where the error leaves for a person it is rendered in German from the other members.
struct JsonError {
    enum class Kind {
        syntax,           // no JSON; `message` holds the parser's words
        too_deep,         // nested deeper than kMaxDepth
        missing,          // nothing under `key`
        duplicate,        // `key` given twice
        wrong_type,       // the value under `key` (the value itself when empty) is no `expected`
        out_of_range,     // the number under `key` lies outside `expected`
        wrong_length,     // the record `name` as an array of `found` values instead of `wanted`
        invalid_value,    // the text under `key` is no `expected` (a UUID)
        unknown_variant,  // the enum `name` has no value `found_text`
        refused,          // a reader's own rule; `message` says why, in German
    };
    Kind kind;
    std::string message;
    std::string key = {};
    Expected expected = Expected::none;
    std::string name = {};
    std::size_t found = 0;
    std::size_t wanted = 0;
    std::string found_text = {};

    static JsonError syntax(std::string parser_text);
    static JsonError missing(std::string_view key);
    static JsonError duplicate(std::string_view key);
    // `name` for a record, records or an enum.
    static JsonError wrong_type(Expected expected, std::string_view key, std::string_view name = {});
    static JsonError out_of_range(Expected expected, std::string_view key);
    static JsonError wrong_length(std::string_view record, std::size_t found, std::size_t wanted);
    static JsonError invalid_value(Expected expected, std::string_view key);
    static JsonError unknown_variant(std::string_view name, std::string_view value,
                                     std::span<const std::string_view> allowed);
    static JsonError refused(std::string german);

    // For a person or the cloud, in German from the kind and what is known: "Pflichtfeld fehlt: job_id",
    // "Feld doppelt: x", "falscher Typ bei „x“: erwartet Text"; never the reader's English.
    std::string german() const;
};

template <typename T>
using Result = std::expected<T, JsonError>;

// How deep arrays and objects may nest in anything read from outside; reading stops at the first deeper level,
// before anything recursive can run on it.
inline constexpr std::size_t kMaxDepth = 64;

// Parses `text`. Nesting deeper than kMaxDepth fails with "nesting deeper than 64 levels". A key given twice in one
// object is not an error yet: the member is marked, and a record reader
// (`Object`) that reads it fails with "duplicate field `{key}`", while a repeated key no reader names is skipped
// like any unknown key. Callers that keep or write back a value as a whole check it with `no_duplicates`.
Result<Json> parse(std::string_view text);
// The error of a value nested deeper than kMaxDepth.
JsonError too_deep_error();

// Parses `text` as `parse` does, but each item of the array under `path` (member names from the root object)
// may nest kMaxDepth levels of its own, counted from the item: a value that would open a deeper level is read as
// a marker, skipped unread, and the reading goes on. Outside those items the text is held to kMaxDepth. On a
// syntax error `error_at`, when given, receives the number of bytes read up to the fault.
Result<Json> parse_bounded_items(std::string_view text, std::span<const std::string_view> path,
                                 std::size_t* error_at = nullptr);
// Whether `value` holds such a marker at any depth.
bool holds_too_deep(const Json& value);

// The offset of the first bracket that opens a level deeper than kMaxDepth (strings skipped), or none.
std::optional<std::size_t> nesting_exceeded_at(std::string_view text);
// Plain reading where a formality must not cost a value (a repeated key: the last one counts); a discarded
// value for text that does not parse or nests deeper than kMaxDepth.
Json parse_lenient(std::string_view text);

// Fails with "duplicate field `{key}`" for the first key given twice anywhere in `value`.
Result<void> no_duplicates(const Json& value);
// Removes every member given twice, at any depth: there is no one value of it to write back.
void drop_duplicates(Json& value);

// Compact text of a value.
std::string dump(const Json& value);
std::string dump(const OJson& value);

// Reads one value of type T from `value`, without conversion between kinds:
// std::string, bool, std::int64_t / std::int32_t / std::uint32_t / std::uint64_t, double, Json (any), OJson.
// `what` names the value in the error text. A Json is handed on as it is, for further record readers; an OJson,
// which is for writing, fails on a key given twice in it.
template <typename T>
Result<T> read_value(const Json& value, std::string_view what);
template <>
Result<std::string> read_value<std::string>(const Json&, std::string_view);
template <>
Result<bool> read_value<bool>(const Json&, std::string_view);
template <>
Result<std::int64_t> read_value<std::int64_t>(const Json&, std::string_view);
template <>
Result<std::int32_t> read_value<std::int32_t>(const Json&, std::string_view);
template <>
Result<std::uint32_t> read_value<std::uint32_t>(const Json&, std::string_view);
template <>
Result<std::uint64_t> read_value<std::uint64_t>(const Json&, std::string_view);
template <>
Result<double> read_value<double>(const Json&, std::string_view);
template <>
Result<Json> read_value<Json>(const Json&, std::string_view);
template <>
Result<OJson> read_value<OJson>(const Json&, std::string_view);

// Reads the members of one JSON object. Keys it does not name are ignored, also when given twice; a member it
// reads that was given twice fails with "duplicate field `key`".
class Object {
public:
    // Fails unless `value` is an object; `what` names it in the error ("invalid type: expected object for `what`").
    static Result<Object> of(const Json& value, std::string_view what = "value");
    // The same for the value of a record, which the error names ("invalid type: expected struct {name}").
    static Result<Object> record(const Json& value, std::string_view name);

    // The member's value, or nullptr when absent.
    Result<const Json*> member(std::string_view key) const;

    // Required member: absent → "missing field `key`". Null is a wrong type unless T is Json.
    template <typename T>
    Result<T> req(std::string_view key) const {
        auto m = member(key);
        if (!m) return std::unexpected(m.error());
        if (!*m) return std::unexpected(JsonError::missing(key));
        return read_value<T>(**m, key);
    }

    // Optional member: absent or null → nullopt.
    template <typename T>
    Result<std::optional<T>> opt(std::string_view key) const {
        auto m = member(key);
        if (!m) return std::unexpected(m.error());
        if (!*m || (*m)->is_null()) return std::optional<T>{};
        auto v = read_value<T>(**m, key);
        if (!v) return std::unexpected(v.error());
        return std::optional<T>{std::move(*v)};
    }

    // Array member whose items are read as T; absent → "missing field `key`".
    template <typename T>
    Result<std::vector<T>> req_array(std::string_view key) const {
        auto m = member(key);
        if (!m) return std::unexpected(m.error());
        if (!*m) return std::unexpected(JsonError::missing(key));
        return read_array<T>(**m, key);
    }

    // Whether the key is there, given once or more.
    bool has(std::string_view key) const { return obj_->contains(std::string(key)); }
    // The object itself; a member given twice shows as a marker, so read members through `member`.
    const Json& raw() const { return *obj_; }

    template <typename T>
    static Result<std::vector<T>> read_array(const Json& value, std::string_view what) {
        if (!value.is_array()) return std::unexpected(JsonError::wrong_type(Expected::array, what));
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& item : value) {
            auto v = read_value<T>(item, what);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
        }
        return out;
    }

private:
    explicit Object(const Json* obj) : obj_(obj) {}
    const Json* obj_;
};

}  // namespace proxy_core::json
