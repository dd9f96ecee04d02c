// Result routing and binding identity: which active binding a device result belongs to (its open job, the
// accounts the device is released to, the lab-request targets), and keeping each binding's identity in the
// binding records, the settings file and its hello payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine_ctx.hpp"
#include "proxy_core/records/protocol.hpp"

namespace proxy_core::engine {

struct ResultTarget {
    enum class Kind { Job, Single, LabRequest, Ambiguous, NotShared };
    Kind kind = Kind::NotShared;
    std::string tenant_id;       // Job, Single, LabRequest
    std::optional<Uuid> job_id;  // Job
    std::size_t released = 0;    // Ambiguous: the number of released bindings

    static ResultTarget job(std::string tenant, Uuid job) { return {Kind::Job, std::move(tenant), job, 0}; }
    static ResultTarget single(std::string tenant) { return {Kind::Single, std::move(tenant), std::nullopt, 0}; }
    static ResultTarget lab_request(std::string tenant) {
        return {Kind::LabRequest, std::move(tenant), std::nullopt, 0};
    }
    static ResultTarget ambiguous(std::size_t n) { return {Kind::Ambiguous, {}, std::nullopt, n}; }
    static ResultTarget not_shared() { return {}; }
    bool operator==(const ResultTarget&) const = default;
};

// The tenant ids with a binding runtime: the active bindings.
std::set<std::string> active_set(const EngineCtx& ctx);

// The active bindings whose account the device is released to, in binding-record order. `device` is none for a
// device the engine does not run.
std::vector<std::string> released_tenant_ids(const DeviceConfig* device, const std::vector<TenantRecord>& records,
                                             const std::set<std::string>& active);

// The decision; `open_rows` are the released bindings' jobs in "sent_to_device" or "awaiting_result", oldest
// first. A row whose payload does not read never matches.
ResultTarget resolve_result_target(const IncomingResult& result, const DeviceConfig* device,
                                   const std::vector<JobRow>& open_rows, const std::vector<TenantRecord>& records,
                                   const std::set<std::string>& active);

// The identity into the first record with this tenant id, in memory and (under the store's lock) in the file.
// False when it names another company than the record's: nothing is written then.
bool apply_identity(const SettingsStore& store, std::vector<TenantRecord>& records, std::string_view tenant_id,
                    const BindingIdentity& identity);
// The last contact likewise; an absent value clears it.
void apply_last_seen(const SettingsStore& store, std::vector<TenantRecord>& records, std::string_view tenant_id,
                     std::optional<std::int64_t> last_seen);

// The operating-system name the hello payloads report: the machine the agent runs on.
std::string_view hello_os_name();

// The hello payload of a binding of this account: the devices released to it (none without an account).
HelloPayload hello_payload(const std::vector<DeviceConfigEntry>& devices, const std::optional<std::string>& company,
                           std::string_view app_version, std::uint64_t poll_interval_secs);
// Rebuilds the binding's stored hello payload from its current record, keeping the interval in force.
void refresh_hello_payload(EngineCtx& ctx, std::string_view tenant_id);

}  // namespace proxy_core::engine
