/*
 * Merges a binding's identity into its tenant record field by field, and leaves the record
 * untouched when the two name different companies.
 */
#include "proxy_core/store/identity.hpp"

namespace proxy_core {
namespace {

// An absent value keeps what is stored, so a partial identity erases nothing.
template <typename T>
void copy_present(std::optional<T>& field, const std::optional<T>& value) {
    if (value) field = *value;
}

}  // namespace

// A missing uuid on either side is no conflict, so a tenant without one takes the first it is
// given.
bool names_other_company(const TenantRecord& tenant, const BindingIdentity& identity) {
    return tenant.company_uuid && identity.company && identity.company->uuid &&
           *identity.company->uuid != *tenant.company_uuid;
}

bool write_identity(TenantRecord& tenant, const BindingIdentity& identity, std::int64_t now) {
    // The company a binding was paired with is what proves where its results belong: never rewritten.
    if (names_other_company(tenant, identity)) return false;
    if (identity.company) {
        copy_present(tenant.company_uuid, identity.company->uuid);
        copy_present(tenant.company_name, identity.company->name);
    }
    if (identity.device) {
        copy_present(tenant.device_id, identity.device->id);
        copy_present(tenant.device_name, identity.device->name);
    }
    copy_present(tenant.connected_since, identity.connected_since);
    // Stamped even if the identity held no values, but not after a refusal.
    tenant.info_fetched_at = now;
    return true;
}

}  // namespace proxy_core
