#include "desktop/commands/customers.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "../data_app.hpp"
#include "support/fake_cloud.hpp"

namespace customers_test_file {

namespace {

namespace fs = std::filesystem;
using desktop_test::uuid;
using proxy_core::MatchState;
using proxy_core::json::dump;
using vc_test::FakeCloud;
using vc_test::FakeResponse;
using Json = nlohmann::json;

constexpr const char* kR1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";

const std::string kSearch = FakeCloud::resource("customers/search");

const Json kTwoCustomers = Json::array({
    {{"id", "c-2"},
     {"customer_number", "K2"},
     {"last_name", "Müller"},
     {"first_name", "Jürgen"},
     {"company_name", nullptr},
     {"birthdate", "1970-02-03"},
     {"record_url", "https://cloud.example/kunden/2"}},
    {{"id", "c-1"}, {"company_name", "Praxis Öz"}, {"record_url", "https://cloud.example/kunden/1"}},
});
const std::string kTwoHits =
    R"([{"id":"c-2","customer_number":"K2","last_name":"Müller","first_name":"Jürgen","company_name":null,)"
    R"("birthdate":"1970-02-03","record_url":"https://cloud.example/kunden/2"},)"
    R"({"id":"c-1","customer_number":null,"last_name":null,"first_name":null,"company_name":"Praxis Öz",)"
    R"("birthdate":null,"record_url":"https://cloud.example/kunden/1"}])";

class Customers : public desktop_test::DataApp {
protected:
    std::string search_args(std::string_view tenant, std::string_view query) const {
        return Json{{"tenantId", tenant}, {"query", query}}.dump();
    }
    std::string assign_args(std::string_view result, const Json& customer) const {
        return Json{{"resultId", result}, {"customer", customer}}.dump();
    }
    void insert_result(const char* id, const std::string& tenant = "t1") {
        auto q = open_queue();
        ASSERT_TRUE(q.insert_result(uuid(id), tenant, std::nullopt, "d1", "[]", "[]", std::nullopt, std::nullopt,
                                    std::string("4711"), std::nullopt, 1));
    }
    proxy_core::ResultRow row(const char* id) { return open_queue().get_result(uuid(id)).value().value(); }
};

// ---- search_customers -----------------------------------------------------------------------------------------

TEST_F(Customers, ShortQueriesAnswerEmptyWithoutTokenOrRequest) {
    // No tokens stored: a query that went as far as the token store would fail.
    for (const char* q : {"", "ab", "  ab  ", "äö", "\u00a0äö\u3000\u2003", "\t\n"}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(dump(value_of("search_customers", search_args("t1", q))), "[]");
    }
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(Customers, SearchSendsTheTrimmedQueryAndAnswersHitsInOrder) {
    add_binding("t1");
    cloud.set("GET", kSearch, FakeResponse::data(kTwoCustomers));
    struct Case {
        const char* query;
        const char* sent;
    };
    const Case cases[] = {
        {"äöü", "äöü"},  // three characters in six bytes
        {"  Muster \u3000", "Muster"},
        {"a b", "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        cloud.clear_requests();
        EXPECT_EQ(dump(value_of("search_customers", search_args("t1", c.query))), kTwoHits);
        auto sent = cloud.requests("GET", kSearch);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].query_value("q"), std::optional<std::string>(c.sent));
        EXPECT_EQ(sent[0].bearer(), std::optional<std::string>("acc-t1"));
    }
}

TEST_F(Customers, SearchWithoutTokensSaysTheAccountIsNotConnected) {
    ASSERT_TRUE(state->settings_store->update([](proxy_core::ConfigFile& doc) {
        proxy_core::TenantRecord t;
        t.tenant_id = "t1";
        doc.tenants.push_back(t);
    }));
    EXPECT_EQ(
        error_of("search_customers", search_args("t1", "Muster")),
        "Der Account dieses Ergebnisses ist nicht mehr verbunden. Ohne Verbindung ist keine Kundensuche möglich.");
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(Customers, SearchFailuresAndTheOneRefresh) {
    const std::string expired = "Kundensuche nicht möglich: Anmeldung des Accounts ist abgelaufen";
    struct Case {
        const char* name;
        std::vector<FakeResponse> searches;   // answers in order
        std::optional<FakeResponse> refresh;  // the token endpoint's answer, default when none
        std::string expected;                 // hits as JSON, or the error text
        bool ok;
        std::size_t refreshes;
    };
    const std::vector<Case> cases = {
        {"401 then accepted",
         {FakeResponse::json(401, Json::object()), FakeResponse::data(kTwoCustomers)},
         std::nullopt,
         kTwoHits,
         true,
         1},
        {"401 again after refresh",
         {FakeResponse::json(401, Json::object()), FakeResponse::json(401, Json::object())},
         std::nullopt,
         expired,
         false,
         1},
        {"refresh refused",
         {FakeResponse::json(401, Json::object())},
         FakeResponse::oauth_error(400, "invalid_grant"),
         expired,
         false,
         1},
        {"revoked",
         {FakeResponse::oauth_error(403, "client_revoked")},
         std::nullopt,
         "Kundensuche nicht möglich: Die Verbindung dieses Accounts wurde in der Cloud widerrufen",
         false,
         0},
        {"server error",
         {FakeResponse::json(500, Json::object())},
         std::nullopt,
         "Kundensuche fehlgeschlagen: HTTP 500",
         false,
         0},
        {"server error after refresh",
         {FakeResponse::json(401, Json::object()), FakeResponse::json(502, Json::object())},
         std::nullopt,
         "Kundensuche fehlgeschlagen: HTTP 502",
         false,
         1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tenant = "t" + std::to_string(++n);
        add_binding(tenant);
        cloud.clear_requests();
        cloud.reset_route("GET", kSearch);
        cloud.reset_route("POST", FakeCloud::kToken);
        for (const auto& r : c.searches) cloud.push("GET", kSearch, r);
        if (c.refresh) cloud.set("POST", std::string(FakeCloud::kToken), *c.refresh);
        auto reply = call("search_customers", search_args(tenant, "Muster"));
        if (c.ok) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(dump(*reply), c.expected);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), c.expected);
        }
        EXPECT_EQ(cloud.count("POST", FakeCloud::kToken), c.refreshes);
        EXPECT_EQ(cloud.count("GET", kSearch), c.searches.size());
        // The repeat carries the refreshed token.
        if (c.refreshes == 1 && c.searches.size() == 2) {
            EXPECT_TRUE(cloud.requests("GET", kSearch)[1].bearer().value_or("").starts_with("access-"));
        }
    }
}

TEST_F(Customers, SearchWithAnExpiredTokenThatCannotBeRefreshed) {
    ASSERT_TRUE(state->token_store->save_tokens("t1", proxy_core::TokenSet{"alt", "ref", 0, "dev"}));
    cloud.set("POST", std::string(FakeCloud::kToken), FakeResponse::oauth_error(400, "invalid_grant"));
    EXPECT_EQ(error_of("search_customers", search_args("t1", "Muster")),
              "Kundensuche nicht möglich: Anmeldung des Accounts ist abgelaufen");
    EXPECT_EQ(cloud.count("GET", kSearch), 0u);
}

// ---- assign_result --------------------------------------------------------------------------------------------

TEST_F(Customers, AssignmentStoresTheCustomerWithItsLabel) {
    struct Case {
        Json customer;
        std::optional<std::string> label;
    };
    const std::vector<Case> cases = {
        {{{"id", "c-1"},
          {"last_name", "Muster"},
          {"first_name", "Max"},
          {"company_name", "Firma"},
          {"record_url", "https://cloud.example/k/1"}},
         "Muster, Max"},
        {{{"id", "c-2"}, {"first_name", "Max"}, {"record_url", "https://cloud.example/k/2"}}, "Max"},
        {{{"id", "c-3"}, {"last_name", "Muster"}, {"record_url", "https://cloud.example/k/3"}}, "Muster"},
        {{{"id", "c-4"}, {"company_name", "Praxis Öz"}, {"record_url", "https://cloud.example/k/4"}}, "Praxis Öz"},
        {{{"id", "c-5"}, {"customer_number", "K5"}, {"record_url", "https://cloud.example/k/5"}}, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.customer.dump());
        const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(++n);
        insert_result(id.c_str());
        {
            auto q = open_queue();
            ASSERT_TRUE(q.set_result_match_state(uuid(id), n % 2 ? MatchState::Open : MatchState::Pending));
        }
        ASSERT_EQ(dump(value_of("assign_result", assign_args(id, c.customer))), "null");
        auto r = row(id.c_str());
        EXPECT_EQ(r.match_state, MatchState::Assigned);
        EXPECT_EQ(r.customer_ref, std::optional<std::string>(c.customer["id"].get<std::string>()));
        EXPECT_EQ(r.customer_label, c.label);
        EXPECT_EQ(r.customer_url, std::optional<std::string>(c.customer["record_url"].get<std::string>()));
        EXPECT_EQ(r.uploaded_at, std::nullopt);
    }
    auto assigned = events("result_assigned_manually");
    ASSERT_EQ(assigned.size(), cases.size());
    EXPECT_EQ(assigned[0].message, "Ergebnis von Hand einem Kunden zugeordnet");
    EXPECT_EQ(assigned[0].tenant_id, std::optional<std::string>("t1"));
    EXPECT_EQ(assigned[0].level, proxy_core::EventLevel::info);
}

// The record's address is opened later with one click: one the window would refuse is stored as none; the
// assignment itself holds.
TEST_F(Customers, AnUnusableRecordAddressIsStoredAsNone) {
    const std::string unusable[] = {
        "mailto:a@example.org?attach=/etc/passwd",
        "https://kunden.example.org\\@bank.example/akte",
        "https://kunden.example.org/ak te",
        "https://kunde:geheim@kunden.example.org/akte",
        // Within what a command's text may hold (control characters are refused before), beyond an address.
        "https://kunden.example.org/" + std::string(3000, 'a'),
        "http://127.0.0.1/akte",
        "javascript:alert(1)",
        "",
    };
    int n = 0;
    for (const auto& url : unusable) {
        SCOPED_TRACE(url.substr(0, 60));
        const std::string id = "00000000-0000-4000-8000-0000000001" + std::to_string(10 + ++n);
        insert_result(id.c_str());
        const Json customer = {{"id", "c-" + std::to_string(n)}, {"last_name", "Muster"}, {"record_url", url}};
        ASSERT_EQ(dump(value_of("assign_result", assign_args(id, customer))), "null");
        auto r = row(id.c_str());
        EXPECT_EQ(r.match_state, MatchState::Assigned);
        EXPECT_EQ(r.customer_label, std::optional<std::string>("Muster"));
        EXPECT_EQ(r.customer_url, std::nullopt);
    }
    // A usable one is kept as it came.
    insert_result(kR1);
    const Json good = {{"id", "c-ok"}, {"last_name", "Muster"}, {"record_url", "https://kunden.example.org/akte/7"}};
    ASSERT_EQ(dump(value_of("assign_result", assign_args(kR1, good))), "null");
    EXPECT_EQ(row(kR1).customer_url, std::optional<std::string>("https://kunden.example.org/akte/7"));
}

TEST_F(Customers, AssignmentRaceGuardAndRefusals) {
    const Json first = {{"id", "c-1"}, {"last_name", "Erste"}, {"record_url", "https://cloud.example/k/1"}};
    const Json second = {{"id", "c-2"}, {"last_name", "Zweite"}, {"record_url", "https://cloud.example/k/2"}};
    EXPECT_EQ(error_of("assign_result", assign_args("kein-uuid", first)), "Ungültige Ergebnis-ID");
    EXPECT_EQ(error_of("assign_result", assign_args(kR1, first)), "Ergebnis nicht gefunden");

    insert_result(kR1);
    ASSERT_TRUE(call("assign_result", assign_args(kR1, first)));
    // The second writer, be it the page again or the engine's own match, changes nothing.
    EXPECT_EQ(error_of("assign_result", assign_args(kR1, second)), "Ergebnis ist bereits einem Kunden zugeordnet");
    EXPECT_EQ(row(kR1).customer_ref, std::optional<std::string>("c-1"));
    EXPECT_EQ(events("result_assigned_manually").size(), 1u);

    // A refused upload opens the assignment again: the new customer replaces the old and the error goes.
    {
        auto q = open_queue();
        ASSERT_TRUE(q.set_result_upload_error(uuid(kR1), "Kunde unbekannt"));
    }
    ASSERT_TRUE(call("assign_result", assign_args(kR1, second)));
    auto r = row(kR1);
    EXPECT_EQ(r.customer_ref, std::optional<std::string>("c-2"));
    EXPECT_EQ(r.customer_label, std::optional<std::string>("Zweite"));
    EXPECT_EQ(r.upload_error, std::nullopt);
    EXPECT_EQ(r.match_state, MatchState::Assigned);

    {
        auto q = open_queue();
        ASSERT_TRUE(q.set_result_upload_error(uuid(kR1), "Kunde unbekannt"));
        ASSERT_TRUE(q.mark_result_uploaded(uuid(kR1), 5));
    }
    EXPECT_EQ(error_of("assign_result", assign_args(kR1, first)), "Ergebnis ist bereits hochgeladen");
    EXPECT_EQ(row(kR1).customer_ref, std::optional<std::string>("c-2"));

    raw_sql(std::string("UPDATE results SET tenant_id = NULL, uploaded_at = NULL WHERE uuid = '") + kR1 + "'");
    EXPECT_EQ(error_of("assign_result", assign_args(kR1, first)), "Ergebnis gehört zu keinem Account");
    EXPECT_EQ(events("result_assigned_manually").size(), 2u);
}

TEST_F(Customers, AssignmentAsksTheRunningUploadWorkerToUploadNow) {
    insert_result(kR1);
    {
        auto q = open_queue();
        ASSERT_TRUE(q.set_result_match_state(uuid(kR1), MatchState::Open));  // left for the user by the worker
    }
    add_binding("t1");
    start_engine();
    const Json customer = {{"id", "c-9"}, {"last_name", "Muster"}, {"record_url", "https://cloud.example/k/9"}};
    ASSERT_TRUE(call("assign_result", assign_args(kR1, customer)));
    // The worker's own sweep comes only every minute: an upload within seconds is the hand-over's.
    ASSERT_TRUE(cloud.wait_for("POST", FakeCloud::resource("results"), 1, std::chrono::seconds(15)));
    for (int i = 0; i < 200 && !row(kR1).uploaded_at; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(row(kR1).uploaded_at.has_value());
}

}  // namespace

}  // namespace customers_test_file
