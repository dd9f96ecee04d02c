// Manual customer assignment: the text search for customers of one account in the cloud, and storing the chosen
// customer with a result before the account's upload worker is asked to upload it now.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/app_core.hpp"
#include "desktop/core/dispatcher.hpp"
#include "desktop/core/state.hpp"
#include "proxy_core/cloud/cloud.hpp"
#include "proxy_core/cloud/http.hpp"
#include "proxy_core/records/protocol.hpp"

namespace desktop {

proxy_core::CustomerRecord customer_record(const CustomerHit& hit);
CustomerHit customer_hit(const proxy_core::CustomerRecord& record);

// The German text for a failed search; logs the matching warning.
std::string search_error(std::string_view tenant_id, const proxy_core::PostError& error);

// A query under 3 characters after trimming answers the empty list without reading a token or sending a request.
runtime::Task<std::expected<std::vector<CustomerHit>, std::string>> core_search_customers(
    AppCore core, proxy_core::http::Client client, std::string tenant_id, std::string query);

// Stores the customer unless the result is uploaded or already assigned without an upload error (one
// conditional statement, so a concurrent automatic match and this never both win), then hands the id to the
// running engine's upload worker.
runtime::Task<std::expected<void, std::string>> core_assign_result(
    AppCore core, AsyncSlot<std::optional<proxy_core::engine::EngineHandle>>& engine, std::string result_id,
    CustomerHit customer);

// Command handlers.
runtime::Task<Reply> search_customers(Ctx ctx, std::string tenant_id, std::string query);
runtime::Task<Reply> assign_result(Ctx ctx, std::string result_id, CustomerHit customer);

}  // namespace desktop
