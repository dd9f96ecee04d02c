// The settings a connector's devices take, as a list of typed fields the user interface renders as a form,
// and the check of a device's `values` object against it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proxy_core/records/json.hpp"

namespace proxy_core {

struct FieldType {
    struct Text {
        bool operator==(const Text&) const = default;
    };
    struct DirPath {
        bool must_be_writable = false;
        bool operator==(const DirPath&) const = default;
    };
    struct Select {
        std::vector<std::string> options;  // allowed values in display order
        bool operator==(const Select&) const = default;
    };
    struct Number {
        std::int64_t min = 0;  // inclusive
        std::int64_t max = 0;  // inclusive
        bool operator==(const Number&) const = default;
    };
    struct Bool {
        bool operator==(const Bool&) const = default;
    };

    std::variant<Text, DirPath, Select, Number, Bool> value;

    FieldType(Text v = {}) : value(v) {}
    FieldType(DirPath v) : value(v) {}
    FieldType(Select v) : value(std::move(v)) {}
    FieldType(Number v) : value(v) {}
    FieldType(Bool v) : value(v) {}

    // {"type": "text" | "dir_path" | "select" | "number" | "bool", plus the variant's data}
    json::Json to_json() const;
    bool operator==(const FieldType&) const = default;
};

struct Field {
    std::string key;
    std::string label;  // German, shown in the form
    bool required = false;
    std::optional<json::Json> default_value;
    FieldType kind;

    // Keys in ascending order: "default" (null when none), "key", "kind", "label", "required".
    json::Json to_json() const;
    bool operator==(const Field&) const = default;
};

struct Schema {
    std::vector<Field> fields;  // in form order

    json::Json to_json() const;  // {"fields": [...]}
    bool operator==(const Schema&) const = default;
};

struct ValidationError {
    enum class Kind { MissingRequired, OutOfRange, UnknownEnumValue, TypeMismatch };

    Kind kind = Kind::MissingRequired;
    std::string key;
    std::string value;                 // UnknownEnumValue: the value received
    std::int64_t number = 0;           // OutOfRange: the value received
    std::int64_t min = 0, max = 0;     // OutOfRange
    std::vector<std::string> options;  // UnknownEnumValue
    std::string detail;                // TypeMismatch: "erwartet: …, erhalten: …"

    static ValidationError missing_required(std::string key);
    static ValidationError out_of_range(std::string key, std::int64_t value, std::int64_t min, std::int64_t max);
    static ValidationError unknown_enum_value(std::string key, std::string value, std::vector<std::string> options);
    static ValidationError type_mismatch(std::string key, std::string detail);

    // The German display text.
    std::string message() const;
    bool operator==(const ValidationError&) const = default;
};

// Checks `values` field by field in schema order and stops at the first failure; keys no field names pass.
std::expected<void, ValidationError> validate(const Schema& schema, const json::Json& values);

}  // namespace proxy_core
