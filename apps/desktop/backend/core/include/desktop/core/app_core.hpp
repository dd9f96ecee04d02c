// The per-call copy of the application state that every command operation works on: the paths and one more
// count of each shared store. The slots, the start time and the updater's fields stay with the state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "proxy_core/store/config.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/store/events.hpp"
#include "proxy_core/records/json.hpp"
#include "proxy_core/records/protocol.hpp"
#include "proxy_core/store/token_store.hpp"

namespace desktop {

// The value as JSON, or null when absent: how every view of the page writes an optional field.
template <class T>
proxy_core::json::OJson or_null(const std::optional<T>& v) {
    return v ? proxy_core::json::OJson(*v) : proxy_core::json::OJson(nullptr);
}

struct AppCore {
    std::string base_url;
    std::filesystem::path data_dir;
    std::string app_version;
    std::shared_ptr<proxy_core::TokenStore> token_store;
    std::shared_ptr<proxy_core::SettingsStore> settings_store;
    std::shared_ptr<proxy_core::EventBuffer> events;
    std::shared_ptr<proxy_core::engine::BindingStatusMap> binding_status;
    std::shared_ptr<std::atomic<bool>> engine_starting;  // shared: a set through one copy is seen by all
    std::filesystem::path queue_path;
    std::filesystem::path spool_dir;
    std::filesystem::path archive_dir;
    std::filesystem::path log_dir;
};

// One customer of the cloud's search, as the page shows and hands it back.
struct CustomerHit {
    std::string id;
    std::optional<std::string> customer_number;
    std::optional<std::string> last_name;
    std::optional<std::string> first_name;
    std::optional<std::string> company_name;
    std::optional<std::string> birthdate;
    std::string record_url;

    // All seven keys in this order, absent values as null.
    proxy_core::json::OJson to_json() const;
    // An object with these keys (`id` and `record_url` required, the others text, null or absent), or an array
    // of exactly the seven values in this order.
    static proxy_core::json::Result<CustomerHit> from_json(const proxy_core::json::Json& value);
    bool operator==(const CustomerHit&) const = default;
};

// What a logout (one account) or a reset (all) would drop.
struct PreviewCounters {
    std::uint64_t open_jobs = 0;
    std::uint64_t pending_results = 0;

    proxy_core::json::OJson to_json() const;
};

}  // namespace desktop
