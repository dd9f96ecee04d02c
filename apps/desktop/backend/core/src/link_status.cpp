/*
 * Assembles the connection status shown for each account and its JSON form. core_get_link_status
 * reads the engine's state first, since that decides whether an account may count as connecting,
 * then has views_with_counts merge four sources: stored records, the token store's tenant ids, the
 * queue's counts and the live binding status. The tenant ids decide which accounts are listed; the
 * other sources fill in their fields, matched by tenant id.
 */
#include "desktop/core/link_status.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "desktop/core/dispatcher.hpp"
#include "proxy_core/store/queue.hpp"

namespace desktop {

namespace engine = proxy_core::engine;
using proxy_core::json::OJson;

OJson AccountView::to_json() const {
    OJson out = OJson::object();
    out["tenant_id"] = tenant_id;
    out["company_uuid"] = or_null(company_uuid);
    out["company_name"] = or_null(company_name);
    out["device_id"] = or_null(device_id);
    out["device_name"] = or_null(device_name);
    out["connected_since"] = or_null(connected_since);
    out["last_seen_at"] = or_null(last_seen_at);
    out["connected"] = connected;
    out["connecting"] = connecting;
    out["last_exit"] = or_null(last_exit);
    out["open_jobs"] = open_jobs;
    out["lab_request_device_id"] = or_null(lab_request_device_id);
    // The wire keeps the interface's key; the page reads it as last_connect_at again (api.ts).
    out["last_rorizar_at"] = or_null(last_connect_at);
    out["last_transfer_at"] = or_null(last_transfer_at);
    return out;
}

OJson LinkStatus::to_json() const {
    OJson out = OJson::object();
    out["paired"] = paired;
    out["engine_running"] = engine_running;
    out["engine_starting"] = engine_starting;
    OJson list = OJson::array();
    for (const auto& a : accounts) list.push_back(a.to_json());
    out["accounts"] = std::move(list);
    out["open_results"] = open_results;
    return out;
}

// Holds the engine lock just for the check, so the answer can be out of date as soon as it is
// returned.
runtime::Task<bool> engine_present(AppState& state) {
    auto slot = co_await state.engine.lock();
    co_return slot->has_value();
}

namespace {

// The accounts with their counts; `open_results` also gets the queue's open result count, from the same
// read-only connection.
std::vector<AccountView> views_with_counts(const AppCore& core, bool engine_active, std::uint64_t* open_results,
                                           bool* unreadable = nullptr) {
    std::vector<proxy_core::TenantRecord> records;
    if (auto read = core.settings_store->tenant_records()) {
        records = std::move(*read);
    } else {
        // The listing goes on with no records: accounts from the token store still appear, without
        // company or device names, but paused ones cannot be recognised.
        spdlog::warn("Bindungen konnten nicht gelesen werden: {}", read.error().message());
    }
    auto bindings = core.token_store->tenant_ids();
    // An account whose tokens are gone (re-pairing needed, revoked) stays listed while its record knows its
    // company: its results wait for it.
    std::set<std::string> paused;
    if (bindings) {
        for (const auto& r : records) {
            // The search also covers ids appended by this loop, so two records with the same
            // tenant id add one account.
            if (!r.company_uuid || std::find(bindings->begin(), bindings->end(), r.tenant_id) != bindings->end())
                continue;
            bindings->push_back(r.tenant_id);
            paused.insert(r.tenant_id);
        }
    }
    // Asked even when the tenant ids could not be read: the empty list gives no counts by tenant,
    // but the open result count is still passed on.
    const auto counts =
        proxy_core::link_counts_readonly(core.queue_path, bindings ? *bindings : std::vector<std::string>{});
    if (open_results) *open_results = counts.open_results;
    if (unreadable) *unreadable = !bindings;
    if (!bindings) return {};  // the store has logged why; no accounts rather than a failed poll

    std::vector<AccountView> views;
    views.reserve(bindings->size());
    for (const auto& tenant : *bindings) {
        AccountView v;
        v.tenant_id = tenant;
        for (const auto& r : records) {
            if (r.tenant_id != tenant) continue;
            v.company_uuid = r.company_uuid;
            v.company_name = r.company_name;
            v.device_id = r.device_id;
            v.device_name = r.device_name;
            v.connected_since = r.connected_since;
            v.last_seen_at = r.last_seen_at;
            v.lab_request_device_id = r.lab_request_device_id;
            break;
        }
        const auto live = core.binding_status->get(tenant);
        v.connected = live && live->connected;
        // Connecting means the engine is active and nothing is settled yet: either no live entry
        // exists, or it is not connected, not known and has no exit. An entry with an exit, for
        // example, shows as neither connected nor connecting.
        v.connecting = engine_active && (!live || (!live->connected && !live->known && !live->exit));
        if (live && live->exit) v.last_exit = std::string(engine::to_text(*live->exit));
        // Without tokens the account cannot be online, so this overrides whatever the live status
        // says. An exit already reported is kept because it is more exact; otherwise the account
        // shows that pairing again is required.
        if (paused.contains(tenant)) {
            v.connected = false;
            v.connecting = false;
            if (!v.last_exit) v.last_exit = std::string(engine::to_text(engine::BindingExit::ReonboardingRequired));
        }
        if (live) v.last_connect_at = live->last_connect;
        // A tenant missing from the counts is no error; the view keeps its default.
        if (auto it = counts.open_jobs_by_tenant.find(tenant); it != counts.open_jobs_by_tenant.end())
            v.open_jobs = it->second;
        if (auto it = counts.last_transfer_by_tenant.find(tenant); it != counts.last_transfer_by_tenant.end())
            v.last_transfer_at = it->second;
        views.push_back(std::move(v));
    }
    return views;
}

}  // namespace

// An empty list can mean no accounts or an unreadable token store. This function does not tell
// them apart; core_get_link_status does, through the extra flag.
std::vector<AccountView> binding_views(const AppCore& core, bool engine_active) {
    return views_with_counts(core, engine_active, nullptr);
}

runtime::Task<LinkStatus> core_get_link_status(std::shared_ptr<AppState> state) {
    LinkStatus status;
    status.engine_running = co_await engine_present(*state);
    status.engine_starting = state->engine_starting->load();
    bool unreadable = false;
    // A start under way counts as active too, so accounts show as connecting before the engine is
    // in its slot.
    status.accounts = views_with_counts(core(*state), status.engine_starting || status.engine_running,
                                        &status.open_results, &unreadable);
    // A keyring that does not answer while the start waits for it says nothing about the pairing: the window
    // must not offer a new one meanwhile.
    status.paired = !status.accounts.empty() || (unreadable && status.engine_starting);
    co_return status;
}

}  // namespace desktop
