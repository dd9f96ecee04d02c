// The world of the account tests: a state on a temp data directory with an in-memory secret store, pointed at
// the fake cloud, the real dispatcher with its command table, and helpers to store bindings, tenant records
// and queue rows and to look at the engine slot and the event log.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/commands/commands.hpp"
#include "desktop/core/lifecycle.hpp"
#include "../fake_app.hpp"
#include "platform/secret_store.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/store/queue.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace desktop_test {

namespace fs = std::filesystem;

// Each test gets its own world, built by the constructor and taken down by the destructor.
// Commands go through call() to the real dispatcher, while the store helpers write straight into
// the same stores and queue file, so a test can lay out a situation without going through pairing.
class AccountWorld : public ::testing::Test {
protected:
    AccountWorld() {
        fs::create_directories(tmp / "data");
        ::setenv("VARTEL_BASE_URL", cloud.base_url().c_str(), 1);
        // The variable is set only around this construction, so the state has to be built between
        // the two calls to be pointed at the fake cloud, and later code in the process does not
        // find it set.
        state = std::make_shared<desktop::AppState>(tmp / "data", tmp / "logs", "1.0.0", secrets);
        ::unsetenv("VARTEL_BASE_URL");
        app->registered = state;
        app->data_dir = tmp / "data";
    }
    // Runs before the members are destroyed, while the runtime and the state needed for stopping
    // still exist.
    ~AccountWorld() override { stop_engine(); }

    // ---- commands ----

    desktop::Reply call(std::string name, std::string_view args = "{}") {
        auto parsed = proxy_core::json::parse(args);
        if (!parsed) throw std::runtime_error("bad test JSON");
        // Shared with the reply callback, so an answer that comes after call() has given up and
        // thrown still finds a living promise.
        auto promise = std::make_shared<std::promise<desktop::Reply>>();
        auto future = promise->get_future();
        bool handled = dispatcher(desktop::Call{std::move(name), *parsed, app,
                                                [promise](desktop::Reply r) { promise->set_value(std::move(r)); }});
        // The dispatcher returns false for a name it does not know. No reply is awaited then,
        // which would only run into the time limit below.
        if (!handled) throw std::runtime_error("unknown command");
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("command never answered");
        return future.get();
    }
    // The answer as compact JSON, or "ERR:" and the text.
    std::string call_text(std::string name, std::string_view args = "{}") {
        auto r = call(std::move(name), args);
        // A success is the dumped JSON, so a null answer reads "null"; a failure with the text
        // "weg" reads "ERR:weg".
        return r ? proxy_core::json::dump(*r) : "ERR:" + r.error();
    }

    template <class T>
    T run(runtime::Task<T> task) {
        return rt.block_on(std::move(task));
    }

    // ---- stores ----

    proxy_core::TokenSet tokens_of(const std::string& tenant) {
        // The tokens follow from the tenant's name: "A" gets "acc-A" and "ref-A". That lets
        // add_record() set up the cloud's answer for a binding and requests_with("acc-A") find its
        // calls without passing tokens around.
        return proxy_core::TokenSet{"acc-" + tenant, "ref-" + tenant, 4'000'000'000, "dev"};
    }
    // ASSERT_TRUE works only in a function returning void, and a failure leaves just this helper,
    // not the calling test. The same holds for add_record() and add_device().
    void add_binding(const std::string& tenant) {
        ASSERT_TRUE(state->token_store->save_tokens(tenant, tokens_of(tenant)));
    }
    void add_record(proxy_core::TenantRecord record) {
        // The cloud names the record's own company to its binding.
        if (record.company_uuid)
            cloud.set_me_for(
                tokens_of(record.tenant_id).access_token,
                nlohmann::json{
                    {"company", {{"uuid", *record.company_uuid}, {"name", record.company_name.value_or("Praxis")}}}});
        // Appends without looking for an earlier record of the same tenant, so adding one twice
        // stores two.
        ASSERT_TRUE(state->settings_store->update([&](proxy_core::ConfigFile& doc) { doc.tenants.push_back(record); }));
    }
    // The device gets its own folders under the temp directory: "d1" exports to d1/out and imports
    // from d1/in. Both are created before the settings name them.
    void add_device(const std::string& id, const std::string& connector, std::vector<std::string> shared_with = {}) {
        proxy_core::DeviceConfig d;
        d.id = id;
        d.name = "Name " + id;
        d.connector = connector;
        d.values = {{"export_dir", (tmp / id / "out").string()},
                    {"import_dir", (tmp / id / "in").string()},
                    {"gdt_id_geraet", "GERAET01"},
                    {"gdt_id_edv", "PRAXEDV1"}};
        d.shared_with = std::move(shared_with);
        fs::create_directories(tmp / id / "out");
        fs::create_directories(tmp / id / "in");
        ASSERT_TRUE(state->settings_store->update([&](proxy_core::ConfigFile& doc) { doc.devices.push_back(d); }));
    }
    std::vector<std::string> stored_tenants() {
        auto all = state->token_store->load_all();
        // EXPECT_TRUE notes a failed read but goes on, hence the check before the loop; the caller
        // then gets an empty list in a test already marked as failed.
        EXPECT_TRUE(all.has_value());
        std::vector<std::string> out;
        if (all)
            for (auto& b : *all) out.push_back(b.tenant_id);
        return out;
    }
    std::vector<proxy_core::TenantRecord> records() {
        auto doc = state->settings_store->read();
        EXPECT_TRUE(doc.has_value());
        return doc ? doc->tenants : std::vector<proxy_core::TenantRecord>{};
    }

    // A job of the tenant in the given state; with `result`, a result for it that is not uploaded.
    proxy_core::Uuid add_job(const std::string& tenant, proxy_core::JobStatus status, std::int64_t created_at = 100) {
        // Opens the queue file on its own, next to whatever the engine may have open, and closes
        // it again when the helper returns.
        auto q = proxy_core::Queue::open(state->queue_path, state->spool_dir);
        EXPECT_TRUE(q.has_value());
        auto id = proxy_core::Uuid::new_v4();
        EXPECT_TRUE(q->insert_job(id, tenant, "d1", R"({"kind":"exam_order"})", created_at));
        // A newly inserted job counts as received, so only another state needs the second write.
        // Both writes carry the same created_at time.
        if (status != proxy_core::JobStatus::received) {
            EXPECT_TRUE(q->set_job_status(id, status, std::nullopt, created_at));
        }
        return id;
    }
    proxy_core::Uuid add_result(const std::string& tenant, bool assigned = false) {
        auto q = proxy_core::Queue::open(state->queue_path, state->spool_dir);
        EXPECT_TRUE(q.has_value());
        auto id = proxy_core::Uuid::new_v4();
        EXPECT_TRUE(q->insert_result(id, tenant, std::nullopt, "d1", "[]", "[]", std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, 100));
        // By default the result is left without a customer; with `assigned` it goes to the fixed
        // customer "c1".
        if (assigned) {
            EXPECT_TRUE(q->assign_result_customer(id, "c1", std::nullopt, std::nullopt));
        }
        return id;
    }

    // ---- engine and events ----

    bool running() {
        // The state is passed as a parameter and not captured, so the coroutine frame holds its
        // own shared_ptr while it waits for the engine lock.
        return run([](std::shared_ptr<desktop::AppState> s) -> runtime::Task<bool> {
            auto slot = co_await s->engine.lock();
            co_return slot->has_value();
        }(state));
    }
    // A test may call this early, and the destructor calls it again, so the shared helper has to
    // cope with an engine that is already stopped.
    void stop_engine() { desktop_test::stop_engine(rt, state); }
    std::vector<proxy_core::EventEntry> events(std::string_view code = {}) const {
        std::vector<proxy_core::EventEntry> out;
        for (auto& e : state->events->recent(1000))
            if (code.empty() || e.code == code) out.push_back(e);
        return out;
    }
    std::vector<std::string> event_codes() const {
        std::vector<std::string> out;
        for (auto& e : state->events->recent(1000)) out.push_back(e.code);
        return out;
    }

    // Requests of the cloud that carried this bearer token.
    std::vector<vc_test::RecordedRequest> requests_with(std::string_view token) const {
        std::vector<vc_test::RecordedRequest> out;
        for (auto& r : cloud.requests())
            if (r.bearer() == token) out.push_back(r);
        return out;
    }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. The dispatcher takes the runtime's executor, so it must stand below the runtime; it
    // is then also gone before the runtime ends.
    vc_test::FakeCloud cloud;
    vc_test::TempDir tmp;
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    runtime::Runtime rt{4};
    std::shared_ptr<desktop::AppState> state;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    desktop::CommandDispatcher dispatcher{rt.executor(), desktop::command_table()};
};

}  // namespace desktop_test
