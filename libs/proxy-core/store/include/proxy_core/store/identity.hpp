// Recording a binding's cloud identity (company, cloud-side device, connection time) in its settings record.
// The relay engine applies it to its own copy of a binding and, through the settings store, to the stored one.
#pragma once

#include <cstdint>

#include "proxy_core/store/config.hpp"
#include "proxy_core/records/protocol.hpp"

namespace proxy_core {

// Whether the identity names a company other than the one the record holds already.
bool names_other_company(const TenantRecord& tenant, const BindingIdentity& identity);

// Copies every value the identity carries into `tenant`; absent values leave their fields alone.
// Then stamps `info_fetched_at` with `now` (Unix seconds). An identity naming another company than the
// record's is refused whole: false, nothing written.
bool write_identity(TenantRecord& tenant, const BindingIdentity& identity, std::int64_t now);

}  // namespace proxy_core
