#include "engine_link.hpp"

#include <set>

#include <gtest/gtest.h>

#include "engine_harness.hpp"

namespace engine_link_test_file {

using namespace engine_test;

namespace {

const Uuid kJ1 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000001");
const Uuid kJ2 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000002");
const Uuid kJ3 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000003");
const Uuid kJ4 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000004");

using Statuses = std::vector<std::string>;

LinkEvent open_jobs(std::vector<JobCreate> jobs) { return LinkEvent{LinkEvent::OpenJobs{std::move(jobs)}}; }

TEST(Snapshot, MissingJobsAreCancelledBeforeTheListsJobsAreCreated) {
    Harness h({device_entry("d1", "EKG", {})});
    h.cloud.set_open_jobs(Json::array({wire_job(kJ1, exam_payload("d1"))}));
    h.add_binding("t1", std::nullopt);
    h.pump_open_jobs("t1");
    ASSERT_EQ(h.job(kJ1)->status, JobStatus::awaiting_result);

    // The cloud dropped J1 and offers J2 on the same device.
    h.cloud.set_open_jobs(Json::array({wire_job(kJ2, exam_payload("d1"))}));
    h.poll_now("t1");
    h.pump_open_jobs("t1", Harness::without(kJ1));

    auto calls = h.fake->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].op, "cancel");  // the device is free again before the new job is started
    EXPECT_EQ(calls[1].job.job_id, kJ1);
    EXPECT_EQ(calls[1].job.status, JobStatus::awaiting_result);
    // The stored order goes along, so that the connector can tell its own request by its bytes.
    EXPECT_EQ(calls[1].job.untersuchungsart, "EKG");
    EXPECT_EQ(calls[1].job.patient.nummer, "12");
    EXPECT_EQ(calls[2].op, "start");
    EXPECT_EQ(calls[2].job.job_id, kJ2);
    EXPECT_EQ(h.job(kJ1)->status, JobStatus::cancelled);
    EXPECT_EQ(h.job(kJ2)->status, JobStatus::awaiting_result);
    EXPECT_EQ(h.wait_reported(kJ1, 4), (Statuses{"received", "sent_to_device", "awaiting_result", "cancelled"}));
}

TEST(Snapshot, ACancelledJobListedAgainStaysCancelled) {
    Harness h({device_entry("d1", "EKG", {})});
    h.add_binding("t1", std::nullopt, std::nullopt, false);
    h.handle("t1", open_jobs({job_create(kJ1, exam_payload("d1"))}));
    h.handle("t1", open_jobs({}));
    ASSERT_EQ(h.job(kJ1)->status, JobStatus::cancelled);
    h.handle("t1", open_jobs({job_create(kJ1, exam_payload("d1"))}));
    EXPECT_EQ(h.job(kJ1)->status, JobStatus::cancelled);
    EXPECT_EQ(h.fake->calls("start").size(), 1u);
}

TEST(Snapshot, AListNamingAJobTwiceStoresItOnceAndOtherBindingsAreLeftAlone) {
    Harness h({device_entry("d1", "EKG", {"A", "B"})});
    h.add_binding("t1", "A", std::nullopt, false);
    h.add_binding("t2", "B", std::nullopt, false);
    ASSERT_TRUE(h.ctx.queue->insert_job(kJ3, "t2", "d1", exam_payload("d1").dump(), 100).has_value());
    h.handle("t1", open_jobs({job_create(kJ1, exam_payload("d1")), job_create(kJ1, exam_payload("d1"))}));
    EXPECT_EQ(h.fake->calls("start").size(), 1u);
    EXPECT_EQ(h.ctx.queue->job_status_pending("t1").value().size(), 3u);  // one job's three reports

    h.handle("t1", open_jobs({}));  // t1's list says nothing about t2's job
    EXPECT_EQ(h.job(kJ1)->status, JobStatus::cancelled);
    EXPECT_EQ(h.job(kJ3)->status, JobStatus::received);
}

// One job id from two bindings: the second binding's job is not dropped without a word. Its cloud hears
// "failed" once, the user why; the first binding's job goes on untouched.
TEST(Snapshot, AJobIdThatAnotherBindingHoldsIsReportedFailedToTheSecondOnce) {
    Harness h({device_entry("d1", "EKG", {"A", "B"})});
    h.add_binding("t1", "A", std::nullopt, false);
    h.add_binding("t2", "B", std::nullopt, false);
    h.handle("t1", open_jobs({job_create(kJ1, exam_payload("d1"))}));
    const auto first = h.outbox("t1", kJ1);
    const JobStatus status = h.job(kJ1)->status;
    for (int i = 0; i < 2; ++i) h.handle("t2", open_jobs({job_create(kJ1, exam_payload("d1", "99"))}));

    EXPECT_EQ(h.fake->calls("start").size(), 1u) << "the second order never reaches the device in the first's name";
    EXPECT_EQ(h.outbox("t2", kJ1), (Statuses{"failed"}));
    EXPECT_EQ(h.events_with("job_id_taken"), 1u);
    EXPECT_EQ(h.job(kJ1)->tenant_id, "t1");
    EXPECT_EQ(h.job(kJ1)->status, status);
    EXPECT_EQ(h.outbox("t1", kJ1), first);
}

TEST(Snapshot, AnEmptyListCancelsEveryOpenJobOfTheBinding) {
    Harness h(
        {device_entry("d1", "EKG", {}), device_entry("nocancel", "Alt", {}, Json::object(), "fake", {true, false})});
    h.add_binding("t1", std::nullopt, std::nullopt, false);
    struct Row {
        Uuid id;
        std::string device;
        JobStatus status;
    };
    // received; awaiting at a device that can cancel; sent at one that cannot; at a device no longer configured;
    // and a closed job, which stays as it is.
    const Row rows[] = {{kJ1, "d1", JobStatus::received},
                        {kJ2, "d1", JobStatus::awaiting_result},
                        {kJ3, "nocancel", JobStatus::sent_to_device},
                        {kJ4, "gone", JobStatus::awaiting_result}};
    for (const auto& r : rows) {
        ASSERT_TRUE(h.ctx.queue->insert_job(r.id, "t1", r.device, exam_payload(r.device).dump(), 100).has_value());
        ASSERT_TRUE(h.ctx.queue->set_job_status(r.id, r.status, std::nullopt, 100).has_value());
    }
    const Uuid done = Uuid::new_v4();
    ASSERT_TRUE(h.ctx.queue->insert_job(done, "t1", "d1", "{}", 100).has_value());
    ASSERT_TRUE(h.ctx.queue->set_job_status(done, JobStatus::uploaded, std::nullopt, 100).has_value());
    h.fake->push_cancel(std::unexpected(ConnectorError::io("weg")));  // a failed withdrawal still cancels

    h.handle("t1", open_jobs({}));

    for (const auto& r : rows) EXPECT_EQ(h.job(r.id)->status, JobStatus::cancelled) << r.device;
    EXPECT_EQ(h.job(done)->status, JobStatus::uploaded);
    auto cancels = h.fake->calls("cancel");
    // Only where the connector can withdraw; a received job too, whose request may lie there already.
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ((std::set<Uuid>{cancels[0].job.job_id, cancels[1].job.job_id}), (std::set<Uuid>{kJ1, kJ2}));
    EXPECT_EQ(h.outbox("t1", kJ1), (Statuses{"cancelled"}));
    EXPECT_EQ(h.outbox("t1", kJ2), (Statuses{"cancelled"}));
    EXPECT_EQ(h.outbox("t1", kJ3), (Statuses{"sent_to_device", "cancelled"}));
    EXPECT_EQ(h.outbox("t1", kJ4), (Statuses{"cancelled"}));
}

TEST(Snapshot, CancellingAnUnknownJobOrOneWithoutBindingChangesNothing) {
    Harness h({device_entry("d1", "EKG", {})});
    h.add_binding("t1", std::nullopt, std::nullopt, false);
    h.rt.block_on(cancel_job(h.ctx, kJ1));
    EXPECT_FALSE(h.job(kJ1));
    EXPECT_TRUE(h.fake->calls().empty());
}

TEST(Link, LinkStateAndLastContactInTheStatusMap) {
    Harness h;
    h.add_binding("t1", std::nullopt, std::nullopt, false);
    auto st = [&] { return h.ctx.binding_status->get("t1").value_or(BindingStatus{}); };
    h.handle("t1", LinkEvent{LinkEvent::ConnectFailed{}});
    EXPECT_TRUE(st().known);
    EXPECT_FALSE(st().connected);
    h.handle("t1", LinkEvent{LinkEvent::Connected{}});
    EXPECT_TRUE(st().connected);
    EXPECT_FALSE(st().last_connect);
    h.handle("t1", open_jobs({}));
    ASSERT_TRUE(st().last_connect);
    EXPECT_GT(*st().last_connect, 1'600'000'000u);
    EXPECT_TRUE(st().connected);
    h.handle("t1", LinkEvent{LinkEvent::Disconnected{}});
    EXPECT_FALSE(st().connected);
}

TEST(Link, AnIdentityUpdatesTheRecordTheFileAndTheHello) {
    Harness h({device_entry("d1", "EKG", {"A"})});
    h.cloud.on("POST", FakeCloud::resource("hello"), [](const vc_test::RecordedRequest&) {
        return FakeResponse::data(Json{{"ok", true}, {"company", {{"uuid", "A"}, {"name", "Praxis A"}}}});
    });
    h.add_binding("t1", std::nullopt);
    // The hello answer names the account: the engine takes it in and rebuilds the hello, which is sent again.
    for (;;) {
        auto e = h.next_event();
        ASSERT_TRUE(e);
        const bool identity = e->second.is<LinkEvent::Identity>();
        h.handle(e->first, std::move(e->second));
        if (identity) break;
    }
    EXPECT_EQ(h.ctx.binding_records[0].company_uuid, "A");
    EXPECT_EQ(h.store->read().value().tenants[0].company_name, "Praxis A");
    h.poll_now("t1");
    ASSERT_TRUE(h.cloud.wait_for("POST", FakeCloud::resource("hello"), 2));
    auto sent = h.cloud.requests("POST", FakeCloud::resource("hello"));
    EXPECT_TRUE(sent[0].json().at("devices").empty());
    ASSERT_EQ(sent[1].json().at("devices").size(), 1u);
    EXPECT_EQ(sent[1].json().at("devices")[0].at("id"), "d1");
}

// A cloud's refusal is not the user's decision: the binding stops, its unsent results stay for a re-pairing of
// the same company or the user's removal of the account.
TEST(Teardown, ARevokedBindingStopsAndKeepsItsUnsentResults) {
    Harness h({device_entry("d1", "EKG", {})});
    h.cloud.set_open_jobs(Json::array({wire_job(kJ1, exam_payload("d1"))}));
    h.add_binding("t1", "A");
    h.add_binding("t2", "B", std::nullopt, false);
    h.pump_open_jobs("t1");
    std::vector<Uuid> unsent;
    for (int i = 0; i < 3; ++i) {
        unsent.push_back(Uuid::new_v4());
        ASSERT_TRUE(h.ctx.queue
                        ->insert_result(unsent.back(), "t1", i == 0 ? std::optional<Uuid>(kJ1) : std::nullopt, "d1",
                                        "[]", "[]", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 100)
                        .has_value());
    }
    ASSERT_TRUE(h.ctx.queue->insert_job(kJ2, "t2", "d1", "{}", 100).has_value());

    h.cloud.set("GET", FakeCloud::resource("jobs"), FakeResponse::oauth_error(403, "client_revoked"));
    h.cloud.set("POST", FakeCloud::resource("jobs/*/status"), FakeResponse::oauth_error(403, "client_revoked"));
    h.drain_events();
    h.poll_now("t1");
    for (;;) {
        auto e = h.next_event();
        ASSERT_TRUE(e);
        const bool revoked = e->second.is<LinkEvent::Revoked>();
        h.handle(e->first, std::move(e->second));
        if (revoked) break;
    }

    EXPECT_FALSE(h.ctx.binding("t1"));
    EXPECT_EQ(h.ctx.binding_status->get("t1")->exit, BindingExit::Revoked);
    EXPECT_TRUE(h.ctx.paused_tenants.contains("t1"));
    EXPECT_EQ(h.ctx.queue->results_pending_upload("t1").value().size(), 3u) << "none of the unsent results is lost";
    EXPECT_TRUE(h.job(kJ1));
    auto stored = h.store->read().value().tenants;
    ASSERT_EQ(stored.size(), 2u) << "the account stays listed";
    EXPECT_EQ(stored[0].tenant_id, "t1");
    EXPECT_EQ(stored[0].company_uuid, "A");
    EXPECT_FALSE(h.tokens->load_tokens("t1").value()) << "the refused tokens open nothing any more";
    EXPECT_TRUE(h.tokens->load_tokens("t2").value());
    EXPECT_TRUE(h.job(kJ2));  // the other binding keeps its data
    EXPECT_EQ(h.events_with("binding_revoked"), 1u);
}

// An identity naming another company than the binding's pairing: the company stays, the binding stops with a
// German event, its results wait, and its devices' next result is stored for it rather than going elsewhere.
TEST(Teardown, AnIdentityNamingAnotherCompanyStopsTheBindingAndKeepsItsCompany) {
    Harness h({device_entry("d1", "EKG", {"A"})});
    h.add_binding("t1", "A");
    const Uuid res = Uuid::new_v4();
    ASSERT_TRUE(h.ctx.queue
                    ->insert_result(res, "t1", std::nullopt, "d1", "[]", "[]", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, 100)
                    .has_value());
    BindingIdentity other;
    other.company = CompanyRef{"B", "Fremde Praxis"};
    h.handle("t1", LinkEvent{LinkEvent::Identity{other}});

    EXPECT_FALSE(h.ctx.binding("t1"));
    EXPECT_EQ(h.ctx.binding_status->get("t1")->exit, BindingExit::ReonboardingRequired);
    EXPECT_EQ(h.events_with("binding_company_changed"), 1u);
    for (const auto& r : {h.ctx.binding_records.at(0), h.store->read().value().tenants.at(0)}) {
        EXPECT_EQ(r.company_uuid, "A");
        EXPECT_NE(r.company_name, "Fremde Praxis");
    }
    EXPECT_TRUE(h.ctx.queue->results_pending_upload("t1").value().size() == 1u);
    EXPECT_TRUE(h.ctx.paused_tenants.contains("t1"));
    {
        std::lock_guard lock(h.ctx.hellos->mutex);
        const auto it = h.ctx.hellos->payloads.find("t1");
        ASSERT_NE(it, h.ctx.hellos->payloads.end());
        EXPECT_EQ(it->second.devices.size(), 1u) << "the hello was not rebuilt for the other company";
    }
}

// A binding that learns its company only while it runs, naming the company another binding holds, stays without
// it for the run: the company's device has one account to go to, not two.
TEST(Link, AnIdentityNamingTheCompanyOfAnotherBindingIsNotTakenWhileItRuns) {
    Harness h({device_entry("d1", "EKG", {"A"})});
    h.add_binding("t1", "A", std::nullopt, false);
    h.add_binding("t2", std::nullopt, std::nullopt, false);
    BindingIdentity same;
    same.company = CompanyRef{"A", "Praxis A"};
    h.handle("t2", LinkEvent{LinkEvent::Identity{same}});
    h.handle("t2", LinkEvent{LinkEvent::Identity{same}});

    EXPECT_FALSE(h.ctx.binding_records.at(1).company_uuid);
    EXPECT_FALSE(h.store->read().value().tenants.at(1).company_uuid);
    EXPECT_EQ(h.events_with("binding_company_taken"), 1u);
    EXPECT_EQ(
        released_tenant_ids(&h.ctx.device("d1")->device, h.ctx.binding_records, std::set<std::string>{"t1", "t2"}),
        std::vector<std::string>{"t1"});
}

TEST(Teardown, ReonboardingKeepsTheBindingsJobsResultsAndRecord) {
    Harness h({device_entry("d1", "EKG", {})});
    h.cloud.set_open_jobs(Json::array({wire_job(kJ1, exam_payload("d1"))}));
    h.add_binding("t1", "A");
    h.pump_open_jobs("t1");
    const Uuid res = Uuid::new_v4();
    ASSERT_TRUE(h.ctx.queue
                    ->insert_result(res, "t1", kJ1, "d1", "[]", "[]", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, 100)
                    .has_value());
    BindingIdentity id;
    id.company = CompanyRef{"A", "Praxis A"};
    h.handle("t1", LinkEvent{LinkEvent::Identity{id}});

    h.drain_events();
    runtime::Notify poll_now = h.ctx.binding("t1")->link->poll_now;  // the handle keeps such a reference
    h.handle("t1", LinkEvent{LinkEvent::ReonboardingRequired{}});

    EXPECT_FALSE(h.ctx.binding("t1"));
    EXPECT_EQ(h.ctx.binding_status->get("t1")->exit, BindingExit::ReonboardingRequired);
    EXPECT_EQ(h.job(kJ1)->status, JobStatus::awaiting_result);
    EXPECT_TRUE(h.ctx.queue->get_result(res).value());
    EXPECT_EQ(h.ctx.tenant_ids(), std::vector<std::string>{"t1"});
    EXPECT_EQ(h.store->read().value().tenants.at(0).company_name, "Praxis A");
    EXPECT_FALSE(h.tokens->load_tokens("t1").value());
    EXPECT_EQ(h.events_with("binding_reonboarding_required"), 1u);

    // The poll loop has ended with the tear-down: a wake-up reaches nobody.
    const auto before = h.cloud.requests().size();
    poll_now.notify_one();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.cloud.requests().size(), before);
    // A later event for the binding is handled like any other, but it stays without runtime.
    h.handle("t1", LinkEvent{LinkEvent::Connected{}});
    EXPECT_FALSE(h.ctx.binding("t1"));
    EXPECT_TRUE(h.ctx.binding_status->get("t1")->connected);
}

TEST(Teardown, ARefusedRefreshEndsTheBindingThroughTheRealLoop) {
    Harness h;
    h.cloud.push("POST", std::string(FakeCloud::kToken), FakeResponse::oauth_error(400, "invalid_grant"));
    h.add_binding("t1", "A", std::nullopt, true, TokenSet{"acc", "ref", 1, "dev"});  // expired: refreshed first
    for (;;) {
        auto e = h.next_event();
        ASSERT_TRUE(e);
        const bool end = e->second.is<LinkEvent::ReonboardingRequired>();
        h.handle(e->first, std::move(e->second));
        if (end) break;
    }
    EXPECT_EQ(h.ctx.binding_status->get("t1")->exit, BindingExit::ReonboardingRequired);
    EXPECT_EQ(h.ctx.tenant_ids(), std::vector<std::string>{"t1"});
}

}  // namespace

}  // namespace engine_link_test_file
