/*
 * Runs hand-written JSON objects against one sample form and compares the exact result, so the
 * German error texts and the key order of the serialized schema are pinned byte for byte. The
 * sample form supplies the fields, a helper turns each validation into one string, and a table
 * drives that helper with accepted and refused values. A last test builds its own form to separate
 * the default of a field from a value that was given. No state is shared: the sample form is built
 * afresh at each use.
 */
#include "proxy_core/devices/schema.hpp"

#include <gtest/gtest.h>

namespace schema_test_file {

using namespace proxy_core;
using proxy_core::json::Json;
using proxy_core::json::parse;

namespace {

// The order matters: the tests pick fields by position (0, 2 and 3), and validation reports the
// first failing one. Only export_dir is required without a default, so every row that should get
// past it has to supply it; gdt_id is required too, but its default lets it be left out.
Schema sample() {
    return Schema{{
        Field{"export_dir", "Export-Ordner", true, std::nullopt, FieldType::DirPath{true}},
        Field{"gdt_id", "GDT-ID", true, Json("VARTEL"), FieldType::Text{}},
        Field{"charset", "Zeichensatz", false, Json("cp437"), FieldType::Select{{"cp437", "utf8"}}},
        Field{"timeout_minuten", "Zeitlimit", false, std::nullopt, FieldType::Number{1, 480}},
        Field{"archivieren", "Archivieren", false, Json(true), FieldType::Bool{}},
    }};
}

// Folds success and failure into one string so that a table row needs a single expected text. The
// value() call throws on text that does not parse, so rows must be well-formed JSON even where
// they are meant to be refused.
std::string error_of(const char* values) {
    auto r = validate(sample(), parse(values).value());
    return r ? std::string("ok") : r.error().message();
}

}  // namespace

TEST(Schema, JsonHasKeysInAscendingOrder) {
    // A field without a default is written with an explicit null, not left out, and the limits sit
    // inside the kind object next to its type.
    EXPECT_EQ(json::dump(sample().fields[3].to_json()),
              R"({"default":null,"key":"timeout_minuten","kind":{"max":480,"min":1,"type":"number"},)"
              R"("label":"Zeitlimit","required":false})");
    EXPECT_EQ(json::dump(Schema{{sample().fields[0], sample().fields[2]}}.to_json()),
              R"({"fields":[{"default":null,"key":"export_dir","kind":{"must_be_writable":true,"type":"dir_path"},)"
              R"("label":"Export-Ordner","required":true},{"default":"cp437","key":"charset","kind":)"
              R"({"options":["cp437","utf8"],"type":"select"},"label":"Zeichensatz","required":false}]})");
    // A default-constructed FieldType is the text kind, the first of the two kinds here that have
    // no settings to write.
    EXPECT_EQ(json::dump(FieldType{}.to_json()), R"({"type":"text"})");
    EXPECT_EQ(json::dump(FieldType{FieldType::Bool{}}.to_json()), R"({"type":"bool"})");
}

TEST(Schema, ValidationTable) {
    struct Case {
        const char* values;
        const char* expect;
    };
    // Range checks include both ends: 1 and 480 pass, 0 and 481 do not. Only integers count as
    // numbers, so 30.0 is a type error, and 3e1 is echoed as 30.0 because the message prints the
    // parsed value. 9223372036854775808 is one more than a signed 64-bit integer holds and fails
    // by type, not by range. Unknown keys are ignored, and keys are case-sensitive, so Export_dir
    // is no export_dir.
    const Case cases[] = {
        {R"({})", "Pflichtfeld fehlt: export_dir"},
        {R"({"export_dir":""})", "ok"},  // required with default passes when absent; empty text passes
        {R"({"export_dir":"/x","timeout_minuten":1})", "ok"},
        {R"({"export_dir":"/x","timeout_minuten":480})", "ok"},
        {R"({"export_dir":"/x","timeout_minuten":0})", "Zahl außerhalb des Bereichs [1, 480]: timeout_minuten = 0"},
        {R"({"export_dir":"/x","timeout_minuten":481})", "Zahl außerhalb des Bereichs [1, 480]: timeout_minuten = 481"},
        {R"({"export_dir":"/x","timeout_minuten":-5})", "Zahl außerhalb des Bereichs [1, 480]: timeout_minuten = -5"},
        {R"({"export_dir":"/x","timeout_minuten":"30"})",
         "Typfehler bei Feld 'timeout_minuten': erwartet: Zahl, erhalten: \"30\""},
        {R"({"export_dir":"/x","timeout_minuten":30.0})",
         "Typfehler bei Feld 'timeout_minuten': erwartet: Zahl, erhalten: 30.0"},
        {R"({"export_dir":"/x","timeout_minuten":3e1})",
         "Typfehler bei Feld 'timeout_minuten': erwartet: Zahl, erhalten: 30.0"},
        {R"({"export_dir":"/x","timeout_minuten":9223372036854775808})",
         "Typfehler bei Feld 'timeout_minuten': erwartet: Zahl, erhalten: 9223372036854775808"},
        {R"({"export_dir":"/x","charset":"UTF8"})",
         "Unbekannter Enum-Wert für charset: 'UTF8' (erlaubt: [\"cp437\", \"utf8\"])"},
        {R"({"export_dir":"/x","charset":1})", "Typfehler bei Feld 'charset': erwartet: String, erhalten: 1"},
        {R"({"export_dir":null})", "Typfehler bei Feld 'export_dir': erwartet: String, erhalten: null"},
        {R"({"export_dir":"/x","gdt_id":["a"]})", "Typfehler bei Feld 'gdt_id': erwartet: String, erhalten: [\"a\"]"},
        {R"({"export_dir":"/x","archivieren":"true"})",
         "Typfehler bei Feld 'archivieren': erwartet: Boolean, erhalten: \"true\""},
        {R"({"export_dir":"/x","archivieren":{"a":1}})",
         "Typfehler bei Feld 'archivieren': erwartet: Boolean, erhalten: {\"a\":1}"},
        {R"({"export_dir":"/x","_test_poll_ms":null,"Export_dir":5})", "ok"},
        // The first failing field in schema order wins.
        {R"({"archivieren":1,"charset":"x"})", "Pflichtfeld fehlt: export_dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.values), c.expect) << c.values;
}

TEST(Schema, DefaultsAreNeitherWrittenInNorChecked) {
    // An absent key passes on its default without the default becoming a value: even a default that the
    // field itself would refuse is never checked.
    const Schema odd{{Field{"timeout_minuten", "Zeitlimit", true, Json(9999), FieldType::Number{1, 480}}}};
    EXPECT_TRUE(validate(odd, parse(R"({})").value()));
    // The same 9999 that passed as an unused default is refused once it is given.
    auto given = validate(odd, parse(R"({"timeout_minuten":9999})").value());
    ASSERT_FALSE(given);
    EXPECT_EQ(given.error().number, 9999);

    // Callers can read the cause from kind and number without taking the message apart.
    auto err = validate(sample(), parse(R"({"export_dir":"/x","timeout_minuten":481})").value()).error();
    EXPECT_EQ(err.kind, ValidationError::Kind::OutOfRange);
    EXPECT_EQ(err.number, 481);
}

}  // namespace schema_test_file
