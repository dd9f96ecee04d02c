/*
 * Lists the stored accounts, reconnects or logs out one of them, previews what a logout would
 * discard, and stores which device gets an account's lab requests. A logout follows a fixed order:
 * check that the account is known, stop the engine under the lifecycle lock, try the cloud logout
 * within a time limit, purge the local data, release the lock, and restart the engine. An
 * unconfirmed cloud logout does not hold up the purge. The operations share the stores, event log
 * and engine slot of AppState, and the handlers at the end turn their outcomes into a Reply.
 */
#include "desktop/commands/accounts.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "desktop/core/lab_target.hpp"
#include "desktop/core/lifecycle.hpp"
#include "proxy_core/cloud/cloud.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/store/queue.hpp"
#include "proxy_core/cloud/token_manager.hpp"
#include "runtime/task_group.hpp"

namespace desktop {

using proxy_core::EventLevel;
using proxy_core::LogoutError;
using proxy_core::json::OJson;

namespace {

// Used twice in one logout: before the engine is stopped, and again under the lifecycle lock,
// where the tokens are loaded afresh.
constexpr std::string_view kNotConnected =
    "Dieser Account ist auf diesem Rechner nicht mehr verbunden. Es gibt nichts zu trennen.";
// Covers the gap in core_reconnect_binding between the first look at the engine and holding its
// slot: the engine can go away in between.
constexpr std::string_view kEngineGone = "Die Engine läuft nicht — erneutes Verbinden ist nicht möglich";
// The engine runs, but its reconnect call returned false for this tenant.
constexpr std::string_view kNoLink = "Für diesen Account läuft keine Verbindung mehr — bitte neu aktivieren";
// The settings file has no tenant entry for this account, so there is no place to store a target.
constexpr std::string_view kNoRecord =
    "Für diesen Account liegen noch keine Daten vor. Das Ziel für Laboranfragen lässt sich erst nach einer "
    "erfolgreichen Verbindung festlegen.";
// The account's record has no company UUID while the file lists more than one tenant.
constexpr std::string_view kNoCloudInfo = "Für diesen Account liegt noch keine Auskunft aus der Cloud vor";

// The cloud logout as a task of its own, so that the caller can give up on it after its time and still wait
// until its request has ended.
runtime::Task<void> cloud_logout(std::shared_ptr<proxy_core::TokenManager> tokens, std::string base,
                                 proxy_core::http::Client client,
                                 std::shared_ptr<std::optional<std::expected<void, LogoutError>>> out) {
    // The parameters are values, not references, so the coroutine itself keeps the token manager
    // and the result slot alive while the request runs.
    auto done = co_await proxy_core::logout_device(std::move(tokens), std::move(base), std::move(client));
    // If the task ends before this line, the slot stays empty, and bounded_cloud_logout reports
    // that as a timeout.
    out->emplace(std::move(done));
}

// Gives the cloud at most `limit` to confirm the logout. A missing HTTP client, an elapsed limit
// and a task that left no result all come back as "unreachable", so the caller has a single
// failure path.
runtime::Task<std::expected<void, LogoutError>> bounded_cloud_logout(AppState& state, const std::string& tenant_id,
                                                                     proxy_core::TokenSet tokens,
                                                                     std::chrono::steady_clock::duration limit) {
    auto client = state.http_client->get();
    if (!client) co_return std::unexpected(LogoutError::unreachable(client.error()));
    // The process's manager of this binding: a set another holder refreshed is used rather than the loaded one.
    auto manager = proxy_core::TokenManager::create(state.base_url, *client, state.token_store, tenant_id,
                                                    std::move(tokens), kTokenRefreshSkew);
    auto out = std::make_shared<std::optional<std::expected<void, LogoutError>>>();
    auto group = runtime::TaskGroup::create(co_await boost::asio::this_coro::executor);
    auto task = group->spawn(cloud_logout(manager, state.base_url, *client, out));
    const bool ended = co_await task.join_for(limit);
    // Awaited in both cases, so that no logout request is still using the token manager when the
    // caller goes on to purge the account's tokens.
    co_await group->shutdown();
    // Both checks are needed: a task can end without filling the slot, and reading an empty
    // optional below would be undefined. A result that arrives only during the shutdown is
    // dropped, because `ended` is already false.
    if (!ended || !*out) co_return std::unexpected(LogoutError::unreachable("Zeitüberschreitung"));
    co_return std::move(**out);
}

// A record of a known company: the account is listed (and removable) with or without its tokens.
bool has_record(AppState& state, const std::string& tenant_id) {
    // An unreadable settings file counts as "no record". An account without tokens then gets
    // kNotConnected, while one with tokens can still be logged out.
    auto records = state.settings_store->tenant_records();
    if (!records) return false;
    return std::any_of(records->begin(), records->end(),
                       [&](const proxy_core::TenantRecord& r) { return r.tenant_id == tenant_id && r.company_uuid; });
}

// Steps of the logout that run with the engine stopped, under the lifecycle lock.
runtime::Task<std::expected<void, std::string>> logout_locked(AppState& state, const std::string& tenant_id,
                                                              std::chrono::steady_clock::duration limit) {
    // Loaded only now: the stopped run may have refreshed the set while it ended.
    auto tokens = state.token_store->load_tokens(tenant_id);
    // A read failure is kept apart from "no tokens": the outer expected carries the store's error,
    // the inner optional says whether a set exists.
    if (!tokens) co_return std::unexpected(std::move(tokens.error().message));
    if (!*tokens && !has_record(state, tenant_id)) co_return std::unexpected(std::string(kNotConnected));

    // An account without tokens (re-pairing needed, revoked) has nothing left to log out in the cloud.
    std::expected<void, LogoutError> logged_out;
    // A default-constructed expected<void> holds success, so an account without tokens skips this
    // call and raises no warning below.
    if (*tokens) logged_out = co_await bounded_cloud_logout(state, tenant_id, std::move(**tokens), limit);
    // Only a warning and an event: the user is told to remove the device in the browser, and the
    // local purge still runs. Returning here would make an account impossible to remove while
    // offline.
    if (!logged_out) {
        spdlog::warn("Serverseitiges Abmelden nicht bestätigt: {}", logged_out.error().diagnostic());
        state.events->push_for_tenant(tenant_id, EventLevel::warn, "binding_logout_unconfirmed",
                                      "Serverseitiges Abmelden nicht bestätigt — Gerät bitte im Browser entfernen");
    }

    auto queue = proxy_core::Queue::open(state.queue_path, state.spool_dir);
    if (!queue) {
        spdlog::error("Trennen: Warteschlange konnte nicht geöffnet werden: {}", queue.error().message());
        co_return std::unexpected(queue.error().message());
    }
    // Relies on the engine being stopped and the lifecycle lock being held, since it clears queue,
    // settings, tokens and spool data that a running engine works with.
    auto purged = proxy_core::purge_binding(*queue, *state.settings_store, *state.token_store, state.spool_dir,
                                            tenant_id, proxy_core::archived_files_remover(*state.settings_store));
    if (!purged) {
        spdlog::error("Trennen: lokales Abräumen fehlgeschlagen: {}", purged.error().message());
        co_return std::unexpected(purged.error().message());
    }
    // Written only after the purge succeeded; an account whose purge failed gets no "getrennt"
    // entry.
    state.events->push_for_tenant(tenant_id, EventLevel::info, "binding_logged_out", "Account getrennt");
    co_return std::expected<void, std::string>{};
}

}  // namespace

// ---- views ---------------------------------------------------------------------------------------------------

runtime::Task<std::vector<AccountView>> core_list_accounts(std::shared_ptr<AppState> state) {
    // An engine that is still starting counts as active, so the views are built the same way
    // during a start as during a run.
    const bool active = co_await engine_present(*state) || state->engine_starting->load();
    co_return binding_views(core(*state), active);
}

// ---- reconnect ----------------------------------------------------------------------------------------------

runtime::Task<std::expected<void, std::string>> core_reconnect_binding(std::shared_ptr<AppState> state,
                                                                       std::string tenant_id) {
    // A start already under way stands in for the reconnect: the call succeeds at once and writes
    // no event.
    if (state->engine_starting->load()) co_return std::expected<void, std::string>{};
    if (!co_await engine_present(*state)) {
        // Copied out first, because `state` is moved into the start call and must not be used
        // after it.
        auto events = state->events;
        auto started = co_await start_engine_tracked(std::move(state));
        if (!started) co_return std::unexpected(std::move(started.error()));
        events->push_for_tenant(tenant_id, EventLevel::info, "reconnect_requested", "Verbindungsversuch angestoßen");
        co_return std::expected<void, std::string>{};
    }
    // The slot stays locked until the function returns, so the engine cannot be taken out of it
    // between the check and the reconnect call.
    auto slot = co_await state->engine.lock();
    if (!*slot) co_return std::unexpected(std::string(kEngineGone));
    if (!(*slot)->reconnect(tenant_id)) co_return std::unexpected(std::string(kNoLink));
    state->events->push_for_tenant(tenant_id, EventLevel::info, "reconnect_requested", "Verbindungsversuch angestoßen");
    co_return std::expected<void, std::string>{};
}

// ---- logout -------------------------------------------------------------------------------------------------

runtime::Task<std::expected<void, std::string>> core_logout_binding(std::shared_ptr<AppState> state,
                                                                    std::string tenant_id,
                                                                    std::chrono::steady_clock::duration cloud_limit) {
    // Asked before anything stops: an account that is not stored leaves a running engine alone.
    auto known = state->token_store->load_tokens(tenant_id);
    if (!known) co_return std::unexpected(std::move(known.error().message));
    if (!*known && !has_record(*state, tenant_id)) co_return std::unexpected(std::string(kNotConnected));

    // Declared outside the block so that the result outlives the lock. From here on there is no
    // early return, which is what guarantees the restart below.
    std::expected<void, std::string> outcome;
    {
        // Held from the stop to the end of the purge: no start can bring the binding back in between.
        co_await state->lifecycle->lock();
        // Takes over the mutex locked on the line above and releases it at the closing brace, also
        // when an exception leaves the block. The restart therefore runs without this lock.
        runtime::AsyncMutex::Guard lifecycle(state->lifecycle);
        // Must come before logout_locked, which reads the tokens as the ended run left them.
        co_await stop_engine_locked(*state);
        outcome = co_await logout_locked(*state, tenant_id, cloud_limit);
    }
    // The other accounts go on whatever became of this one.
    co_await restart_engine_if_paired(state);
    // Reports the logout alone; how the restart went is not part of the answer.
    co_return outcome;
}

std::expected<PreviewCounters, std::string> core_binding_logout_preview(const AppCore& core,
                                                                        const std::string& tenant_id) {
    PreviewCounters out;
    // Counted through a read-only helper before the queue itself is opened. A tenant missing from
    // the map keeps the counter's initial value.
    const auto open_jobs = proxy_core::open_job_counts_by_tenant_readonly(core.queue_path);
    if (auto it = open_jobs.find(tenant_id); it != open_jobs.end()) out.open_jobs = it->second;
    std::error_code ec;
    // Without a queue file no result can be pending, so the preview ends before Queue::open. The
    // error_code overload returns false instead of throwing, so a failed check ends here as well.
    if (!std::filesystem::exists(core.queue_path, ec)) return out;
    auto queue = proxy_core::Queue::open(core.queue_path, core.spool_dir);
    if (!queue) return std::unexpected(queue.error().message());
    auto pending = queue->results_pending_upload(tenant_id);
    if (!pending) return std::unexpected(pending.error().message());
    out.pending_results = pending->size();
    return out;
}

// ---- lab-request target -------------------------------------------------------------------------------------

runtime::Task<std::expected<void, std::string>> core_set_lab_request_target(std::shared_ptr<AppState> state,
                                                                            std::string tenant_id,
                                                                            std::optional<std::string> device_id) {
    auto doc = state->settings_store->read();
    if (!doc) co_return std::unexpected(doc.error().message());
    // Points into doc->tenants and is valid only as long as `doc` is left unchanged; the later
    // write therefore carries tenant ids, not this pointer.
    const proxy_core::TenantRecord* record = nullptr;
    for (const auto& t : doc->tenants)
        if (t.tenant_id == tenant_id) {
            record = &t;
            break;
        }
    if (!record) co_return std::unexpected(std::string(kNoRecord));

    std::vector<std::string> targets;
    if (record->company_uuid) {
        // The target belongs to the company, not to the single account. With A and B under one
        // company UUID and C under another, a call for A collects A and B and leaves C alone.
        if (auto ok =
                proxy_core::validate_lab_request_target(*record->company_uuid, device_id, doc->devices, doc->tenants);
            !ok)
            co_return std::unexpected(std::move(ok.error()));
        for (const auto& t : doc->tenants)
            if (t.company_uuid == record->company_uuid) targets.push_back(t.tenant_id);
    } else {
        // Without a company UUID it cannot be told which accounts belong together, so this is
        // accepted only when the file has a single tenant. The device is then checked on its own.
        if (doc->tenants.size() > 1) co_return std::unexpected(std::string(kNoCloudInfo));
        if (auto ok = require_gdt_device(device_id, doc->devices); !ok)
            co_return std::unexpected(std::move(ok.error()));
        targets.push_back(tenant_id);
    }

    // Changes every collected tenant in one update, so accounts of the same company are not
    // written one by one with different targets in between. A call without a device id writes the
    // empty value to them.
    auto written = state->settings_store->update([&](proxy_core::ConfigFile& file) {
        for (auto& t : file.tenants)
            if (std::find(targets.begin(), targets.end(), t.tenant_id) != targets.end())
                t.lab_request_device_id = device_id;
    });
    if (!written) co_return std::unexpected(written.error().message());
    state->events->push_for_tenant(tenant_id, EventLevel::info, "lab_request_target_set",
                                   "Ziel für Laboranfragen gespeichert");
    // Reached only after a successful write, so a refused or failed change leaves the running
    // engine undisturbed.
    co_await restart_engine_if_paired(std::move(state));
    co_return std::expected<void, std::string>{};
}

// ---- handlers -----------------------------------------------------------------------------------------------

namespace {
// Commands without a result answer JSON null on success; the error text passes through unchanged.
Reply null_or(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return OJson(nullptr);
}
}  // namespace

runtime::Task<Reply> get_link_status(Ctx ctx) {
    auto status = co_await core_get_link_status(ctx.state);
    co_return status.to_json();
}

runtime::Task<Reply> list_accounts(Ctx ctx) {
    auto views = co_await core_list_accounts(ctx.state);
    // Created as an array explicitly, so that no accounts gives [] and not null.
    OJson list = OJson::array();
    for (const auto& v : views) list.push_back(v.to_json());
    co_return list;
}

runtime::Task<Reply> reconnect_account(Ctx ctx, std::string tenant_id) {
    auto done = co_await core_reconnect_binding(ctx.state, std::move(tenant_id));
    co_return null_or(std::move(done));
}

runtime::Task<Reply> logout_account(Ctx ctx, std::string tenant_id) {
    // Passes no time limit, so the default from the declaration applies.
    auto done = co_await core_logout_binding(ctx.state, std::move(tenant_id));
    co_return null_or(std::move(done));
}

runtime::Task<Reply> account_logout_preview(Ctx ctx, std::string tenant_id) {
    // Runs without stopping the engine or taking the lifecycle lock: the counts are a snapshot and
    // can differ from what a later logout finds.
    auto counters = core_binding_logout_preview(core(*ctx.state), tenant_id);
    if (!counters) co_return std::unexpected(std::move(counters.error()));
    co_return counters->to_json();
}

runtime::Task<Reply> set_lab_request_target(Ctx ctx, std::string tenant_id, std::optional<std::string> device_id) {
    auto done = co_await core_set_lab_request_target(ctx.state, std::move(tenant_id), std::move(device_id));
    co_return null_or(std::move(done));
}

}  // namespace desktop
