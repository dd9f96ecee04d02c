// One engine context on real parts for the handler tests: a queue file and a settings file in a temp dir, the
// fake cloud on 127.0.0.1 with a real poll loop per binding, the fake connector, and the run's task group.
// Link events and busy retries are taken from their channels by the test and handed to the handlers one at a
// time, as the main loop does.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxy_core/cloud/cloud_poll.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/engine/engine.hpp"
#include "engine_dispatch.hpp"
#include "engine_link.hpp"
#include "engine_routing.hpp"
#include "proxy_core/store/queue.hpp"
#include "proxy_core/cloud/token_manager.hpp"
#include "proxy_core/store/token_store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task_group.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_connector.hpp"
#include "support/temp_dir.hpp"

namespace engine_test {

using namespace std::chrono_literals;
using namespace proxy_core;
using namespace proxy_core::engine;
using Json = nlohmann::json;
using ms = std::chrono::milliseconds;
using vc_test::FakeCloud;
using vc_test::FakeResponse;

class FixedKey final : public KeyProvider {
public:
    std::expected<ConfigKey, std::string> key_bytes() const override {
        ConfigKey k;
        k.fill(7);
        return k;
    }
};

inline DeviceConfigEntry device_entry(std::string id, std::string name, std::vector<std::string> shared,
                                      Json values = Json::object(), std::string kind = "fake",
                                      Capabilities caps = {true, true}) {
    DeviceConfig d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.connector = kind;
    d.values = std::move(values);
    d.shared_with = std::move(shared);
    return DeviceConfigEntry{std::move(d), std::move(kind), caps};
}

inline Json patient_json(const std::string& nummer = "12") {
    return Json{
        {"nummer", nummer}, {"name", "Muster"}, {"vorname", "Anna"}, {"geburtsdatum", "01011970"}, {"geschlecht", "w"}};
}
inline Json exam_payload(const std::string& device, const std::string& nummer = "12") {
    return Json{
        {"type", "exam_order"}, {"device_id", device}, {"untersuchungsart", "EKG"}, {"patient", patient_json(nummer)}};
}
// "hallo" as a lab request: Base64 "aGFsbG8=", 5 bytes.
inline Json lab_payload(const std::string& filename = "LAB.GDT") {
    return Json{{"type", "gdt_file"},
                {"patient", patient_json()},
                {"file",
                 {{"filename", filename},
                  {"charset", "CP437"},
                  {"satzart", "6302"},
                  {"content_base64", "aGFsbG8="},
                  {"byte_size", 5}}}};
}
inline Json wire_job(const Uuid& id, Json payload) {
    return Json{{"job_id", id.to_string()}, {"status", "received"}, {"payload", std::move(payload)}};
}
inline JobCreate job_create(const Uuid& id, const Json& payload) {
    return JobCreate{id, JobPayload::parse(payload.dump()).value()};
}
inline std::string status_path(const Uuid& job) { return FakeCloud::resource("jobs/" + job.to_string() + "/status"); }

struct Harness {
    FakeCloud cloud;
    vc_test::TempDir dir;
    runtime::Runtime rt{2};
    std::shared_ptr<runtime::TaskGroup> group = runtime::TaskGroup::create(rt.executor());
    std::shared_ptr<vc_test::FakeConnector> fake = std::make_shared<vc_test::FakeConnector>("fake");
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    std::shared_ptr<KeyringTokenStore> tokens = std::make_shared<KeyringTokenStore>(secrets);
    std::shared_ptr<SettingsStore> store;
    std::pair<runtime::Sender<TenantLinkEvent>, runtime::Receiver<TenantLinkEvent>> links =
        runtime::channel<TenantLinkEvent>(64);
    std::pair<BusyRetrySender, runtime::Receiver<BusyRetry>> retries = runtime::channel<BusyRetry>(kBusyRetryCapacity);
    EngineCtx ctx;

    explicit Harness(std::vector<DeviceConfigEntry> devices = {},
                     std::shared_ptr<ConnectorRegistry> registry = nullptr) {
        store = std::make_shared<SettingsStore>(dir / "config.bin", std::make_shared<FixedKey>());
        if (!registry) {
            registry = std::make_shared<ConnectorRegistry>();
            registry->register_connector(fake);
        }
        ctx.queue = std::make_shared<Queue>(Queue::open(dir / "queue.sqlite").value());
        ctx.lane = QueueLane::create(ctx.queue);
        ctx.spool_dir = dir / "spool";
        ctx.archive_dir = dir / "archiv";
        ctx.devices = build_device_map(devices);
        ctx.registry = registry;
        ctx.events = std::make_shared<EventBuffer>();
        ctx.binding_status = std::make_shared<BindingStatusMap>();
        ctx.app_version = std::make_shared<const std::string>("1.0.0");
        ctx.configured_devices = std::move(devices);
        ctx.hellos = std::make_shared<HelloMap>();
        ctx.token_store = tokens;
        ctx.settings_store = store;
        ctx.tasks = group;
        ctx.settings.abruf_sekunden = 3600;  // the loops poll again only when woken
        std::vector<DeviceConfig> stored;
        for (const auto& e : ctx.configured_devices) stored.push_back(e.device);
        EXPECT_TRUE(store->update([&](ConfigFile& doc) { doc.devices = stored; }).has_value());
    }
    ~Harness() { rt.block_on(group->shutdown()); }

    // A binding: its record (in memory and in the file), its tokens, its hello payload and, with `link`, a
    // running poll loop against the fake cloud.
    // g++ 12 under ThreadSanitizer takes the empty optional that receives the link for an uninitialised handle.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    void add_binding(const std::string& tenant, std::optional<std::string> company,
                     std::optional<std::string> lab_target = std::nullopt, bool link = true,
                     TokenSet set = TokenSet{"acc", "ref", 4'000'000'000, "dev"}) {
        TenantRecord r;
        r.tenant_id = tenant;
        r.device_client_id = "dev";
        r.company_uuid = std::move(company);
        r.lab_request_device_id = std::move(lab_target);
        ctx.binding_records.push_back(r);
        EXPECT_TRUE(store->update([&](ConfigFile& doc) { doc.tenants.push_back(r); }).has_value());
        EXPECT_TRUE(tokens->save_tokens(tenant, set).has_value());
        refresh_hello_payload(ctx, tenant);
        if (!link) return;

        BindingRuntime b;
        PollTask t(links.first);
        t.tenant_id = tenant;
        t.base_url = cloud.base_url();
        t.jitter = 0;
        t.request_timeout = 15s;  // never reached by an ordinary request, also on a loaded machine
        t.initial_backoff = 10ms;
        t.max_backoff = 40ms;
        t.tokens = TokenManager::create(cloud.base_url(), *http::Client::create(), tokens, tenant, set, 60s);
        t.hellos = ctx.hellos;
        t.queue = ctx.queue;
        t.lane = ctx.lane;
        t.status_notify = b.status_notify;
        t.client = *http::Client::create();
        b.link.emplace(CloudLink::start(std::move(t), *group));
        auto ch = runtime::channel<Uuid>(kUploadCapacity);
        b.uploads.emplace(std::move(ch.first));
        // The upload worker's place: holds the receiving end until it is aborted.
        auto worker = [](runtime::Receiver<Uuid> rx) -> runtime::Task<void> {
            while (co_await rx.recv()) {
            }
        };
        b.worker = group->spawn(worker(std::move(ch.second)));
        ctx.bindings.emplace(tenant, std::move(b));
    }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

    // ---- link events and retries, handled one at a time --------------------------------------------------

    std::optional<TenantLinkEvent> next_event(ms limit = 5s) {
        auto wait = [](runtime::Receiver<TenantLinkEvent>& rx,
                       ms limit) -> runtime::Task<std::optional<TenantLinkEvent>> {
            auto recv = rx.recv_case();
            runtime::TimerCase timer(limit);
            auto r = co_await runtime::select_biased(std::move(recv), std::move(timer));
            if (r.index() != 0) co_return std::nullopt;
            co_return std::move(std::get<0>(r));
        };
        return rt.block_on(wait(links.second, limit));
    }
    void handle(std::string tenant, LinkEvent event) {
        rt.block_on(handle_link_event(ctx, retries.first, std::move(tenant), std::move(event)));
    }
    // Hands every event to the engine until an open-job list of `tenant` has been handled; the jobs it held.
    // Lists of an earlier cycle may still come first: with `until`, events are handled until a list that
    // satisfies it has been handled.
    std::vector<JobCreate> pump_open_jobs(const std::string& tenant,
                                          const std::function<bool(const std::vector<JobCreate>&)>& until = {}) {
        for (;;) {
            auto e = next_event();
            if (!e) {
                ADD_FAILURE() << "no open-job list from " << tenant;
                return {};
            }
            bool done = e->first == tenant && e->second.is<LinkEvent::OpenJobs>();
            std::vector<JobCreate> jobs;
            if (done) jobs = e->second.as<LinkEvent::OpenJobs>().jobs;
            if (done && until) done = until(jobs);
            handle(e->first, std::move(e->second));
            if (done) return jobs;
        }
    }
    static std::function<bool(const std::vector<JobCreate>&)> without(const Uuid& id) {
        return [id](const std::vector<JobCreate>& jobs) {
            return std::none_of(jobs.begin(), jobs.end(), [&](const JobCreate& j) { return j.job_id == id; });
        };
    }
    // Drops the events waiting now, unhandled.
    void drain_events() {
        while (links.second.try_recv()) {
        }
    }
    void poll_now(const std::string& tenant) { ctx.binding(tenant)->link->poll_now.notify_one(); }

    std::optional<BusyRetry> next_retry(ms limit) {
        auto wait = [](runtime::Receiver<BusyRetry>& rx, ms limit) -> runtime::Task<std::optional<BusyRetry>> {
            auto recv = rx.recv_case();
            runtime::TimerCase timer(limit);
            auto r = co_await runtime::select_biased(std::move(recv), std::move(timer));
            if (r.index() != 0) co_return std::nullopt;
            co_return std::move(std::get<0>(r));
        };
        return rt.block_on(wait(retries.second, limit));
    }
    void retry(BusyRetry m) {
        rt.block_on(retry_job(ctx, retries.first, std::move(m.tenant_id), m.job_id, std::move(m.payload_json)));
    }
    // The device took a file: its waiting jobs are offered, as the main loop does.
    void offer(const std::string& device) { rt.block_on(offer_waiting(ctx, retries.first, device)); }
    void create(const std::string& tenant, const Uuid& id, const Json& payload) {
        rt.block_on(handle_job_create(ctx, retries.first, tenant, job_create(id, payload)));
    }

    // ---- what became of a job -------------------------------------------------------------------------------

    std::optional<JobRow> job(const Uuid& id) { return ctx.queue->get_job(id).value(); }
    // The statuses the cloud received for the job, in arrival order.
    std::vector<std::string> reported(const Uuid& id) {
        std::vector<std::string> out;
        for (const auto& r : cloud.requests("POST", status_path(id))) out.push_back(r.json().at("status"));
        return out;
    }
    // Waits until the cloud has `n` reports of the job and the outbox holds none of it.
    std::vector<std::string> wait_reported(const Uuid& id, std::size_t n) {
        EXPECT_TRUE(cloud.wait_for("POST", status_path(id), n)) << id.to_string();
        return reported(id);
    }
    std::size_t events_with(std::string_view code) {
        std::size_t n = 0;
        for (const auto& e : ctx.events->recent(500))
            if (e.code == code) ++n;
        return n;
    }
    std::vector<std::string> outbox(const std::string& tenant, const Uuid& job) {
        std::vector<std::string> out;
        const auto pending = ctx.queue->job_status_pending(tenant).value();
        for (const auto& p : pending)
            if (p.job_id == job) out.emplace_back(to_wire(p.status));
        return out;
    }
};

}  // namespace engine_test
