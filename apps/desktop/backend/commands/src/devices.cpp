/*
 * Lists, saves, deletes and checks the devices kept in the settings store, and serves these
 * actions to the page. The core functions work on an AppCore and return a value or a German error
 * text; the handlers unwrap the state, turn the result into a reply and, after a change, ask for
 * an engine restart. A save passes the schema check, the connector's check and the release check
 * before the document is changed, so a refusal at one of these leaves the store untouched. Saving
 * and deleting also keep the bindings' lab-request targets in step with the devices, within the
 * same write.
 */
#include "desktop/commands/devices.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "desktop/core/lifecycle.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/devices/schema.hpp"

namespace desktop {

using proxy_core::ConfigFile;
using proxy_core::DeviceConfig;
using proxy_core::EventLevel;
using proxy_core::TenantRecord;
using proxy_core::json::OJson;

namespace {

constexpr std::string_view kGdt = "gdt";

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The pointer leads into the passed vector, so it holds only while that vector lives unchanged;
// null means no device has the id.
const DeviceConfig* find_device(const std::vector<DeviceConfig>& devices, std::string_view id) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceConfig& d) { return d.id == id; });
    return it == devices.end() ? nullptr : &*it;
}

// The first release that names no stored account; a new device without releases goes to the only account.
std::expected<void, std::string> check_releases(DeviceConfig& device, const ConfigFile& snapshot) {
    if (!device.shared_with.empty()) {
        // A binding whose account is still unknown has an empty company_uuid, which equals no
        // release, so it cannot vouch for one.
        for (const auto& uuid : device.shared_with) {
            bool bound = std::any_of(snapshot.tenants.begin(), snapshot.tenants.end(),
                                     [&](const TenantRecord& t) { return t.company_uuid == uuid; });
            if (!bound)
                return std::unexpected(fmt::format("Zur Gerätefreigabe {} besteht keine Bindung", detail::shown(uuid)));
        }
        return {};
    }
    // Only an id not yet stored gets this default; an existing device saved with an empty list
    // stays without releases. With two bindings, or one whose account is unknown, the list stays
    // empty too, since no single account can be chosen.
    if (!find_device(snapshot.devices, device.id) && snapshot.tenants.size() == 1 &&
        snapshot.tenants.front().company_uuid)
        device.shared_with = {*snapshot.tenants.front().company_uuid};
    return {};
}

// The change of a save on the document read under the store's lock; the bindings that got the device as their
// new lab-request target, in order.
std::vector<std::string> apply_save(ConfigFile& doc, const DeviceConfig& device) {
    // Decides below whether targets are handed out: saving an existing device can only take
    // targets away.
    bool is_new = false;
    if (auto it = std::find_if(doc.devices.begin(), doc.devices.end(),
                               [&](const DeviceConfig& d) { return d.id == device.id; });
        it != doc.devices.end()) {
        *it = device;
    } else {
        doc.devices.push_back(device);
        is_new = true;
    }

    // The engine sends a single binding's lab requests to its target without looking at releases while the
    // account is unknown, so such a target is the user's choice and stays.
    const bool several = doc.tenants.size() > 1;
    // Takes the device away from bindings it is not released to. Example: released to account A
    // only, with bindings of A and B both pointing at it, A keeps its target and B's is cleared.
    // If B's account is unknown it loses the target as well, because there are several bindings.
    for (auto& t : doc.tenants) {
        if (t.lab_request_device_id != device.id) continue;
        const bool released = t.company_uuid ? contains(device.shared_with, *t.company_uuid) : !several;
        if (!released) t.lab_request_device_id.reset();
    }

    std::vector<std::string> targeted;
    if (!is_new || device.connector != kGdt) return targeted;
    for (const auto& uuid : device.shared_with) {
        auto of_account = [&](const TenantRecord& t) { return t.company_uuid == uuid; };
        // One binding with a target is enough to leave the whole account alone, so an earlier
        // choice is not overwritten. This also covers a uuid listed twice: on the second pass the
        // account already has the target from the first, and no binding is reported twice.
        bool has_target = std::any_of(doc.tenants.begin(), doc.tenants.end(), [&](const TenantRecord& t) {
            return of_account(t) && t.lab_request_device_id.has_value();
        });
        if (has_target) continue;
        // With no target in the account yet, each of its bindings gets the new device, and the
        // tenant ids go back to the caller for the event log.
        for (auto& t : doc.tenants) {
            if (!of_account(t)) continue;
            t.lab_request_device_id = device.id;
            targeted.push_back(t.tenant_id);
        }
    }
    return targeted;
}

}  // namespace

OJson ConnectorInfo::to_json() const {
    OJson out = OJson::object();
    out["kind"] = kind;
    out["capabilities"] = capabilities.to_json();
    out["schema"] = OJson(schema);
    return out;
}

std::vector<ConnectorInfo> core_list_connectors() {
    // An empty spool path is enough here: the connectors are only asked for their capabilities and
    // schema, and no device is checked or run.
    auto registry = build_registry_with_spool({});
    auto kinds = registry->kinds();
    // Sorted so that the list does not depend on the order in which the registry gives its kinds.
    std::sort(kinds.begin(), kinds.end());
    std::vector<ConnectorInfo> out;
    out.reserve(kinds.size());
    for (auto& kind : kinds) {
        // Looked up before the next line moves kind into the result; after that the string can no
        // longer serve as a key.
        auto connector = registry->get(kind);
        out.push_back(ConnectorInfo{std::move(kind), connector->capabilities(), connector->config_schema().to_json()});
    }
    return out;
}

std::expected<std::vector<DeviceConfig>, std::string> core_list_devices(const AppCore& core) {
    // The loaded pair holds the devices first and the settings second; only the devices are handed
    // on.
    auto stored = core.settings_store->load();
    if (!stored) return std::unexpected(store_failure("Geräteliste konnte nicht gelesen werden", stored.error()));
    return std::move(stored->first);
}

namespace {

void drop_unlisted_keys(proxy_core::json::Json& values, const proxy_core::Schema& schema) {
    // Values that are no object have no keys to compare and are left as they are.
    if (!values.is_object()) return;
    for (auto it = values.begin(); it != values.end();) {
        const bool listed = std::any_of(schema.fields.begin(), schema.fields.end(),
                                        [&](const proxy_core::Field& f) { return f.key == it.key(); });
        // erase returns the entry after the removed one, so the iterator moves on exactly once per
        // round either way; advancing the erased iterator would be invalid.
        it = listed ? std::next(it) : values.erase(it);
    }
}

// The form's own check in the form's words: a value is named by its label, never by its key, and a number too long
// to say anything to a person is given as where it lies.
std::string schema_refusal(const proxy_core::Schema& schema, const proxy_core::ValidationError& e) {
    using Kind = proxy_core::ValidationError::Kind;
    // The error carries only the key. The field found by it supplies the label and, for a type
    // mismatch, the expected type; if the schema has no such field, the key itself stands in as
    // the name.
    const auto field = std::find_if(schema.fields.begin(), schema.fields.end(),
                                    [&](const proxy_core::Field& f) { return f.key == e.key; });
    const std::string name = "„" + (field != schema.fields.end() ? field->label : e.key) + "“";
    switch (e.kind) {
        case Kind::MissingRequired:
            return fmt::format("Konfigurationsfehler: {} fehlt", name);
        case Kind::OutOfRange: {
            // Numbers of up to ten digits are repeated as given. With a range of 1 to 65535, 70000
            // is shown as it is, 12345678901 becomes "mehr als 65535" and -12345678901 becomes
            // "weniger als 1".
            const bool long_number = e.number > 9'999'999'999LL || e.number < -9'999'999'999LL;
            const std::string given = !long_number       ? std::to_string(e.number)
                                      : e.number > e.max ? fmt::format("mehr als {}", e.max)
                                                         : fmt::format("weniger als {}", e.min);
            return fmt::format("Konfigurationsfehler: {} muss zwischen {} und {} liegen (angegeben: {})", name, e.min,
                               e.max, given);
        }
        case Kind::UnknownEnumValue:
            return fmt::format("Konfigurationsfehler: {} hat einen unbekannten Wert: {} (erlaubt: {})", name,
                               detail::shown(e.value), fmt::join(e.options, ", "));
        // The wording follows the expected type, not the value given: a number field names its
        // range, a switch asks for on or off, and any other field, or a key without a field, is
        // said to need text.
        case Kind::TypeMismatch:
            if (field != schema.fields.end())
                if (const auto* n = std::get_if<proxy_core::FieldType::Number>(&field->kind.value))
                    return fmt::format("Konfigurationsfehler: {} muss eine ganze Zahl von {} bis {} sein", name, n->min,
                                       n->max);
            if (field != schema.fields.end() && std::holds_alternative<proxy_core::FieldType::Bool>(field->kind.value))
                return fmt::format("Konfigurationsfehler: {} muss ein- oder ausgeschaltet sein", name);
            return fmt::format("Konfigurationsfehler: {} muss ein Text sein", name);
    }
    // Reached only for an error kind that none of the cases above handles.
    return fmt::format("Konfigurationsfehler: {} ist ungültig", name);
}

}  // namespace

// Takes core and device by value because the coroutine can be suspended in the connector's check,
// and a caller's objects might be gone by then. The device changes on the way: unlisted keys are
// dropped and a default release may be added, so what is stored can differ from what was passed.
runtime::Task<std::expected<void, std::string>> core_save_device(AppCore core, DeviceConfig device) {
    // A blank id is the engine's "no device" marker: such a device would never run or receive anything.
    if (proxy_core::engine::is_blank_device_id(device.id))
        co_return std::unexpected(std::string("Geräte-ID darf nicht leer sein"));

    auto registry = build_registry_with_spool(core.spool_dir);
    auto connector = registry->get(device.connector);
    if (!connector)
        co_return std::unexpected(fmt::format("Unbekannter Rorizaror: {}", detail::shown(device.connector)));
    // Runs before the keys are dropped, so it sees the values as passed in; the connector's check
    // further down sees just those that would be stored.
    if (auto valid = proxy_core::validate(connector->config_schema(), device.values); !valid)
        co_return std::unexpected(schema_refusal(connector->config_schema(), valid.error()));
    // Only the form's keys are stored: any other key (a hidden setting of the tests) never reaches a real device
    // from the page.
    drop_unlisted_keys(device.values, connector->config_schema());
    auto accepted = co_await connector->validate_config(device);
    // The connector's error renders the system's cause in German from its kind; its English words go to the log.
    if (!accepted) {
        spdlog::warn("Gerätekonfiguration ungültig: {} ({})", accepted.error().message(), accepted.error().detail);
        co_return std::unexpected(fmt::format("Gerätekonfiguration ungültig: {}", accepted.error().message()));
    }

    // This read serves the release check, which may also fill in shared_with. It has to come
    // before the update, so that a default release is both stored and used when targets are
    // chosen.
    auto snapshot = core.settings_store->read();
    if (!snapshot)
        co_return std::unexpected(store_failure("Gerät speichern: Einstellungen nicht lesbar", snapshot.error()));
    if (auto released = check_releases(device, *snapshot); !released) co_return std::unexpected(released.error());

    // The change is applied to the document the update hands in, not to the snapshot above. The
    // result is the list of tenant ids from apply_save.
    auto targeted = core.settings_store->update([&](ConfigFile& doc) { return apply_save(doc, device); });
    if (!targeted) co_return std::unexpected(store_failure("Gerät speichern fehlgeschlagen", targeted.error()));

    // Events follow the successful write, so a failed save leaves none. The first entry names no
    // tenant; each newly targeted binding then gets its own.
    core.events->push_entry(std::nullopt, EventLevel::info, "device_saved", "Gerätekonfiguration gespeichert");
    for (const auto& tenant : *targeted)
        core.events->push_entry(tenant, EventLevel::info, "lab_request_target_set",
                                "Ziel für Laboranfragen auf das neue Gerät gesetzt");
    co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> core_delete_device(const AppCore& core, std::string_view id) {
    const auto& store = *core.settings_store;
    // Declared outside the locked block, so that the error for a missing device and the event come
    // after the lock is released.
    bool removed = false;
    {
        // Written only when a device goes: a refused delete leaves the file, or its absence, as it was.
        std::lock_guard guard(store.lock());
        // Read and write share one guard, so no other holder of the lock can change the file in
        // between and have its change overwritten.
        auto doc = store.read();
        if (!doc) return std::unexpected(store_failure("Gerät löschen: Einstellungen nicht lesbar", doc.error()));
        // Removes every entry with this id, not just the first; a count of zero means there was no
        // such device.
        removed = std::erase_if(doc->devices, [&](const DeviceConfig& d) { return d.id == id; }) > 0;
        if (removed) {
            // No binding may keep pointing at a device that is gone, so the targets are cleared in
            // the same write as the removal.
            for (auto& t : doc->tenants)
                if (t.lab_request_device_id == id) t.lab_request_device_id.reset();
            if (auto written = store.write(*doc); !written)
                return std::unexpected(store_failure("Gerät löschen fehlgeschlagen", written.error()));
        }
    }
    if (!removed) return std::unexpected(fmt::format("Gerät nicht gefunden: {}", detail::shown(id)));
    core.events->push_entry(std::nullopt, EventLevel::info, "device_deleted", "Gerät gelöscht");
    return {};
}

// Checks the device as stored, not unsaved input from the form, and writes nothing. The success
// text says no more than that the connector accepted the configuration.
runtime::Task<std::expected<std::string, std::string>> core_test_device(AppCore core, std::string id) {
    auto stored = core.settings_store->load();
    if (!stored) co_return std::unexpected(store_failure("Gerätetest: Einstellungen nicht lesbar", stored.error()));
    const DeviceConfig* found = find_device(stored->first, id);
    if (!found) co_return std::unexpected(fmt::format("Gerät nicht gefunden: {}", detail::shown(id)));
    DeviceConfig device = *found;
    auto registry = build_registry_with_spool(core.spool_dir);
    auto connector = registry->get(device.connector);
    if (!connector)
        co_return std::unexpected(fmt::format("Unbekannter Rorizaror: {}", detail::shown(device.connector)));
    auto accepted = co_await connector->validate_config(device);
    if (!accepted) co_return std::unexpected(fmt::format("Konfiguration ungültig: {}", accepted.error().message()));
    co_return std::string("Konfiguration gültig");
}

// ---- handlers -----------------------------------------------------------------------------------------------

Reply list_connectors(const Ctx&) {
    OJson out = OJson::array();
    for (const auto& info : core_list_connectors()) out.push_back(info.to_json());
    return out;
}

runtime::Task<Reply> list_devices(Ctx ctx) {
    auto devices = core_list_devices(core(*ctx.state));
    if (!devices) co_return std::unexpected(std::move(devices.error()));
    OJson out = OJson::array();
    for (const auto& d : *devices) out.push_back(d.to_json());
    co_return out;
}

// The restart comes after the save so that the engine starts with the stored configuration. After
// a refused save nothing has changed and no restart is asked for. Success is answered with JSON
// null.
runtime::Task<Reply> save_device(Ctx ctx, DeviceConfig device) {
    auto task = core_save_device(core(*ctx.state), std::move(device));
    auto saved = co_await std::move(task);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    // A failed restart is reported by the restart itself and does not undo the save.
    co_await restart_engine_if_paired(ctx.state);
    co_return OJson(nullptr);
}

runtime::Task<Reply> delete_device(Ctx ctx, std::string id) {
    // The delete is a plain function that has finished by the end of this statement, so the
    // temporary core object lives long enough for the reference it takes.
    auto deleted = core_delete_device(core(*ctx.state), id);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_await restart_engine_if_paired(ctx.state);
    co_return OJson(nullptr);
}

runtime::Task<Reply> test_device(Ctx ctx, std::string id) {
    auto task = core_test_device(core(*ctx.state), std::move(id));
    auto tested = co_await std::move(task);
    if (!tested) co_return std::unexpected(std::move(tested.error()));
    co_return OJson(*tested);
}

}  // namespace desktop
