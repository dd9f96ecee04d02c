/*
 * Searches customers in the cloud and assigns a chosen one to a stored result by hand. Both
 * commands come as a pair: an outer function that takes the command context and makes the JSON
 * reply, and a core function that does the work with what it is handed. A search passes from the
 * trimmed query through the tenant's tokens to the HTTP request, with one refresh and one repeat
 * if the token is refused. An assignment is written to the queue first, then reported as an event,
 * and then offered to the engine for upload.
 */
#include "desktop/customers.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <utility>

#include "desktop/open_address.hpp"
#include "proxy_core/engine_upload.hpp"
#include "proxy_core/queue.hpp"
#include "proxy_core/token_manager.hpp"

namespace desktop {

using proxy_core::CustomerRecord;
using proxy_core::EventLevel;
using proxy_core::PostError;
using proxy_core::Queue;
using proxy_core::Uuid;
using proxy_core::json::OJson;

namespace {

constexpr std::chrono::seconds kRefreshSkew{60};
constexpr std::string_view kExpired = "Kundensuche nicht möglich: Anmeldung des Accounts ist abgelaufen";

// One UTF-8 sequence at `i`; a byte that starts no valid sequence stands for itself.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length; 0 marks a byte that cannot start a sequence.
    // For C3 A4 the length is 2, and 0x03 shifted by six bits with 0x24 added gives U+00E4.
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // Set before the checks, so that each early return moves the caller on by exactly one byte and
    // its loop cannot stall.
    len = 1;
    if (n == 0 || i + n > s.size()) return b;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) return b;
        cp = (cp << 6) | (c & 0x3F);
    }
    len = n;
    return cp;
}

// The characters with Unicode's White_Space property. The zero width space U+200B does not have it
// and is therefore not trimmed.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<CustomerHit> hits(const std::vector<CustomerRecord>& records) {
    std::vector<CustomerHit> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(customer_hit(r));
    return out;
}

}  // namespace

// One forward pass is enough: begin is fixed at the first character that is no space, and end
// moves on with each later one, so inner spaces stay. Two spaces, "ab c" and a space give begin 2
// and end 6. The result is a view into the caller's text and must not outlive it.
std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last character that is no space
    bool seen = false;
    for (std::size_t i = 0, len = 1; i < text.size(); i += len) {
        const bool space = is_unicode_space(decode_at(text, i, len));
        if (space) continue;
        if (!seen) begin = i;
        seen = true;
        end = i + len;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view{};
}

// Counts code points, not bytes: "Jö" has three bytes and counts as 2. A byte that starts no valid
// sequence counts as one.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0, len = 1; i < text.size(); i += len, ++n) decode_at(text, i, len);
    return n;
}

// The values are placed by position, here and in customer_hit. A field moved or inserted in either
// type must be followed in both functions, or values may land in the wrong field.
CustomerRecord customer_record(const CustomerHit& hit) {
    return CustomerRecord{hit.id,           hit.customer_number, hit.last_name, hit.first_name,
                          hit.company_name, hit.birthdate,       hit.record_url};
}

CustomerHit customer_hit(const CustomerRecord& r) {
    return CustomerHit{r.id, r.customer_number, r.last_name, r.first_name, r.company_name, r.birthdate, r.record_url};
}

// Unauthorized gets here only from the second attempt, since core_search_customers answers the
// first one with a refresh; the log text relies on that. Only the last case passes the error's own
// text on to the user.
std::string search_error(std::string_view tenant_id, const PostError& error) {
    switch (error.kind) {
        case PostError::Kind::Unauthorized:
            spdlog::warn("Kundensuche: Token auch nach Refresh abgelehnt (tenant_id={})", tenant_id);
            return std::string(kExpired);
        case PostError::Kind::Revoked:
            spdlog::warn("Kundensuche: Gerät ist widerrufen (tenant_id={})", tenant_id);
            return "Kundensuche nicht möglich: Die Verbindung dieses Accounts wurde in der Cloud widerrufen";
        case PostError::Kind::Transient:
            break;
    }
    spdlog::warn("Kundensuche nicht erreichbar (tenant_id={})", tenant_id);
    return "Kundensuche fehlgeschlagen: " + error.text;
}

// The parameters are taken by value because a coroutine keeps them in its frame across each
// co_await; a reference could dangle by then.
runtime::Task<std::expected<std::vector<CustomerHit>, std::string>> core_search_customers(
    AppCore core, proxy_core::http::Client client, std::string tenant_id, std::string query) {
    using Out = std::expected<std::vector<CustomerHit>, std::string>;
    const std::string trimmed(trim_unicode(query));
    // A query that is too short is no error: it gives an empty list before any token is loaded.
    // The limit counts characters after trimming, so " ab " has 2 and is not searched.
    if (char_count(trimmed) < 3) co_return std::vector<CustomerHit>{};
    auto tokens = core.token_store->load_tokens(tenant_id);
    if (!tokens) co_return std::unexpected(tokens.error().message);
    // Two layers: the outer one failed if the store could not be read, the inner one is empty if
    // this tenant has no tokens.
    if (!*tokens)
        co_return std::unexpected(std::string(
            "Der Account dieses Ergebnisses ist nicht mehr verbunden. Ohne Verbindung ist keine Kundensuche möglich."));
    // The process's one token set of this tenant: what this manager refreshes, the engine's sees too.
    auto manager = proxy_core::TokenManager::create(core.base_url, client, core.token_store, tenant_id,
                                                    std::move(**tokens), kRefreshSkew);
    auto token = co_await manager->valid_access_token();
    if (!token) {
        spdlog::warn("Kundensuche ohne gültiges Access-Token (tenant_id={})", tenant_id);
        co_return std::unexpected(std::string(kExpired));
    }
    auto first = co_await proxy_core::search_customers(core.base_url, client, *token, trimmed);
    if (first) co_return hits(*first);
    // Only a refused token can be cured by a new one, so other failures are returned at once.
    if (first.error().kind != PostError::Kind::Unauthorized)
        co_return std::unexpected(search_error(tenant_id, first.error()));
    auto fresh = co_await manager->force_refresh();
    if (!fresh) {
        spdlog::warn("Kundensuche: Token-Refresh fehlgeschlagen (tenant_id={})", tenant_id);
        co_return std::unexpected(std::string(kExpired));
    }
    // The last attempt: a second refusal ends the search instead of causing another refresh.
    auto second = co_await proxy_core::search_customers(core.base_url, client, *fresh, trimmed);
    if (!second) co_return std::unexpected(search_error(tenant_id, second.error()));
    co_return Out(hits(*second));
}

// The engine slot is taken by reference and used after a suspension, so its owner must outlive the
// task.
runtime::Task<std::expected<void, std::string>> core_assign_result(
    AppCore core, AsyncSlot<std::optional<proxy_core::engine::EngineHandle>>& engine, std::string result_id,
    CustomerHit customer) {
    auto id = Uuid::parse(result_id);
    if (!id) co_return std::unexpected(std::string("Ungültige Ergebnis-ID"));
    std::string tenant;
    {
        auto queue = Queue::open(core.queue_path, core.spool_dir);
        if (!queue) {
            spdlog::error("Zuordnung: Warteschlange konnte nicht geöffnet werden: {}", queue.error().message());
            co_return std::unexpected(queue.error().message());
        }
        auto row = queue->get_result(*id);
        if (!row) co_return std::unexpected(row.error().message());
        if (!*row) co_return std::unexpected(std::string("Ergebnis nicht gefunden"));
        // The tenant comes from the stored row, not from the caller; the event and the upload
        // below both use it.
        if (!(*row)->tenant_id) co_return std::unexpected(std::string("Ergebnis gehört zu keinem Account"));
        tenant = *(*row)->tenant_id;
        const auto label = proxy_core::engine::customer_label(customer_record(customer));
        // The record opens with one click later: an address the window would refuse is not kept.
        auto url = record_address(customer.record_url);
        // Only a warning: the assignment goes on without an address.
        if (!url) spdlog::warn("Zuordnung: Adresse der Kundenakte ist unbrauchbar und wird nicht gespeichert");
        auto changed = queue->assign_result_customer(*id, customer.id, label, url);
        if (!changed) {
            spdlog::error("Zuordnung fehlgeschlagen: {}", changed.error().message());
            co_return std::unexpected(changed.error().message());
        }
        // False means that nothing was assigned. The row read above supplies the reason, with a
        // finished upload named before an existing assignment.
        if (!*changed)
            co_return std::unexpected(std::string((*row)->uploaded_at
                                                      ? "Ergebnis ist bereits hochgeladen"
                                                      : "Ergebnis ist bereits einem Kunden zugeordnet"));
    }  // the connection is closed before the engine slot is taken
    // Reached only once the assignment is stored, so a refused one leaves no event.
    core.events->push_for_tenant(tenant, EventLevel::info, "result_assigned_manually",
                                 "Ergebnis von Hand einem Kunden zugeordnet");
    {
        auto slot = co_await engine.lock();
        // Not taken (no worker, full channel): the worker's sweep finds the assigned result later.
        if (slot->has_value()) (void)(*slot)->queue_upload(tenant, *id);
    }
    co_return std::expected<void, std::string>{};
}

runtime::Task<Reply> search_customers(Ctx ctx, std::string tenant_id, std::string query) {
    // Short queries never reach the HTTP client, not even to have it made.
    if (char_count(trim_unicode(query)) < 3) co_return OJson::array();
    // Getting the client can fail by itself. The length test above comes first, so a short query
    // gives an empty list even then; core_search_customers repeats the test for its direct
    // callers.
    auto client = ctx.state->http_client->get();
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto found = co_await core_search_customers(core(*ctx.state), *client, std::move(tenant_id), std::move(query));
    if (!found) co_return std::unexpected(std::move(found.error()));
    OJson out = OJson::array();
    for (const auto& h : *found) out.push_back(h.to_json());
    co_return out;
}

runtime::Task<Reply> assign_result(Ctx ctx, std::string result_id, CustomerHit customer) {
    auto done =
        co_await core_assign_result(core(*ctx.state), ctx.state->engine, std::move(result_id), std::move(customer));
    if (!done) co_return std::unexpected(std::move(done.error()));
    // Success has no data to return, so the reply is a JSON null.
    co_return OJson(nullptr);
}

}  // namespace desktop
