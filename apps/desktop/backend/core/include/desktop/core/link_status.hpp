// The link facts every part that shows or exports the connection reads: the accounts with their live
// connection state and counts, and the link status the frame polls. Read-only; below every command file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/app_core.hpp"
#include "desktop/core/state.hpp"
#include "proxy_core/records/json.hpp"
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
    std::optional<std::uint64_t> last_connect_at;  // the page's key is the wire name (link_status.cpp)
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

// Whether the engine slot holds an engine; waits for the slot's lock.
runtime::Task<bool> engine_present(AppState& state);

// One view per stored binding, in the token store's order. Never fails: unreadable stores give empty parts.
std::vector<AccountView> binding_views(const AppCore& core, bool engine_active);
runtime::Task<LinkStatus> core_get_link_status(std::shared_ptr<AppState> state);

}  // namespace desktop
