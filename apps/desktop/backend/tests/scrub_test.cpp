#include "desktop/scrub.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/report_event.hpp"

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
    static const char kBroken[] = "\xc7\xc7" "C:,XraxxE\x9a\x8dt\\\xffl// .\0\0ispool// .8y0";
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
    b.message = "Versicherten-Nr 123456789";
    b.data = proxy_core::json::OJson{{"name", "Maria Huber"}};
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
    EXPECT_EQ(r.breadcrumbs[0].message, "Versicherten-Nr <zahl>");
    EXPECT_TRUE(r.breadcrumbs[0].data.empty());
    const std::string text = r.to_json().dump();
    for (const char* personal : {"mhuber", "Maria", "praxis-pc", "123456789"})
        EXPECT_EQ(text.find(personal), std::string::npos) << personal;
    EXPECT_EQ(redact_event(r).to_json(), r.to_json());
}

}  // namespace
