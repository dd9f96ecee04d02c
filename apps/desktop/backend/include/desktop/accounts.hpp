// The accounts (bindings) as the page sees and changes them: the link status it polls, the account list with
// the live connection state, reconnect, logout (cloud, then local purge), the logout preview and the account's
// lab-request target.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_core.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/state.hpp"
#include "proxy_core/json.hpp"
#include "runtime/core.hpp"

namespace desktop {

struct AccountView {
    std::string tenant_id;
    std::optional<std::string> company_uuid;
    std::optional<std::string> company_name;
    std::optional<std::int64_t> device_id;
    std::optional<std::string> device_name;
    std::optional<std::int64_t> connected_since;
    std::optional<std::int64_t> last_seen_at;
    bool connected = false;
    bool connecting = false;
    std::optional<std::string> last_exit;  // "revoked", "reonboarding_required"
    std::uint64_t open_jobs = 0;
    std::optional<std::string> lab_request_device_id;
    std::optional<std::uint64_t> last_connect_at;  // the page's key: "last_rorizar_at"
    std::optional<std::int64_t> last_transfer_at;

    proxy_core::json::OJson to_json() const;
};

struct LinkStatus {
    bool paired = false;
    bool engine_running = false;
    bool engine_starting = false;
    std::vector<AccountView> accounts;
    std::uint64_t open_results = 0;

    proxy_core::json::OJson to_json() const;
};

// What a logout (one account) or a reset (all) would drop.
struct PreviewCounters {
    std::uint64_t open_jobs = 0;
    std::uint64_t pending_results = 0;

    proxy_core::json::OJson to_json() const;
};

// How long a logout waits for the cloud before it goes on locally.
inline constexpr std::chrono::seconds kLogoutTimeout{15};

// One view per stored binding, in the token store's order. Never fails: unreadable stores give empty parts.
std::vector<AccountView> binding_views(const AppCore& core, bool engine_active);
runtime::Task<LinkStatus> core_get_link_status(std::shared_ptr<AppState> state);
runtime::Task<std::vector<AccountView>> core_list_accounts(std::shared_ptr<AppState> state);

runtime::Task<std::expected<void, std::string>> core_reconnect_binding(std::shared_ptr<AppState> state,
                                                                       std::string tenant_id);

// Stops the engine, loads the binding's tokens, logs the device out at the cloud (bounded by `cloud_limit`),
// purges the binding locally, all under the lifecycle lock; then restarts the engine for the bindings that
// remain, also when the purge failed.
runtime::Task<std::expected<void, std::string>> core_logout_binding(
    std::shared_ptr<AppState> state, std::string tenant_id,
    std::chrono::steady_clock::duration cloud_limit = kLogoutTimeout);

std::expected<PreviewCounters, std::string> core_binding_logout_preview(const AppCore& core,
                                                                        const std::string& tenant_id);

runtime::Task<std::expected<void, std::string>> core_set_lab_request_target(std::shared_ptr<AppState> state,
                                                                            std::string tenant_id,
                                                                            std::optional<std::string> device_id);

// Command handlers.
runtime::Task<Reply> get_link_status(Ctx ctx);
runtime::Task<Reply> list_accounts(Ctx ctx);
runtime::Task<Reply> reconnect_account(Ctx ctx, std::string tenant_id);
runtime::Task<Reply> logout_account(Ctx ctx, std::string tenant_id);
runtime::Task<Reply> account_logout_preview(Ctx ctx, std::string tenant_id);
runtime::Task<Reply> set_lab_request_target(Ctx ctx, std::string tenant_id, std::optional<std::string> device_id);

}  // namespace desktop
