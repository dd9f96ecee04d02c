/*
 * Parses JSON text into a DOM with a depth limit and without silently losing repeated members, and
 * gives typed readers and errors on top of it. MarkingSax builds the tree and leaves binary
 * markers where a member was repeated or an item went too deep. The markers surface later:
 * Object::member and no_duplicates turn a repeat into an error, drop_duplicates removes it, and
 * holds_too_deep finds the cut items. Each JsonError carries a message for the log plus the parts
 * from which german() builds the text to show.
 */
#include "proxy_core/records/json.hpp"

#include <deque>
#include <limits>
#include <span>

#include "proxy_core/records/text.hpp"

namespace proxy_core::json {
namespace {

// A member given twice is stored as this marker in place of its values. Text never yields a binary value, so
// the marker cannot be confused with anything that was written.
constexpr std::uint8_t kDuplicateSubtype = 0xd0;

Json duplicate_marker() { return Json::binary({}, kDuplicateSubtype); }

// is_binary must be asked first, because get_binary throws on a value of another type. The marker
// holds no bytes; its subtype alone tells it from the too-deep marker.
bool is_duplicate(const Json& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kDuplicateSubtype;
}

JsonError duplicate_field(std::string_view key) { return JsonError::duplicate(key); }

// A value that opened a level deeper than an item of a bounded list may have, in place of what it held.
constexpr std::uint8_t kTooDeepSubtype = 0xd1;

Json too_deep_marker() { return Json::binary({}, kTooDeepSubtype); }

// Builds the DOM like nlohmann's own parser, but a key that the current object already holds marks that member
// instead of replacing it; the repeated value is read into a scratch slot and dropped. With a path, each item of
// the array under it is held to kMaxDepth levels of its own: a deeper value is marked and skipped unread.
class MarkingSax {
public:
    explicit MarkingSax(Json& root, std::span<const std::string_view> items_path = {})
        : root_(root), items_path_(items_path) {}

    // While a deep value is being skipped, scalar events answer true without storing anything, so
    // the parser reads on to the end of that value.
    bool null() { return skipping() || put(Json(nullptr)); }
    bool boolean(bool v) { return skipping() || put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return skipping() || put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return skipping() || put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return skipping() || put(Json(v)); }
    bool string(std::string& v) { return skipping() || put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return skipping() || put(Json(Json::binary_t(std::move(v)))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool too_deep() const { return too_deep_; }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        if (skipping()) return true;
        Json& obj = *stack_.back();
        // A third occurrence finds the marker and is handled the same way, so the member stays
        // marked however often it is repeated. key_ is left alone, since the value that follows
        // goes to the scratch slot and needs no name.
        if (auto it = obj.find(k); it != obj.end()) {
            *it = duplicate_marker();
            repeated_ = true;
            return true;
        }
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // Only the first error is kept, together with its position. Returning false stops the
        // parser.
        if (error_.empty()) {
            error_ = ex.what();
            error_at_ = position;
        }
        return false;
    }

    const std::string& error() const { return error_; }
    std::size_t error_at() const { return error_at_; }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    bool skipping() const { return skip_ > 0; }
    // Picks the place for the next value: the root, a scratch slot after a repeated key, a new
    // array element, or the member named by key_. It uses up repeated_ and may append to the
    // array, so it must be called exactly once per stored value.
    Json* slot() {
        if (stack_.empty()) return &root_;
        if (repeated_) {
            repeated_ = false;
            return &scratch_.emplace_back();
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(nullptr);
            return &top.back();
        }
        return &top[key_];
    }
    bool put(Json&& v) {
        *slot() = std::move(v);
        return true;
    }
    // Stores an empty container and makes it the current one. Two limits apply: inside the bounded
    // array depth is counted from that array and an excess costs just the one value, elsewhere it
    // is counted from the root and an excess ends the whole parse.
    bool open(Json&& v) {
        if (skipping()) {
            ++skip_;
            return true;
        }
        // Copying, comparing and dumping a value recurse once per level: a deeper one is refused while it is read.
        if (items_at_ != kNone) {
            // The difference is the number of containers already open from the array on, itself
            // included. It is 1 when an item opens, so an item may have kMaxDepth levels and the
            // next one is marked.
            if (stack_.size() - items_at_ > kMaxDepth) {
                *slot() = too_deep_marker();
                // Counts the level just refused. For a refused [[1]] the count goes 1, 2, then
                // back to 1 and 0 at the closing brackets, and normal storing resumes.
                skip_ = 1;
                return true;
            }
        } else if (stack_.size() >= kMaxDepth) {
            // Returning false stops the parser without a parse_error call, so this flag is the
            // only trace of the reason.
            too_deep_ = true;
            return false;
        }
        // The next container of the path: a member of the name in the container matched last, not a repeat.
        const bool on_path = items_at_ == kNone && matched_ < items_path_.size() && stack_.size() == matched_ + 1 &&
                             !repeated_ && stack_.back()->is_object() && key_ == items_path_[matched_];
        Json* s = slot();
        *s = std::move(v);
        stack_.push_back(s);
        if (on_path) {
            ++matched_;
            // The limit per item starts only if the last name of the path holds an array; an
            // object there stays under the limit for the whole document.
            if (matched_ == items_path_.size() && s->is_array()) items_at_ = stack_.size() - 1;
        }
        return true;
    }
    bool close() {
        // The end of a skipped level was never pushed on the stack, so it may only lower the
        // count; popping here would close a container that is still open.
        if (skipping()) {
            --skip_;
            return true;
        }
        const std::size_t at = stack_.size() - 1;
        if (at == items_at_) items_at_ = kNone;
        // The root is at place 0 and the container for the nth name at place n, so closing the one
        // at place matched_ gives that name back. A sibling that is not on the path closes at the
        // same depth only after matched_ was already lowered or was never raised.
        if (matched_ > 0 && at == matched_) --matched_;
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::span<const std::string_view> items_path_;
    // The containers now open, outermost first, as pointers into root_ or scratch_. They stay
    // valid because an array grows only while it is the innermost one, when no pointer to its
    // elements is held.
    std::vector<Json*> stack_;
    std::deque<Json> scratch_;  // repeated values; a deque keeps the open ones in place
    std::string key_;
    // Set by key() for one value and cleared by slot() when that value gets its place.
    bool repeated_ = false;
    bool too_deep_ = false;
    std::size_t matched_ = 0;       // how many names of the path the open containers follow
    std::size_t items_at_ = kNone;  // the bounded array's place in the stack while it is open
    std::size_t skip_ = 0;          // open levels of a value being skipped
    std::string error_;
    std::size_t error_at_ = 0;
};

// The readers' English name of what they expected, as the log has always shown it.
std::string expected_text(Expected expected, std::string_view name) {
    switch (expected) {
        case Expected::none:
            return "a value";
        case Expected::text:
            return "a string";
        case Expected::boolean:
            return "a boolean";
        case Expected::number:
            return "a number";
        case Expected::i32:
            return "i32";
        case Expected::i64:
            return "i64";
        case Expected::u32:
            return "u32";
        case Expected::u64:
            return "u64";
        case Expected::object:
            return "object";
        case Expected::array:
            return "array";
        case Expected::sequence:
            return "a sequence";
        case Expected::record:
            return "struct " + std::string(name);
        case Expected::records:
            return "a sequence of struct " + std::string(name);
        case Expected::enumeration:
            return "enum " + std::string(name);
        case Expected::uuid:
            return "a UUID";
    }
    return "a value";
}

template <typename I>
Result<I> read_integer(const Json& v, std::string_view what, Expected name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(u);
    } else if (v.is_number_integer()) {
        auto s = v.get<std::int64_t>();
        if constexpr (std::is_signed_v<I>) {
            if (s >= std::numeric_limits<I>::min() && s <= std::numeric_limits<I>::max()) return static_cast<I>(s);
        } else if (s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<I>::max()) {
            return static_cast<I>(s);
        }
    } else {
        return std::unexpected(JsonError::wrong_type(name, what));
    }
    return std::unexpected(JsonError::out_of_range(name, what));
}

Result<Json> parse_marking(std::string_view text, std::span<const std::string_view> items_path, std::size_t* error_at) {
    Json root;
    MarkingSax sax(root, items_path);
    // The last two arguments make text after the document an error and refuse comments.
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true, false);
    // Asked before ok: a stop for depth also makes ok false but leaves no parser text, and would
    // otherwise be reported as a syntax error. error_at is written only for syntax errors.
    if (sax.too_deep()) return std::unexpected(too_deep_error());
    if (!ok) {
        if (error_at) *error_at = sax.error_at();
        return std::unexpected(JsonError::syntax(sax.error().empty() ? "invalid JSON" : sax.error()));
    }
    return root;
}

}  // namespace

JsonError JsonError::syntax(std::string parser_text) { return {Kind::syntax, std::move(parser_text)}; }

JsonError JsonError::missing(std::string_view key) {
    return {Kind::missing, "missing field `" + std::string(key) + "`", std::string(key)};
}

JsonError JsonError::duplicate(std::string_view key) {
    return {Kind::duplicate, "duplicate field `" + std::string(key) + "`", std::string(key)};
}

// An empty key leaves out the part naming the member, for values that are not read as a member,
// such as the document itself.
JsonError JsonError::wrong_type(Expected expected, std::string_view key, std::string_view name) {
    std::string text = "invalid type: expected " + expected_text(expected, name);
    if (!key.empty()) text += " for `" + std::string(key) + "`";
    return {Kind::wrong_type, std::move(text), std::string(key), expected, std::string(name)};
}

JsonError JsonError::out_of_range(Expected expected, std::string_view key) {
    return {Kind::out_of_range,
            "invalid value: out of range for " + expected_text(expected, {}) + " in `" + std::string(key) + "`",
            std::string(key), expected};
}

JsonError JsonError::wrong_length(std::string_view record, std::size_t found, std::size_t wanted) {
    return {Kind::wrong_length,
            "invalid length " + std::to_string(found) + ", expected struct " + std::string(record) + " with " +
                std::to_string(wanted) + " elements",
            {},
            Expected::record,
            std::string(record),
            found,
            wanted};
}

JsonError JsonError::invalid_value(Expected expected, std::string_view key) {
    return {Kind::invalid_value,
            "invalid value: expected " + expected_text(expected, {}) + " for `" + std::string(key) + "`",
            std::string(key), expected};
}

// The fields are filled by position: the two zeros stand for found and wanted, so that the refused
// value lands in found_text, where german() reads it.
JsonError JsonError::unknown_variant(std::string_view name, std::string_view value,
                                     std::span<const std::string_view> allowed) {
    std::string text = "unknown variant `" + std::string(value) + "`, expected one of ";
    for (std::size_t i = 0; i < allowed.size(); ++i) text += (i ? ", `" : "`") + std::string(allowed[i]) + "`";
    return {Kind::unknown_variant, std::move(text), {}, Expected::enumeration, std::string(name), 0, 0,
            std::string(value)};
}

// The message is already German here, so german() returns it unchanged.
JsonError JsonError::refused(std::string german) { return {Kind::refused, std::move(german)}; }

namespace {

// What was expected, in German; the sizes of the number types stay in the log.
std::string expected_german(Expected e) {
    switch (e) {
        case Expected::text:
        case Expected::enumeration:
            return "Text";
        case Expected::boolean:
            return "Wahrheitswert";
        case Expected::number:
            return "Zahl";
        case Expected::i32:
        case Expected::i64:
        case Expected::u32:
        case Expected::u64:
            return "ganze Zahl";
        case Expected::object:
        case Expected::record:
            return "Objekt";
        case Expected::array:
        case Expected::sequence:
            return "Liste";
        case Expected::records:
            return "Liste von Objekten";
        case Expected::uuid:
            return "UUID";
        case Expected::none:
            break;
    }
    return "Wert";
}

// A key or value from the document on one line, cut, in German quotes.
std::string german_quoted(std::string_view text) { return "\u201E" + shown_line(text, 80) + "\u201C"; }

}  // namespace

// Builds the text from the parts and not from message, which is English for the other kinds. Key
// and found value come from the document, so they pass through shown_line with a limit of 80. A
// wrong type for the key id gives: falscher Typ bei „id“: erwartet Text.
std::string JsonError::german() const {
    const std::string at = key.empty() ? std::string() : " bei " + german_quoted(key);
    switch (kind) {
        case Kind::syntax:
            return "kein gültiges JSON";
        case Kind::too_deep:
            return "zu tief verschachtelt (mehr als " + std::to_string(kMaxDepth) + " Ebenen)";
        case Kind::missing:
            return "Pflichtfeld fehlt: " + shown_line(key, 80);
        case Kind::duplicate:
            return "Feld doppelt: " + shown_line(key, 80);
        case Kind::wrong_type:
            return "falscher Typ" + at + ": erwartet " + expected_german(expected);
        case Kind::out_of_range:
            return "Zahl außerhalb des erlaubten Bereichs" + at;
        case Kind::wrong_length:
            return "falsche Anzahl von Werten: " + std::to_string(found) + " statt " + std::to_string(wanted);
        case Kind::invalid_value:
            return "ungültiger Wert" + at + ": erwartet " + expected_german(expected);
        case Kind::unknown_variant:
            return "unbekannter Wert " + german_quoted(found_text);
        case Kind::refused:
            return message;
    }
    return message;
}

JsonError too_deep_error() {
    return {JsonError::Kind::too_deep, "nesting deeper than " + std::to_string(kMaxDepth) + " levels"};
}

// With an empty path the depth limit covers the whole document. Success does not mean the members
// are unique: repeats are still marked in the tree.
Result<Json> parse(std::string_view text) { return parse_marking(text, {}, nullptr); }

// path names the members from the root down to the array, e.g. "a", "b" for {"a": {"b": [...]}}.
// An item that is too deep does not fail the parse, so the caller has to ask holds_too_deep for
// each item.
Result<Json> parse_bounded_items(std::string_view text, std::span<const std::string_view> path, std::size_t* error_at) {
    return parse_marking(text, path, error_at);
}

bool holds_too_deep(const Json& value) {
    if (value.is_binary()) return value.get_binary().has_subtype() && value.get_binary().subtype() == kTooDeepSubtype;
    if (value.is_array() || value.is_object())
        for (const auto& item : value)
            if (holds_too_deep(item)) return true;
    return false;
}

// Gives the offset of the first bracket that opens one level too many. It only counts brackets and
// does not check the syntax. Brackets inside strings are ignored, and the character after a
// backslash is stepped over so that an escaped quote does not end the string.
std::optional<std::size_t> nesting_exceeded_at(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned count.
            if (++depth > kMaxDepth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

// Reports failure as a discarded value instead of an error, for bad syntax and excess depth alike,
// so callers test is_discarded(). This path uses the library's own parser: a repeated member keeps
// its last value and no marker is set.
Json parse_lenient(std::string_view text) {
    if (nesting_exceeded_at(text)) return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

// Searches the tree depth first and names just the key itself, not the way to it: {"a": {"b": 1,
// "b": 2}} reports b. Too-deep markers pass unnoticed.
Result<void> no_duplicates(const Json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_duplicate(*it)) return std::unexpected(duplicate_field(it.key()));
            if (auto inner = no_duplicates(*it); !inner) return inner;
        }
    } else if (value.is_array()) {
        for (const auto& item : value)
            if (auto inner = no_duplicates(item); !inner) return inner;
    }
    return {};
}

// Removes a repeated member altogether, so that it then reads as absent; neither of its values
// survives.
void drop_duplicates(Json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end();) {
            if (is_duplicate(*it)) {
                // erase returns the next member, so the iterator is advanced only in the other
                // branch; doing both would skip one.
                it = value.erase(it);
            } else {
                drop_duplicates(*it);
                ++it;
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value) drop_duplicates(item);
    }
}

// Bytes that are not valid UTF-8 are written as the replacement character; the library's default
// would throw. A marker still in the tree would be written as an object with bytes and subtype, so
// it has to be dealt with before.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OJson& value) { return value.dump(-1, ' ', false, OJson::error_handler_t::replace); }

template <>
Result<std::string> read_value<std::string>(const Json& v, std::string_view what) {
    if (!v.is_string()) return std::unexpected(JsonError::wrong_type(Expected::text, what));
    return v.get<std::string>();
}
template <>
Result<bool> read_value<bool>(const Json& v, std::string_view what) {
    if (!v.is_boolean()) return std::unexpected(JsonError::wrong_type(Expected::boolean, what));
    return v.get<bool>();
}
template <>
Result<std::int64_t> read_value<std::int64_t>(const Json& v, std::string_view what) {
    return read_integer<std::int64_t>(v, what, Expected::i64);
}
template <>
Result<std::int32_t> read_value<std::int32_t>(const Json& v, std::string_view what) {
    return read_integer<std::int32_t>(v, what, Expected::i32);
}
template <>
Result<std::uint32_t> read_value<std::uint32_t>(const Json& v, std::string_view what) {
    return read_integer<std::uint32_t>(v, what, Expected::u32);
}
template <>
Result<std::uint64_t> read_value<std::uint64_t>(const Json& v, std::string_view what) {
    return read_integer<std::uint64_t>(v, what, Expected::u64);
}
// Whole numbers are accepted too; above 2^53 they may lose their last digits in a double.
template <>
Result<double> read_value<double>(const Json& v, std::string_view what) {
    if (!v.is_number()) return std::unexpected(JsonError::wrong_type(Expected::number, what));
    return v.get<double>();
}
// Copies the value without looking inside, so markers may remain in it; a caller that keeps it
// runs no_duplicates itself, unlike with the OJson reader below.
template <>
Result<Json> read_value<Json>(const Json& v, std::string_view) {
    return v;
}
template <>
Result<OJson> read_value<OJson>(const Json& v, std::string_view) {
    if (auto whole = no_duplicates(v); !whole) return std::unexpected(whole.error());
    return OJson(v);
}

// The Object only points at value, so value must outlive it and a temporary must not be passed.
Result<Object> Object::of(const Json& value, std::string_view what) {
    if (!value.is_object()) return std::unexpected(JsonError::wrong_type(Expected::object, what));
    return Object(&value);
}

Result<Object> Object::record(const Json& value, std::string_view name) {
    if (!value.is_object()) return std::unexpected(JsonError::wrong_type(Expected::record, {}, name));
    return Object(&value);
}

// Three outcomes: an error for a repeated member, a null pointer for an absent one, otherwise a
// pointer into the document. A written null counts as present. Reading through here is what turns
// the parser's marker into a duplicate error instead of a wrong type.
Result<const Json*> Object::member(std::string_view key) const {
    auto it = obj_->find(key);
    if (it == obj_->end()) return nullptr;
    if (is_duplicate(*it)) return std::unexpected(duplicate_field(key));
    return &*it;
}

}  // namespace proxy_core::json
