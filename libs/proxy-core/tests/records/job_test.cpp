/*
 * Pins down how the job records look on the wire: which status texts are accepted, the exact JSON
 * that records write, how ids are parsed and how time arithmetic clamps. The record tests follow
 * one path: to_json builds a value, json::dump makes text of it, parse reads that text and
 * from_json gives either a record or an error. Error messages and member order are compared
 * literally, so rewording a message or reordering members breaks these tests. The tests share no
 * state and can run in any order.
 */
#include "proxy_core/records/job.hpp"
#include "proxy_core/records/saturating.hpp"

#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace job_test_file {

using namespace proxy_core;
using proxy_core::json::parse;

TEST(JobStatus, WireTextsRoundTripAndNothingElseIsAStatus) {
    for (auto s : all_job_statuses) EXPECT_EQ(from_wire(to_wire(s)), s);
    EXPECT_EQ(to_wire(JobStatus::awaiting_result), "awaiting_result");
    // Matching is exact: another case, a trailing space, a foreign word, the empty text and a
    // number written as text are all refused rather than normalised.
    for (const char* bad : {"Received", "received ", "empfangen", "", "6"}) EXPECT_FALSE(from_wire(bad)) << bad;
}

TEST(JobStatus, OpenClosedSplit) {
    using enum JobStatus;
    const std::pair<JobStatus, bool> closed[] = {
        {received, false}, {sent_to_device, false}, {awaiting_result, false}, {result_processed, true},
        {uploaded, true},  {failed, true},          {timeout, true},          {cancelled, true},
    };
    for (auto [status, is] : closed) EXPECT_EQ(is_closed(status), is) << to_wire(status);
    // The order in which every queue statement binds them.
    EXPECT_EQ(std::vector(closed_job_statuses.begin(), closed_job_statuses.end()),
              (std::vector{uploaded, failed, timeout, cancelled, result_processed}));
    // Round parentheses select the iterator-range constructor; with braces the vector would hold
    // the two iterators instead. The parentheses around the expected list keep its commas from
    // splitting the macro arguments.
    EXPECT_EQ(std::vector(open_job_statuses.begin(), open_job_statuses.end()),
              (std::vector{received, sent_to_device, awaiting_result}));
}

TEST(JobStatus, JsonForms) {
    EXPECT_EQ(json::dump(to_json(JobStatus::timeout)), "\"timeout\"");
    EXPECT_EQ(read_job_status(parse("\"timeout\"").value()), JobStatus::timeout);
    // Besides the plain text, an object with the status as its one key is accepted, but only with
    // null as the value; the same key with 1 is refused below.
    EXPECT_EQ(read_job_status(parse(R"({"cancelled":null})").value()), JobStatus::cancelled);
    EXPECT_FALSE(read_job_status(parse("6").value()));
    EXPECT_FALSE(read_job_status(parse(R"({"cancelled":1})").value()));
    auto unknown = read_job_status(parse("\"empfangen\"").value());
    // Stops here if the text was accepted after all, because the next check reads error(), which
    // is only there on failure.
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message,
              "unknown variant `empfangen`, expected one of `received`, `sent_to_device`, `awaiting_result`, "
              "`result_processed`, `uploaded`, `failed`, `timeout`, `cancelled`");
}

TEST(Patient, WritesAllMembersInOrderAndReadsStrictly) {
    Patient p{"42", "Müller", "Änne", "01021990", "W"};
    EXPECT_EQ(json::dump(p.to_json()),
              R"({"nummer":"42","name":"Müller","vorname":"Änne","geburtsdatum":"01021990","geschlecht":"W"})");
    // Empty members are written as empty texts, not left out, so the output of a default Patient
    // still has all five keys that reading requires.
    EXPECT_EQ(json::dump(Patient{}.to_json()),
              R"({"nummer":"","name":"","vorname":"","geburtsdatum":"","geschlecht":""})");
    EXPECT_EQ(Patient::from_json(parse(json::dump(p.to_json())).value()), p);

    // Keys may come in any order and an unknown key such as x is skipped.
    auto extra = Patient::from_json(
        parse(R"({"geschlecht":"M","x":1,"nummer":"1","name":"a","vorname":"b","geburtsdatum":"c"})").value());
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->geschlecht, "M");

    auto missing = Patient::from_json(parse(R"({"nummer":"1","name":"a","vorname":"b","geburtsdatum":"c"})").value());
    EXPECT_EQ(missing.error().message, "missing field `geschlecht`");
    // A required text accepts neither null nor, in the next check, the number 1: nothing is
    // converted.
    EXPECT_FALSE(Patient::from_json(
        parse(R"({"nummer":"1","name":"a","vorname":"b","geburtsdatum":"c","geschlecht":null})").value()));
    EXPECT_FALSE(Patient::from_json(
        parse(R"({"nummer":1,"name":"a","vorname":"b","geburtsdatum":"c","geschlecht":"M"})").value()));
    // A repeated key that the record reads is an error even though a value could be picked. The
    // two adjacent raw literals join into one JSON text.
    EXPECT_EQ(Patient::from_json(parse(R"({"nummer":"1","nummer":"2","name":"a","vorname":"b","geburtsdatum":"c",)"
                                       R"("geschlecht":"M"})")
                                     .value())
                  .error()
                  .message,
              "duplicate field `nummer`");
    // Here the repeated key is x, which Patient does not read, so the record still comes out
    // whole.
    EXPECT_EQ(Patient::from_json(parse(R"({"nummer":"1","name":"a","vorname":"b","geburtsdatum":"c",)"
                                       R"("geschlecht":"M","x":1,"x":2})")
                                     .value()),
              (Patient{"1", "a", "b", "c", "M"}));
    EXPECT_EQ(Patient::from_json(parse("5").value()).error().message, "invalid type: expected struct Patient");
}

TEST(Patient, ArrayFormInDeclaredOrder) {
    // In the array form values are matched by position, so the declared order of the members is
    // part of the format. Four values for five members fail with both counts in the message.
    EXPECT_EQ(Patient::from_json(parse(R"(["1","a","b","c","M"])").value()), (Patient{"1", "a", "b", "c", "M"}));
    EXPECT_EQ(Patient::from_json(parse(R"(["1","a","b","c"])").value()).error().message,
              "invalid length 4, expected struct Patient with 5 elements");
    EXPECT_EQ(PatientMatch::from_json(parse(R"(["a","b"])").value()).error().message,
              "invalid length 2, expected struct PatientMatch with 3 elements");
    // The nulls stand in the places of the two optional members and read back as empty optionals.
    EXPECT_EQ(Measurement::from_json(parse(R"(["Hb","14",null,null])").value()), (Measurement{"Hb", "14", {}, {}}));
}

TEST(Measurement, AbsentUnitAndRangeAreNullAndReadBack) {
    Measurement m{"Hb", "", std::nullopt, std::nullopt};
    auto text = json::dump(m.to_json());
    EXPECT_EQ(text, R"({"name":"Hb","wert":"","einheit":null,"referenzbereich":null})");
    EXPECT_EQ(Measurement::from_json(parse(text).value()), m);
    // Leaving the optional keys out gives the same record as writing them as null, and an empty
    // wert counts as present.
    EXPECT_EQ(Measurement::from_json(parse(R"({"wert":"","name":"Hb"})").value()), m);
    Measurement full{"Hb", "14.2", "g/dl", "12-16"};
    EXPECT_EQ(Measurement::from_json(parse(json::dump(full.to_json())).value()), full);
    EXPECT_EQ(Measurement::from_json(parse(R"({"name":"Hb"})").value()).error().message, "missing field `wert`");
    EXPECT_FALSE(Measurement::from_json(parse(R"({"name":"Hb","wert":"1","einheit":5})").value()));
}

TEST(PatientMatch, RoundTripsAwkwardTexts) {
    // The length 7 counts UTF-8 bytes: Z, o, two for ë, then newline, tab and the control byte. It
    // must change along with the literal, or the text is cut short or read past its end.
    PatientMatch m{"O\"Brien\\", std::string("Zoë\n\t\x01", 7), "31.12.1999 ß"};
    EXPECT_EQ(PatientMatch::from_json(parse(json::dump(m.to_json())).value()), m);
    EXPECT_EQ(json::dump(PatientMatch{"a", "b", "c"}.to_json()), R"({"name":"a","vorname":"b","geburtsdatum":"c"})");
}

TEST(Uuid, AcceptsFourFormsWritesLowerHyphenated) {
    const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    for (const char* text :
         {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B8109DAD11D180B400C04FD430C8",
          "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}) {
        auto id = Uuid::parse(text);
        ASSERT_TRUE(id) << text;
        EXPECT_EQ(id->to_string(), canon);
    }
    // Each text misses an accepted form by one detail: a digit too few, a non-hex digit, a shifted
    // hyphen, an unclosed brace, a leading space, or braces around the form without hyphens. The
    // one starting with ../ has 38 characters, as many as the braced form, so length alone cannot
    // decide.
    for (const char* bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                            "6ba7b8109-dad-11d1-80b4-00c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                            "../6ba7b810-9dad-11d1-80b4-00c04fd430c", " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                            "{6ba7b8109dad11d180b400c04fd430c8}"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(Uuid, NewV4IsVersion4AndDistinct) {
    std::set<Uuid> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = Uuid::new_v4();
        EXPECT_EQ(id.version(), 4);
        // The top two bits of byte 8 must be 10, the standard UUID variant, which leaves values
        // from 0x80 to 0xBF.
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
        EXPECT_EQ(Uuid::parse(id.to_string()), id);
        seen.insert(id);
    }
    // The set drops equal ids, so its size reaches 200 only if no id came twice.
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_TRUE(Uuid{}.is_nil());
}

TEST(Saturating, ClampsInsteadOfOverflowing) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // These checks run at compile time, so the helpers must stay constexpr and a wrong result
    // stops the build.
    static_assert(add_seconds(max - 1, 10) == max);
    static_assert(add_seconds(min + 1, -10) == min);
    static_assert(add_seconds(100, 20) == 120);
    // max / 1000 hours times 3600 would be about 3.6 times max, so the result stays at max.
    static_assert(hours_to_seconds(max / 1000) == max);
    static_assert(days_to_seconds(2) == 172800);
    static_assert(saturating_sub(min, std::int64_t{1}) == min);
    // 70000 times 70000 is 4,900,000,000, above the 32-bit limit of 4,294,967,295.
    static_assert(saturating_mul<std::uint32_t>(70000, 70000) == std::numeric_limits<std::uint32_t>::max());
}

TEST(Saturating, DurationsFromSettingsAreUnsignedAndNeverTurnNegative) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto umax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t count;
        std::int64_t hours, days;  // expected seconds
    };
    // The last count is the smallest whose hours pass the int64 limit: times 3600 it lands just
    // above max. As days it is 24 times larger and exceeds even u64, so both kinds of overflow
    // must end at max.
    const Case cases[] = {
        {0, 0, 0},
        {24, 86'400, 2'073'600},
        {std::uint64_t{1} << 63, max, max},  // beyond int64: read as signed it would be negative
        {umax, max, max},
        {static_cast<std::uint64_t>(max) / 3600 + 1, max, max},  // fits u64 seconds, not int64
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hours_to_seconds(c.count), c.hours) << c.count;
        EXPECT_EQ(days_to_seconds(c.count), c.days) << c.count;
    }
}

TEST(Saturating, PollIntervalsHaveAFloorAndNeverWrap) {
    using std::chrono::milliseconds;
    // Values below 10 are raised to 10, which keeps a setting of 0 from giving an interval without
    // any wait; 10 and above pass unchanged.
    const std::pair<std::uint64_t, milliseconds> cases[] = {
        {0, milliseconds(10)},
        {9, milliseconds(10)},
        {10, milliseconds(10)},
        {250, milliseconds(250)},
    };
    for (const auto& [ms, expected] : cases) EXPECT_EQ(clamp_interval_ms(ms), expected) << ms;
    // The largest values stay positive and still fit a clock's nanoseconds, so a timer never wraps.
    for (std::uint64_t huge : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63}) {
        const auto d = clamp_interval_ms(huge);
        EXPECT_GT(d, milliseconds(10)) << huge;
        EXPECT_LE(d, std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds::max())) << huge;
        EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), 0) << huge;
    }
    // The ceiling is the largest nanosecond count cut down to whole milliseconds. Because the cast
    // rounds towards zero, converting the ceiling back to nanoseconds cannot overflow.
    EXPECT_EQ(clamp_interval_ms(std::numeric_limits<std::uint64_t>::max()),
              std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds::max()));
}

}  // namespace job_test_file
