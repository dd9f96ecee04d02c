#include "proxy_core/engine_upload.hpp"

#include <gtest/gtest.h>

#include "engine_harness.hpp"

namespace {

using namespace engine_test;

TEST(UploadWorker, ASweepAskedForRunsAtOnceInsteadOfAtTheNextTick) {
    Harness h;
    h.add_binding("t1", "C1", std::nullopt, /*link=*/false);
    const std::string lookups = FakeCloud::resource("customers/lookup");  // answered 404: the result opens
    auto pending = [&](const std::string& patient) {
        ASSERT_TRUE(h.ctx.queue->insert_result(Uuid::new_v4(), "t1", std::nullopt, "d1", "[]", "[]", std::nullopt,
                                               std::nullopt, patient, std::nullopt, 100));
    };
    UploadWorkerParts parts;
    parts.tenant_id = "t1";
    parts.sweep_interval = std::chrono::hours(1);
    parts.queue = h.ctx.queue;
    auto set = h.tokens->load_tokens("t1").value().value();
    auto client = *http::Client::create();
    parts.uploader = std::make_shared<Uploader>(Uploader{h.cloud.base_url(), 0ms, 0ms, 1,
                                                         TokenManager::create(h.cloud.base_url(), client, h.tokens,
                                                                              "t1", set, 60s),
                                                         client, nullptr, {}});
    parts.events = h.ctx.events;
    runtime::Notify sweep = parts.sweep_now;
    auto [ids, ids_rx] = runtime::channel<Uuid>(4);

    pending("1");
    auto worker = h.group->spawn(upload_worker(parts, std::move(ids_rx)));
    ASSERT_TRUE(h.cloud.wait_for("GET", lookups, 1)) << "the first tick sweeps at once";
    pending("2");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.cloud.count("GET", lookups), 1u) << "the next tick is an hour away";
    sweep.notify_one();
    EXPECT_TRUE(h.cloud.wait_for("GET", lookups, 2));
    { auto closed = std::move(ids); }
    EXPECT_TRUE(h.rt.block_on(worker.join_for(5s))) << "ends with its channel";
}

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
