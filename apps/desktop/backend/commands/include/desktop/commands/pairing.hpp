// Pairing a new account through the OAuth device authorization grant: the device code in the pairing slot, one
// token poll per call of the page, and the binding (tokens, tenant record, account lookup, engine start) that a
// granted token set becomes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "desktop/core/dispatcher.hpp"
#include "desktop/core/state.hpp"
#include "proxy_core/records/json.hpp"
#include "proxy_core/store/token_store.hpp"
#include "runtime/core.hpp"

namespace desktop {

// What the page shows of a started pairing; the device code stays in the slot.
struct DeviceAuthView {
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    std::uint64_t expires_in = 0;
    std::uint64_t interval = 0;

    proxy_core::json::OJson to_json() const;
};

struct ActivationStatus {
    enum class Kind { Pending, SlowDown, Approved, Denied, Expired, Error };
    Kind kind = Kind::Pending;
    std::string message;  // Error only

    // {"status": "pending" | "slow_down" | "approved" | "denied" | "expired" | "error"}, "error" with "message".
    proxy_core::json::OJson to_json() const;
    std::string_view status() const;
};

// Asks the cloud for a device code and keeps it in the pairing slot, replacing an earlier one. Refuses a
// verification address that may not be opened (see platform::check_web_address).
runtime::Task<std::expected<DeviceAuthView, std::string>> core_start_device_authorization(
    std::shared_ptr<AppState> state);

// One token poll for the code in the slot; fails only when there is none.
runtime::Task<std::expected<ActivationStatus, std::string>> core_poll_activation(std::shared_ptr<AppState> state);

// Stores a granted token set as a new binding and restarts the engine; the German text for the page on failure.
// A binding whose tenant record cannot be written leaves no tokens behind.
runtime::Task<std::expected<void, std::string>> persist_new_binding(std::shared_ptr<AppState> state,
                                                                    proxy_core::TokenSet tokens);

// Command handlers.
runtime::Task<Reply> start_device_authorization(Ctx ctx);
runtime::Task<Reply> poll_activation(Ctx ctx);

}  // namespace desktop
