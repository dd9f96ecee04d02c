/*
 * Checks the record that describes the running app, from its fields and JSON key order to the
 * German word for an unknown system version, and the repair of ill-formed UTF-8. The version, data
 * folder and system version are passed in and compared exactly; commit, build time and
 * architecture are checked by form.
 */
#include "desktop/core/app_info.hpp"

#include <gtest/gtest.h>

namespace app_info_test_file {

namespace {

// An empty string passes too, so the caller checks the length separately.
bool is_lower_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// yyyy-mm-ddThh:mm:ssZ
bool is_rfc3339_utc_seconds(std::string_view s) {
    // A d stands for one digit, any other character for itself; the calendar is not checked.
    const std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (s.size() != shape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
    }
    return true;
}

TEST(AppInfo, FieldsAndKeyOrder) {
    auto info = desktop::app_info("2.0.1", "/home/u/.local/share/x", "12");
    EXPECT_EQ(info.version, "2.0.1");
    EXPECT_EQ(info.data_dir, "/home/u/.local/share/x");
    EXPECT_EQ(info.commit.size(), 12u);
    EXPECT_TRUE(is_lower_hex(info.commit)) << info.commit;
    EXPECT_TRUE(is_rfc3339_utc_seconds(info.built_at)) << info.built_at;
    EXPECT_EQ(info.os, "Linux");
    EXPECT_FALSE(info.arch.empty());
    EXPECT_TRUE(info.support_mailto.starts_with("mailto:")) << info.support_mailto;
    EXPECT_EQ(info.short_description, "Verbindet Laborgeräte mit Vartel.");

    std::vector<std::string> keys;
    // Kept in a variable because items() refers to the JSON object, which has to outlive the loop.
    const auto json = info.to_json();
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    const std::vector<std::string> expected = {"version",        "commit",    "built_at",          "os",
                                               "os_version",     "arch",      "data_dir",          "help_url",
                                               "support_mailto", "copyright", "short_description", "website"};
    // Vectors compare element by element, so a changed key order fails as well as a missing key.
    EXPECT_EQ(keys, expected);
}

TEST(AppInfo, OsVersionUnknownBecomesUnbekannt) {
    // Only the exact word is translated: other case, a trailing space or an empty report pass
    // through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"Unknown", "unbekannt"}, {"12", "12"}, {"unknown", "unknown"}, {"Unknown ", "Unknown "}, {"", ""}};
    for (const auto& [report, expected] : cases)
        EXPECT_EQ(desktop::app_info("1", "/d", report).os_version, expected) << report;
}

TEST(AppInfo, LossyUtf8ReplacesEachIllFormedSequence) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Split literals end a hex escape before a letter that is itself a hex digit: "\xFFb" would
    // read as one escape.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/jürgen", "/home/jürgen"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xE2\x82", fffd},  // truncated three-byte sequence: one replacement
        {"\xE2\x82"
         "x",
         fffd + "x"},
        {"\xC0\x80", fffd + fffd},                        // overlong: both bytes invalid
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},         // emoji stays
        {"\x80", fffd},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(desktop::lossy_utf8(in), expected);
}

}  // namespace

}  // namespace app_info_test_file
