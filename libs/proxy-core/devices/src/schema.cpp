/*
 * Describes a device's settings as a list of typed fields, gives that description out as JSON, and
 * checks a JSON object of values against it. The kind of a field is a variant, and both to_json
 * and validate branch on it through std::visit with one lambda per kind. validate stops at the
 * first failing field and returns a ValidationError, which carries the raw facts; message() later
 * turns them into German text. The values are only read, never completed or converted.
 */
#include "proxy_core/devices/schema.hpp"

#include <limits>
#include <utility>

#include "proxy_core/records/text.hpp"

namespace proxy_core {
namespace {

// Merges several lambdas into one visitor. The using line brings their call operators into one
// overload set; without it a call would be ambiguous between the bases. A kind without a matching
// lambda fails to compile.
template <typename... F>
struct Overload : F... {
    using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

// The value is shown as JSON, so its type stays visible: the text "30" in a number field appears
// with its quotes, unlike the number 30.
std::string received(std::string_view expected, const json::Json& value) {
    return "erwartet: " + std::string(expected) + ", erhalten: " + json::dump(value);
}

}  // namespace

json::Json FieldType::to_json() const {
    return std::visit(Overload{
                          [](const Text&) {
                              return json::Json{{"type", "text"}};
                          },
                          [](const DirPath& d) {
                              return json::Json{{"type", "dir_path"}, {"must_be_writable", d.must_be_writable}};
                          },
                          [](const Select& s) {
                              return json::Json{{"type", "select"}, {"options", s.options}};
                          },
                          [](const Number& n) {
                              return json::Json{{"type", "number"}, {"min", n.min}, {"max", n.max}};
                          },
                          [](const Bool&) {
                              return json::Json{{"type", "bool"}};
                          },
                      },
                      value);
}

json::Json Field::to_json() const {
    json::Json out = json::Json::object();
    out["key"] = key;
    out["label"] = label;
    out["required"] = required;
    // The key is present even without a default, so a reader finds null rather than a missing
    // entry.
    out["default"] = default_value ? *default_value : json::Json(nullptr);
    out["kind"] = kind.to_json();
    return out;
}

json::Json Schema::to_json() const {
    // Made an array explicitly, so that a schema without fields gives [] and not null. The order
    // of the fields is kept.
    json::Json list = json::Json::array();
    for (const auto& f : fields) list.push_back(f.to_json());
    return json::Json{{"fields", std::move(list)}};
}

// The factories set only what message() reads for their kind; the other members keep their initial
// values.
ValidationError ValidationError::missing_required(std::string key) {
    ValidationError e;
    e.kind = Kind::MissingRequired;
    e.key = std::move(key);
    return e;
}

ValidationError ValidationError::out_of_range(std::string key, std::int64_t value, std::int64_t min, std::int64_t max) {
    ValidationError e;
    e.kind = Kind::OutOfRange;
    e.key = std::move(key);
    e.number = value;
    e.min = min;
    e.max = max;
    return e;
}

// Takes its own copy of the options, so the error stays usable after the schema is gone.
ValidationError ValidationError::unknown_enum_value(std::string key, std::string value,
                                                    std::vector<std::string> options) {
    ValidationError e;
    e.kind = Kind::UnknownEnumValue;
    e.key = std::move(key);
    e.value = std::move(value);
    e.options = std::move(options);
    return e;
}

ValidationError ValidationError::type_mismatch(std::string key, std::string detail) {
    ValidationError e;
    e.kind = Kind::TypeMismatch;
    e.key = std::move(key);
    e.detail = std::move(detail);
    return e;
}

// Which members are meaningful depends on `kind`. Both ends of the printed range are allowed
// values.
std::string ValidationError::message() const {
    switch (kind) {
        case Kind::MissingRequired:
            return "Pflichtfeld fehlt: " + key;
        case Kind::OutOfRange:
            return "Zahl außerhalb des Bereichs [" + std::to_string(min) + ", " + std::to_string(max) + "]: " + key +
                   " = " + std::to_string(number);
        case Kind::UnknownEnumValue: {
            std::string list = "[";
            for (std::size_t i = 0; i < options.size(); ++i) {
                if (i) list += ", ";
                list += "\"" + options[i] + "\"";
            }
            list += "]";
            // The value is the user's: echoed cut, so the allowed values always stay in the text.
            return "Unbekannter Enum-Wert für " + key + ": '" + shown_line(value, 200) + "' (erlaubt: " + list + ")";
        }
        case Kind::TypeMismatch:
            return "Typfehler bei Feld '" + key + "': " + detail;
    }
    // Reached only if `kind` holds none of the listed values.
    return {};
}

// Walks the schema, not the values, so keys the schema does not know are ignored. Values that are
// not an object count as having no keys: the first required field without a default then fails,
// and if there is none the check passes.
std::expected<void, ValidationError> validate(const Schema& schema, const json::Json& values) {
    for (const auto& field : schema.fields) {
        const json::Json* v = nullptr;
        if (values.is_object()) {
            auto it = values.find(field.key);
            if (it != values.end()) v = &*it;
        }
        if (!v) {
            // A default excuses a missing required field, but it is not written into the values:
            // whoever reads them must supply it. A key that is present with null is not missing
            // and fails the type check below, even for an optional field.
            if (field.required && !field.default_value)
                return std::unexpected(ValidationError::missing_required(field.key));
            continue;
        }
        // The lambdas name their return type because std::visit needs the same one from each, and
        // their branches return either an error or nullopt.
        std::optional<ValidationError> failure = std::visit(
            Overload{
                [&](const FieldType::Text&) -> std::optional<ValidationError> {
                    // An empty string passes, also for a required field.
                    if (!v->is_string()) return ValidationError::type_mismatch(field.key, received("String", *v));
                    return std::nullopt;
                },
                [&](const FieldType::DirPath&) -> std::optional<ValidationError> {
                    // Checks the type only. Whether the folder exists or meets must_be_writable is
                    // not looked at here.
                    if (!v->is_string()) return ValidationError::type_mismatch(field.key, received("String", *v));
                    return std::nullopt;
                },
                [&](const FieldType::Select& s) -> std::optional<ValidationError> {
                    if (!v->is_string()) return ValidationError::type_mismatch(field.key, received("String", *v));
                    const auto& text = v->get_ref<const std::string&>();
                    // An exact comparison, including case: with the option "cp437", the value
                    // "CP437" is refused.
                    for (const auto& o : s.options)
                        if (o == text) return std::nullopt;
                    return ValidationError::unknown_enum_value(field.key, text, s.options);
                },
                [&](const FieldType::Number& n) -> std::optional<ValidationError> {
                    std::int64_t number = 0;
                    // JSON integers may be held unsigned or signed. An unsigned one is converted
                    // only if it fits: 9223372036854775808 would turn negative, so it is reported
                    // as a type mismatch instead. Fractions such as 30.5, and 30.0 too, end in the
                    // same branch.
                    if (v->is_number_unsigned() &&
                        v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                        number = static_cast<std::int64_t>(v->get<std::uint64_t>());
                    else if (v->is_number_integer() && !v->is_number_unsigned())
                        number = v->get<std::int64_t>();
                    else
                        return ValidationError::type_mismatch(field.key, received("Zahl", *v));
                    // Both limits are included: for a range of 1 to 480, 480 passes and 481 fails.
                    if (number < n.min || number > n.max)
                        return ValidationError::out_of_range(field.key, number, n.min, n.max);
                    return std::nullopt;
                },
                [&](const FieldType::Bool&) -> std::optional<ValidationError> {
                    if (!v->is_boolean()) return ValidationError::type_mismatch(field.key, received("Boolean", *v));
                    return std::nullopt;
                },
            },
            field.kind.value);
        // Later fields stay unchecked, so a user with two wrong fields learns of them one at a
        // time, in schema order.
        if (failure) return std::unexpected(std::move(*failure));
    }
    return {};
}

}  // namespace proxy_core
