// The accounts (bindings) as the page sees and changes them: the link status command, the account list with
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

#include "desktop/core/app_core.hpp"
#include "desktop/core/dispatcher.hpp"
#include "desktop/core/link_status.hpp"
#include "desktop/core/state.hpp"
#include "proxy_core/records/json.hpp"
#include "runtime/core.hpp"

namespace desktop {

// How long a logout waits for the cloud before it goes on locally.
inline constexpr std::chrono::seconds kLogoutTimeout{15};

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
