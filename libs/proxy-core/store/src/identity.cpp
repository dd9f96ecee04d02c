#include "proxy_core/store/identity.hpp"

namespace proxy_core {
namespace {

template <typename T>
void copy_present(std::optional<T>& field, const std::optional<T>& value) {
    if (value) field = *value;
}

}  // namespace

void write_identity(TenantRecord& tenant, const BindingIdentity& identity, std::int64_t now) {
    if (identity.company) {
        copy_present(tenant.company_uuid, identity.company->uuid);
        copy_present(tenant.company_name, identity.company->name);
    }
    if (identity.device) {
        copy_present(tenant.device_id, identity.device->id);
        copy_present(tenant.device_name, identity.device->name);
    }
    copy_present(tenant.connected_since, identity.connected_since);
    tenant.info_fetched_at = now;
}

}  // namespace proxy_core
