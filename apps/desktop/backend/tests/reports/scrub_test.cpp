#include "desktop/reports/scrub.hpp"

#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/reports/report_event.hpp"

namespace scrub_test_file {

namespace {

using desktop::sentry_report::scrub::scrub_tag_value;
using desktop::sentry_report::scrub::scrub_text;

nlohmann::json shared_cases() {
    std::ifstream in(VC_REDACTION_CASES);
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::json::parse(s.str()).at("cases");
}

// The cases the page's tests read too: both sides must give the same output.
TEST(Scrub, SharedCasesGiveTheirExpectedTextAndASecondPassChangesNothing) {
    auto cases = shared_cases();
    ASSERT_GE(cases.size(), 10u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const std::string out = scrub_text(c.at("input").get<std::string>());
        EXPECT_EQ(out, c.at("expected").get<std::string>());
        EXPECT_EQ(scrub_text(out), out);
    }
}

TEST(Scrub, TextThatIsNoUtf8IsStillScrubbed) {
    // A Latin-1 umlaut in a path and a birth date: nothing of either may pass because the bytes are no UTF-8.
    const std::string in = "M\xfcller geb. 01.02.1980, /home/m\xfcller/Befund.gdt, Nr 4711";
    const std::string out = scrub_text(in);
    EXPECT_EQ(out, "M?ller geb. <datum>, <pfad> Nr <zahl>");
    EXPECT_EQ(scrub_text(out), out);
    // Found by the fuzzer: broken bytes beside a drive path and a spool path once scrubbed differently the
    // second time.
    static const char kBroken[] =
        "\xc7\xc7"
        "C:,XraxxE\x9a\x8dt\\\xffl// .\0\0ispool// .8y0";
    const std::string broken(kBroken, sizeof kBroken - 1);
    const std::string first = scrub_text(broken);
    EXPECT_EQ(scrub_text(first), first);
}

TEST(Scrub, TagValuesAreCutAtSixtyFourCharacters) {
    EXPECT_EQ(scrub_tag_value(std::string(70, 'a')), std::string(64, 'a'));
    EXPECT_EQ(scrub_tag_value(std::string(64, 'b')), std::string(64, 'b'));
    // Characters, not bytes: 70 umlauts keep 64 of them whole.
    std::string umlauts;
    for (int i = 0; i < 70; ++i) umlauts += "ä";
    EXPECT_EQ(scrub_tag_value(umlauts).size(), 64u * 2);
}

// The plain way: an unanchored search for the pattern from each match's end, as a reference for the scrubber,
// which only tries the positions where some group can begin.
std::string scrub_by_plain_search(const std::string& text) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(desktop::sentry_report::scrub::kPattern.data()),
                      desktop::sentry_report::scrub::kPattern.size(), PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    auto group = [&](const char* name) {
        return static_cast<std::uint32_t>(pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name)));
    };
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md, nullptr);
        if (rc < 0) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        auto matched = [&](std::uint32_t g) { return g < static_cast<std::uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET; };
        out.append(text, start, ov[0] - start);
        if (matched(group("uuid")))
            out.append(text, ov[0], ov[1] - ov[0]);
        else if (matched(group("email")))
            out += "<email>";
        else if (matched(group("pfad")))
            out += "<pfad>";
        else if (matched(group("datum")))
            out += "<datum>";
        else
            out += "<zahl>";
        start = ov[1];
    }
    out.append(text, start);
    pcre2_match_data_free(md);
    pcre2_code_free(code);
    return out;
}

TEST(Scrub, GivesWhatAPlainSearchGivesOnRandomTexts) {
    const char* pieces[] = {"a",
                            "f",
                            "s",
                            "spool",
                            "Z",
                            "0",
                            "7",
                            "-",
                            "@",
                            ".",
                            "/",
                            "\\",
                            ":",
                            " ",
                            "\t",
                            "'",
                            "\"",
                            "_",
                            "%",
                            "+",
                            "ä",
                            "\xc2\x85",
                            "C:",
                            "de",
                            "3f2b8c1a",
                            "9d4e",
                            "12345678901a",
                            "01.02.1980",
                            "\r",
                            "\n",
                            "abcdef01-9d4e-4f6a-8b7c-12345678901a",
                            "abcdef01-9d4e",
                            "-4f6a-8b7c-0123456789ab",
                            "anna@praxis.de",
                            "x@y",
                            "@b.de",
                            "s:/",
                            "spool/",
                            "spool",
                            "C:\\"};
    std::mt19937 random(20261216);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (int n = static_cast<int>(random() % 48); n > 0; --n) text += pieces[random() % std::size(pieces)];
        ASSERT_EQ(scrub_text(text), scrub_by_plain_search(text)) << text;
    }
}

TEST(Scrub, ManyThreadsShareThePattern) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (scrub_text("Anna 030123456 anna@praxis.de") != "Anna <zahl> <email>") ++wrong;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Redact, AReportLeavesWithoutHostUserExtraDataAndDebugImages) {
    using namespace desktop::sentry_report;
    Event e;
    e.server_name = "praxis-pc-huber";
    e.user = proxy_core::json::OJson{{"username", "mhuber"}};
    e.extra = proxy_core::json::OJson{{"patient", "Maria Huber"}};
    e.debug_meta = proxy_core::json::OJson{{"images", proxy_core::json::OJson::array({"/usr/lib/x.so"})}};
    e.message = "Import von /home/mhuber/in/b.gdt fehlgeschlagen";
    e.exceptions.push_back({"std::runtime_error", "Datei C:\\Praxis\\b.gdt: 1234567", "core"});
    e.set_tag("path", "/home/mhuber/x");
    Breadcrumb b;
    b.message = "Verzeichnis nicht lesbar: /home/mhuber/in 123456789";
    b.data = proxy_core::json::OJson{{"name", "Maria Huber"}};
    e.breadcrumbs.push_back(b);
    b.message = "Versicherten-Nr 123456789 von Maria Huber";  // no line of the program's own: category and level
    e.breadcrumbs.push_back(b);

    Event r = redact_event(e);
    EXPECT_FALSE(r.server_name);
    EXPECT_FALSE(r.user);
    EXPECT_TRUE(r.extra.empty());
    EXPECT_TRUE(r.debug_meta.empty());
    EXPECT_EQ(r.message, "Import von <pfad> fehlgeschlagen");
    EXPECT_EQ(r.exceptions[0].value, "Datei <pfad> <zahl>");
    EXPECT_EQ(r.exceptions[0].type, "std::runtime_error");
    EXPECT_EQ(r.tags[0].second, "<pfad>");
    EXPECT_EQ(r.breadcrumbs[0].message, "Verzeichnis nicht lesbar: <pfad> <zahl>");
    EXPECT_TRUE(r.breadcrumbs[0].data.empty());
    EXPECT_FALSE(r.breadcrumbs[1].message);
    const std::string text = r.to_json().dump();
    for (const char* personal : {"mhuber", "Maria", "praxis-pc", "123456789"})
        EXPECT_EQ(text.find(personal), std::string::npos) << personal;
    EXPECT_EQ(redact_event(r).to_json(), r.to_json());
}

}  // namespace

}  // namespace scrub_test_file
