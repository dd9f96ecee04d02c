/*
 * Builds the callback that turns error entries of the event log into reports. An entry passes
 * three filters (level, code, gate), is enriched with the company and device of its tenant, and
 * goes to the capture function. Tenant data come from the settings store through a cache that
 * lives as long as the callback or a copy of it. The entry's message is used only for listed
 * codes; for the others the code stands in its place.
 */
#include "desktop/reports/sentry_report.hpp"

#include <map>

#include "desktop/core/event_codes.hpp"

namespace desktop::sentry_report {

bool message_may_be_reported(std::string_view code) {
    // Error codes whose message is a fixed text or a failure text of the program itself (paths in it are
    // scrubbed). Codes about results, jobs and bindings carry patient names from device files or texts of the
    // cloud, and any code not listed here is reported by its code alone.
    static constexpr std::string_view kOwnTexts[] = {
        event_code::engine_restart_failed,  event_code::engine_start_failed,   event_code::token_save_failed,
        event_code::binding_save_failed,    event_code::update_install_failed, event_code::update_check_failed,
        event_code::update_download_failed, event_code::update_stage_failed,   event_code::sentry_not_configured,
        event_code::log_file_unavailable,
    };
    for (auto c : kOwnTexts)
        if (c == code) return true;
    return false;
}

namespace {

struct TenantTags {
    std::optional<std::string> company_uuid;
    std::optional<std::int64_t> connected_device_id;
};

// Shared by all copies of the callback and guarded by `mutex`. An empty optional is a result too:
// the look-up found no such tenant, and this is remembered like a hit.
struct TenantCache {
    std::mutex mutex;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::optional<TenantTags>>> entries;
};

}  // namespace

std::function<void(const proxy_core::EventEntry&)> event_observer(std::shared_ptr<proxy_core::SettingsStore> store,
                                                                  Capture capture_fn, GateReader gate_fn,
                                                                  SteadyClock clock) {
    if (!capture_fn) capture_fn = [](Event e) { capture(std::move(e)); };
    if (!gate_fn) gate_fn = [] { return gate(); };
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    auto cache = std::make_shared<TenantCache>();
    return [store, capture_fn, gate_fn, clock, cache](const proxy_core::EventEntry& entry) {
        if (entry.level != proxy_core::EventLevel::error) return;
        // Crash reports carry this code themselves, so such an entry makes no second event here.
        if (entry.code == "panic") return;
        if (gate_fn() == Gate::disabled) return;
        std::optional<TenantTags> tags;
        if (entry.tenant_id) {
            const auto now = clock();
            bool cached = false;
            {
                std::lock_guard lock(cache->mutex);
                auto it = cache->entries.find(*entry.tenant_id);
                // A result fetched at second 100 still serves at 159; from 160 on the store is
                // read again, which is how changed settings arrive.
                if (it != cache->entries.end() && now - it->second.first < std::chrono::seconds(60)) {
                    tags = it->second.second;
                    cached = true;
                }
            }
            if (!cached) {
                // Read outside the lock, so a slow store does not hold up other threads. Two
                // threads may read the same tenant at once; the later write wins. A missing or
                // unreadable store gives no tags, and that is cached as well.
                if (store) {
                    if (auto doc = store->read()) {
                        for (const auto& t : doc->tenants) {
                            if (t.tenant_id == *entry.tenant_id) {
                                tags = TenantTags{t.company_uuid, t.device_id};
                                break;
                            }
                        }
                    }
                }
                std::lock_guard lock(cache->mutex);
                cache->entries[*entry.tenant_id] = {now, tags};
            }
        }
        Event e;
        e.level = Level::error;
        e.message = message_may_be_reported(entry.code) ? entry.message : entry.code;
        // Grouped by code alone, so messages with changing details stay one issue.
        e.fingerprint = {entry.code};
        e.set_tag("code", entry.code);
        if (entry.tenant_id) e.set_tag("tenant_id", *entry.tenant_id);
        if (tags && tags->company_uuid) e.set_tag("company_uuid", *tags->company_uuid);
        if (tags && tags->connected_device_id)
            e.set_tag("connected_device_id", std::to_string(*tags->connected_device_id));
        capture_fn(std::move(e));
    };
}

}  // namespace desktop::sentry_report
