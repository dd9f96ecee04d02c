#include "proxy_core/engine_upload.hpp"

#include <gtest/gtest.h>

namespace {

using namespace proxy_core;
using namespace proxy_core::engine;

TEST(UploadRules, RejectionsAreTheLasting4xx) {
    const struct {
        std::uint16_t status;
        bool rejection;
    } cases[] = {{399, false}, {400, true}, {401, true}, {404, false}, {408, false}, {422, true},
                 {429, false}, {499, true}, {500, false}, {503, false}};
    for (const auto& c : cases) EXPECT_EQ(is_rejection(c.status), c.rejection) << c.status;
}

TEST(UploadRules, TheReasonIsTheCloudsErrorTextElseTheStatus) {
    const struct {
        std::uint16_t status;
        const char* body;
        const char* reason;
    } cases[] = {
        {400, R"({"error":"Kunde gesperrt"})", "Kunde gesperrt"},
        {400, R"({"error":""})", ""},
        {422, "nope", "HTTP 422"},
        {409, R"({"error":17})", "HTTP 409"},
        {410, R"(["error"])", "HTTP 410"},
    };
    for (const auto& c : cases) EXPECT_EQ(rejection_reason(c.status, c.body), c.reason) << c.body;
}

TEST(UploadRules, CustomerLabelAndBlankNumbers) {
    auto rec = [](std::optional<std::string> last, std::optional<std::string> first, std::optional<std::string> company) {
        CustomerRecord c;
        c.id = "x";
        c.last_name = std::move(last);
        c.first_name = std::move(first);
        c.company_name = std::move(company);
        return c;
    };
    EXPECT_EQ(customer_label(rec("Muster", "Anna", "Firma")), "Muster, Anna");
    EXPECT_EQ(customer_label(rec("Muster", std::nullopt, "Firma")), "Muster");
    EXPECT_EQ(customer_label(rec(std::nullopt, "Anna", "Firma")), "Anna");
    EXPECT_EQ(customer_label(rec("", "", "Firma")), ", ") << "empty texts count as present";
    EXPECT_EQ(customer_label(rec(std::nullopt, std::nullopt, "Firma")), "Firma");
    EXPECT_EQ(customer_label(rec(std::nullopt, std::nullopt, std::nullopt)), std::nullopt);

    EXPECT_EQ(non_empty(std::nullopt), std::nullopt);
    EXPECT_EQ(non_empty(std::string(" \t ")), std::nullopt);
    EXPECT_EQ(non_empty(std::string(" 12 ")), " 12 ") << "not trimmed";
}

}  // namespace
