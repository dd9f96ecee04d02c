/*
 * Searches an account's customers in the cloud and assigns a stored result to one of them by hand.
 * A search checks the length of the query, gets an access token from the tenant's token manager
 * and asks the cloud, with one more try after a forced refresh if the token is refused. An
 * assignment is written to the queue first, then logged as an event, and only then offered to the
 * running engine for upload. Failures come back as German text for the user, while many also leave
 * a log line with more detail.
 */
#include "desktop/commands/customers.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <utility>

#include "desktop/core/open_address.hpp"
#include "platform/utf8.hpp"
#include "proxy_core/engine/engine_upload.hpp"
#include "proxy_core/store/queue.hpp"
#include "proxy_core/cloud/token_manager.hpp"

namespace desktop {

using proxy_core::CustomerRecord;
using proxy_core::EventLevel;
using proxy_core::PostError;
using proxy_core::Queue;
using proxy_core::Uuid;
using proxy_core::json::OJson;

namespace {

// Shared by three cases: no valid access token, a failed refresh, and a token that is refused
// again after the refresh.
constexpr std::string_view kExpired = "Kundensuche nicht möglich: Anmeldung des Accounts ist abgelaufen";

std::vector<CustomerHit> hits(const std::vector<CustomerRecord>& records) {
    std::vector<CustomerHit> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(customer_hit(r));
    return out;
}

}  // namespace

// The fields are matched by position, so the order here must follow the declaration of
// CustomerRecord. Most would still compile if swapped. customer_hit below is the inverse and has
// to change together with this.
CustomerRecord customer_record(const CustomerHit& hit) {
    return CustomerRecord{hit.id,           hit.customer_number, hit.last_name, hit.first_name,
                          hit.company_name, hit.birthdate,       hit.record_url};
}

CustomerHit customer_hit(const CustomerRecord& r) {
    return CustomerHit{r.id, r.customer_number, r.last_name, r.first_name, r.company_name, r.birthdate, r.record_url};
}

// Turns a failed search into the user's text and logs the tenant id with it. Unauthorized is
// expected here only after the second try, because core_search_customers handles the first one
// itself.
std::string search_error(std::string_view tenant_id, const PostError& error) {
    switch (error.kind) {
        case PostError::Kind::Unauthorized:
            spdlog::warn("Kundensuche: Token auch nach Refresh abgelehnt (tenant_id={})", tenant_id);
            return std::string(kExpired);
        case PostError::Kind::Revoked:
            spdlog::warn("Kundensuche: Gerät ist widerrufen (tenant_id={})", tenant_id);
            return "Kundensuche nicht möglich: Die Verbindung dieses Accounts wurde in der Cloud widerrufen";
        // Leaves the switch for the general message below, which adds the error's own text.
        case PostError::Kind::Transient:
            break;
    }
    // The log gets error.logged(), the user gets error.text: two different renderings of the same
    // failure.
    spdlog::warn("Kundensuche nicht erreichbar (tenant_id={}): {}", tenant_id, error.logged());
    return "Kundensuche fehlgeschlagen: " + error.text;
}

runtime::Task<std::expected<std::vector<CustomerHit>, std::string>> core_search_customers(
    AppCore core, proxy_core::http::Client client, std::string tenant_id, std::string query) {
    using Out = std::expected<std::vector<CustomerHit>, std::string>;
    const std::string trimmed(platform::trim_unicode(query));
    // Counted after trimming, so " ab " has two characters and gives an empty list, not an error.
    // Neither the tokens nor the cloud are touched for it.
    if (platform::char_count(trimmed) < 3) co_return std::vector<CustomerHit>{};
    auto tokens = core.token_store->load_tokens(tenant_id);
    if (!tokens) co_return std::unexpected(tokens.error().message);
    if (!*tokens)
        co_return std::unexpected(std::string(
            "Der Account dieses Ergebnisses ist nicht mehr verbunden. Ohne Verbindung ist keine Kundensuche möglich."));
    // The process's one token set of this tenant: what this manager refreshes, the engine's sees too.
    auto manager = proxy_core::TokenManager::create(core.base_url, client, core.token_store, tenant_id,
                                                    std::move(**tokens), kTokenRefreshSkew);
    // May already refresh a token that is about to expire; the forced refresh further down is for
    // a token that looked valid here but was refused by the cloud.
    auto token = co_await manager->valid_access_token();
    if (!token) {
        spdlog::warn("Kundensuche ohne gültiges Access-Token (tenant_id={})", tenant_id);
        co_return std::unexpected(std::string(kExpired));
    }
    auto first = co_await proxy_core::search_customers(core.base_url, client, *token, trimmed);
    if (first) co_return hits(*first);
    // Only a refused token is worth a second try. A revoked device or an unreachable service is
    // reported at once.
    if (first.error().kind != PostError::Kind::Unauthorized)
        co_return std::unexpected(search_error(tenant_id, first.error()));
    auto fresh = co_await manager->force_refresh();
    if (!fresh) {
        spdlog::warn("Kundensuche: Token-Refresh fehlgeschlagen (tenant_id={})", tenant_id);
        co_return std::unexpected(std::string(kExpired));
    }
    // The last try: a second refusal goes to search_error and is not refreshed again, so one
    // search sends at most two queries.
    auto second = co_await proxy_core::search_customers(core.base_url, client, *fresh, trimmed);
    if (!second) co_return std::unexpected(search_error(tenant_id, second.error()));
    co_return Out(hits(*second));
}

runtime::Task<std::expected<void, std::string>> core_assign_result(
    AppCore core, AsyncSlot<std::optional<proxy_core::engine::EngineHandle>>& engine, std::string result_id,
    CustomerHit customer) {
    // Refused before the queue is opened, so a malformed id causes no file access.
    auto id = Uuid::parse(result_id);
    if (!id) co_return std::unexpected(std::string("Ungültige Ergebnis-ID"));
    // Outlives the block below, because the event and the upload request need it after the queue
    // is closed.
    std::string tenant;
    {
        auto queue = Queue::open(core.queue_path, core.spool_dir);
        if (!queue) {
            spdlog::error("Zuordnung: Warteschlange konnte nicht geöffnet werden: {}", queue.error().message());
            co_return std::unexpected(queue.error().message());
        }
        // Three outcomes are told apart: the read failed, no such result exists, or the row has no
        // tenant. The last is refused because an upload needs an account to go to.
        auto row = queue->get_result(*id);
        if (!row) co_return std::unexpected(row.error().message());
        if (!*row) co_return std::unexpected(std::string("Ergebnis nicht gefunden"));
        if (!(*row)->tenant_id) co_return std::unexpected(std::string("Ergebnis gehört zu keinem Account"));
        tenant = *(*row)->tenant_id;
        const auto label = proxy_core::engine::customer_label(customer_record(customer));
        // The record opens with one click later: an address the window would refuse is not kept.
        auto url = record_address(customer.record_url);
        // Only the link is dropped; the assignment itself goes on without an address.
        if (!url) spdlog::warn("Zuordnung: Adresse der Kundenakte ist unbrauchbar und wird nicht gespeichert");
        auto changed = queue->assign_result_customer(*id, customer.id, label, url);
        if (!changed) {
            spdlog::error("Zuordnung fehlgeschlagen: {}", changed.error().message());
            co_return std::unexpected(changed.error().message());
        }
        // False means that nothing was changed. The row loaded before the call decides the
        // wording: with an upload time it is "bereits hochgeladen", otherwise "bereits einem
        // Kunden zugeordnet".
        if (!*changed)
            co_return std::unexpected(std::string((*row)->uploaded_at
                                                      ? "Ergebnis ist bereits hochgeladen"
                                                      : "Ergebnis ist bereits einem Kunden zugeordnet"));
    }  // the connection is closed before the engine slot is taken
    core.events->push_for_tenant(tenant, EventLevel::info, "result_assigned_manually",
                                 "Ergebnis von Hand einem Kunden zugeordnet");
    {
        // Without a running engine the slot is empty and the call still succeeds, since the
        // assignment is already stored.
        auto slot = co_await engine.lock();
        // Not taken (no worker, full channel): the worker's sweep finds the assigned result later.
        if (slot->has_value()) (void)(*slot)->queue_upload(tenant, *id);
    }
    co_return std::expected<void, std::string>{};
}

runtime::Task<Reply> search_customers(Ctx ctx, std::string tenant_id, std::string query) {
    // Short queries never reach the HTTP client, not even to have it made.
    if (platform::char_count(platform::trim_unicode(query)) < 3) co_return OJson::array();
    // The same length check is repeated in core_search_customers, which can also be called without
    // this handler.
    auto client = ctx.state->http_client->get();
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto found = co_await core_search_customers(core(*ctx.state), *client, std::move(tenant_id), std::move(query));
    if (!found) co_return std::unexpected(std::move(found.error()));
    // Starts as an array, so a search without hits answers [] and not null.
    OJson out = OJson::array();
    for (const auto& h : *found) out.push_back(h.to_json());
    co_return out;
}

runtime::Task<Reply> assign_result(Ctx ctx, std::string result_id, CustomerHit customer) {
    auto done =
        co_await core_assign_result(core(*ctx.state), ctx.state->engine, std::move(result_id), std::move(customer));
    if (!done) co_return std::unexpected(std::move(done.error()));
    // Success carries no data; the page gets null and has to reload the result to see the
    // assignment.
    co_return OJson(nullptr);
}

}  // namespace desktop
