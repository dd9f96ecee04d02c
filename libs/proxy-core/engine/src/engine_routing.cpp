/*
 * Decides which active binding a device result goes to, and keeps a binding's identity in step
 * across the in-memory records, the settings file and the stored hello payload. For routing,
 * released_tenant_ids narrows the records to the bindings the device may serve, and
 * resolve_result_target picks among them by open job, then by sole release, then by lab-request
 * device. For identity, the caller's records are changed first and the same change is repeated
 * inside SettingsStore::update. The hello payloads are shared behind a mutex, and their rebuild
 * reads the current record, so it has to follow the change it should show.
 */
#include "engine_routing.hpp"

#include <algorithm>

#include "log.hpp"
#include "proxy_core/store/identity.hpp"

namespace proxy_core::engine {

using detail::log;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::set<std::string> active_set(const EngineCtx& ctx) {
    std::set<std::string> out;
    for (const auto& [tenant, runtime] : ctx.bindings) out.insert(tenant);
    return out;
}

std::vector<std::string> released_tenant_ids(const DeviceConfig* device, const std::vector<TenantRecord>& records,
                                             const std::set<std::string>& active) {
    std::vector<const TenantRecord*> active_records;
    for (const auto& r : records)
        if (active.contains(r.tenant_id)) active_records.push_back(&r);

    std::vector<std::string> out;
    // Without a device there is no release list to check, so just a lone active binding qualifies.
    // Two active bindings give an empty list, which resolve_result_target turns into NotShared.
    if (!device) {
        if (active_records.size() == 1) out.push_back(active_records.front()->tenant_id);
        return out;
    }
    // The order comes from the records, not from the release list: records of companies B, A and C
    // with shared_with {A, B} give B's tenant, then A's. A record without a company does not
    // match.
    for (const TenantRecord* r : active_records)
        if (r->company_uuid && contains(device->shared_with, *r->company_uuid)) out.push_back(r->tenant_id);
    // A lone binding takes the results of a device that is released to nobody.
    if (out.empty() && active_records.size() == 1 && device->shared_with.empty())
        out.push_back(active_records.front()->tenant_id);
    return out;
}

ResultTarget resolve_result_target(const IncomingResult& result, const DeviceConfig* device,
                                   const std::vector<JobRow>& open_rows, const std::vector<TenantRecord>& records,
                                   const std::set<std::string>& active) {
    const auto released = released_tenant_ids(device, records, active);
    if (released.empty()) return ResultTarget::not_shared();

    // A blank device id is the marker of jobs without a device: it never pairs a result with a job.
    if (result.patient_ref && !is_blank_device_id(result.device_id)) {
        // The first match wins, so with two open jobs for one patient the row order decides. The
        // row's tenant is not compared with `released` again; the caller has to pass rows of
        // released bindings.
        for (const auto& row : open_rows) {
            if (row.device_id != result.device_id || !row.tenant_id) continue;
            auto payload = JobPayload::parse(row.payload_json);
            if (!payload) {
                log().warn("Payload von Job {} nicht lesbar, kein Abgleich mit dem Ergebnis: {}", row.uuid.to_string(),
                           payload.error().message);
                continue;
            }
            const ExamOrder* order = payload->exam_order();
            if (order && order->patient.nummer == *result.patient_ref)
                return ResultTarget::job(*row.tenant_id, row.uuid);
        }
    }

    if (released.size() == 1) return ResultTarget::single(released.front());

    // Example with three released bindings: if one names this device for lab requests, it gets the
    // result; if none or two do, the answer is ambiguous(3), counting the released bindings and
    // not the targets.
    if (device && !records.empty()) {
        std::vector<std::string> targets;
        for (const auto& r : records)
            if (contains(released, r.tenant_id) && r.lab_request_device_id == device->id)
                targets.push_back(r.tenant_id);
        if (targets.size() == 1) return ResultTarget::lab_request(targets.front());
    }
    return ResultTarget::ambiguous(released.size());
}

bool apply_identity(const SettingsStore& store, std::vector<TenantRecord>& records, std::string_view tenant_id,
                    const BindingIdentity& identity) {
    // Taken once, so that the record in memory and the one in the file carry the same time.
    const std::int64_t now = now_secs();
    bool kept = true;
    for (auto& r : records) {
        if (r.tenant_id != tenant_id) continue;
        kept = write_identity(r, identity, now);
        break;
    }
    auto stored = store.update([&](ConfigFile& doc) {
        for (auto& r : doc.tenants) {
            if (r.tenant_id != tenant_id) continue;
            // A refusal by the file's copy also makes the answer false, even if the copy in memory
            // accepted the identity. A failed save is just logged and leaves the answer as it was.
            if (!write_identity(r, identity, now)) kept = false;
            break;
        }
    });
    if (!stored)
        log().warn("Cloud-Auskunft konnte nicht gespeichert werden: {} tenant_id={}", stored.error().message(),
                   tenant_id);
    if (!kept) log().warn("Cloud-Auskunft nennt eine andere Praxis als bei der Aktivierung tenant_id={}", tenant_id);
    return kept;
}

void apply_last_seen(const SettingsStore& store, std::vector<TenantRecord>& records, std::string_view tenant_id,
                     std::optional<std::int64_t> last_seen) {
    for (auto& r : records) {
        if (r.tenant_id != tenant_id) continue;
        r.last_seen_at = last_seen;
        break;
    }
    auto stored = store.update([&](ConfigFile& doc) {
        for (auto& r : doc.tenants) {
            if (r.tenant_id != tenant_id) continue;
            r.last_seen_at = last_seen;
            break;
        }
    });
    if (!stored)
        log().warn("Letzter Kontakt konnte nicht gespeichert werden: {} tenant_id={}", stored.error().message(),
                   tenant_id);
}

std::string_view hello_os_name() {
#if defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

HelloPayload hello_payload(const std::vector<DeviceConfigEntry>& devices, const std::optional<std::string>& company,
                           std::string_view app_version, std::uint64_t poll_interval_secs) {
    HelloPayload out;
    out.app_version = std::string(app_version);
    out.os = std::string(hello_os_name());
    out.poll_interval_seconds = poll_interval_secs;
    if (!company) return out;
    for (const auto& e : devices) {
        // A device is listed when its id is not blank and its release list names this company.
        if (is_blank_device_id(e.device.id) || !contains(e.device.shared_with, *company)) continue;
        out.devices.push_back(DeviceInfo{e.device.id, e.device.name, e.kind, e.capabilities, true});
    }
    return out;
}

void refresh_hello_payload(EngineCtx& ctx, std::string_view tenant_id) {
    const TenantRecord* r = ctx.record(tenant_id);
    const std::optional<std::string> company = r ? r->company_uuid : std::nullopt;
    const std::string version = ctx.app_version ? *ctx.app_version : std::string();
    // The old interval is read and the new payload stored under one lock, so no other holder of
    // the mutex can change the entry in between. The settings' interval serves when there is no
    // entry yet.
    std::lock_guard lock(ctx.hellos->mutex);
    auto it = ctx.hellos->payloads.find(std::string(tenant_id));
    const std::uint64_t interval =
        it != ctx.hellos->payloads.end() ? it->second.poll_interval_seconds : ctx.settings.abruf_sekunden;
    ctx.hellos->payloads.insert_or_assign(std::string(tenant_id),
                                          hello_payload(ctx.configured_devices, company, version, interval));
}

}  // namespace proxy_core::engine
