/*
 * Pairs this installation with an account through a device code. Starting a pairing asks the cloud
 * for a code, gives the page the part the user needs and parks the device code in
 * `state->activation`; each poll reads that slot and asks the cloud how the request stands. A
 * grant becomes a binding in a fixed order: tokens, tenant record, account lookup, engine start.
 * Polls run one after another under `pairing_poll`, and a final answer from the cloud empties the
 * slot, so one code leads to at most one binding.
 */
#include "desktop/commands/pairing.hpp"

#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "desktop/core/event_codes.hpp"
#include "desktop/core/lifecycle.hpp"
#include "platform/shell.hpp"
#include "proxy_core/cloud/device_auth.hpp"
#include "proxy_core/engine/engine_start.hpp"
#include "proxy_core/cloud/token_manager.hpp"

namespace desktop {

using proxy_core::EventLevel;
using proxy_core::PollOutcome;
using proxy_core::TokenSet;
using proxy_core::json::OJson;

namespace {

// The one refusal a poll returns as an error. Its other failures travel inside an
// `ActivationStatus` of kind Error.
constexpr std::string_view kNoFlow = "Kein aktiver Aktivierungsvorgang";
constexpr std::string_view kStartFailed = "Aktivierung konnte nicht gestartet werden: ";
// This text and the two after it are what the page gets when a step after the grant fails. The
// underlying message of the store or the engine goes to the log and the event list instead.
constexpr std::string_view kTokenSaveText =
    "Die Zugangsdaten konnten nicht im Schlüsselbund gespeichert werden. Meist wurde der Zugriff abgelehnt oder "
    "abgebrochen. Bitte die Aktivierung erneut starten und den Zugriff auf den Schlüsselbund erlauben.";
constexpr std::string_view kBindingSaveText =
    "Die Bindung konnte nicht gespeichert werden. Meist wurde der Zugriff auf den Schlüsselbund abgelehnt oder "
    "abgebrochen. Bitte die Aktivierung erneut starten und den Zugriff auf den Schlüsselbund erlauben.";
constexpr std::string_view kEngineStartText =
    "Die Verbindung wurde eingerichtet, der Hintergrunddienst konnte aber nicht gestartet werden. Ein Neustart "
    "der App behebt das meist.";

// Takes the slot's lock itself. The poll therefore copies the code in a block of its own and has
// let go of the lock before it calls this.
runtime::Task<void> clear_slot(AppState& state) {
    auto slot = co_await state.activation.lock();
    slot->reset();
}

// The account lookup right after the grant, with the process's token manager of the new binding.
runtime::Task<void> fetch_new_binding_info(std::shared_ptr<AppState> state, std::string tenant_id, TokenSet tokens) {
    // Without a client the lookup is skipped with a warning. The binding is already stored by now,
    // so the pairing goes on to the engine start.
    auto client = state->http_client->get();
    if (!client) {
        spdlog::warn("Cloud-Auskunft nach der Freigabe übersprungen: {}", client.error());
        co_return;
    }
    auto manager = proxy_core::TokenManager::create(state->base_url, *client, state->token_store, tenant_id,
                                                    std::move(tokens), kTokenRefreshSkew);
    // The list is not read again here. Client, manager and list live in this coroutine's frame,
    // and the await keeps them alive until the lookup has finished with them.
    std::vector<proxy_core::TenantRecord> records;
    co_await proxy_core::engine::fetch_binding_info(tenant_id, state->base_url, records, *client, manager,
                                                    *state->settings_store);
}

}  // namespace

// Writes the same five keys each time. A missing complete address becomes null rather than a
// missing key, so the page can test the value alone.
OJson DeviceAuthView::to_json() const {
    OJson out = OJson::object();
    out["user_code"] = user_code;
    out["verification_uri"] = verification_uri;
    out["verification_uri_complete"] = verification_uri_complete ? OJson(*verification_uri_complete) : OJson(nullptr);
    out["expires_in"] = expires_in;
    out["interval"] = interval;
    return out;
}

// These words are what the page receives, so changing one changes the interface. The return after
// the switch covers a value that matches no enumerator; without it such a value would run off the
// end of the function.
std::string_view ActivationStatus::status() const {
    switch (kind) {
        case Kind::Pending:
            return "pending";
        case Kind::SlowDown:
            return "slow_down";
        case Kind::Approved:
            return "approved";
        case Kind::Denied:
            return "denied";
        case Kind::Expired:
            return "expired";
        case Kind::Error:
            return "error";
    }
    return "error";
}

OJson ActivationStatus::to_json() const {
    OJson out = OJson::object();
    out["status"] = std::string(status());
    // The message goes out only with an error; for the other kinds the key is absent, not empty.
    if (kind == Kind::Error) out["message"] = message;
    return out;
}

// Asks for the code, checks the addresses, and only then touches the slot. A start that fails on
// the way leaves the slot as it was, and a start that succeeds replaces an earlier code, so later
// polls ask about the newest pairing.
runtime::Task<std::expected<DeviceAuthView, std::string>> core_start_device_authorization(
    std::shared_ptr<AppState> state) {
    auto client = state->http_client->get();
    if (!client) {
        spdlog::error("Aktivierung konnte nicht gestartet werden: {}", client.error());
        co_return std::unexpected(std::move(client.error()));
    }
    auto answer = co_await proxy_core::request_device_authorization(*client, state->base_url);
    if (!answer) {
        // German from libcurl's kind already; the cloud layer logged libcurl's words.
        auto text = answer.error().message();
        spdlog::error("Aktivierung konnte nicht gestartet werden: {}", text);
        co_return std::unexpected(std::move(text));
    }
    // The page opens these addresses for the user; one the browser must not get ends the flow here.
    std::vector<std::string> addresses{answer->verification_uri};
    // The complete address is optional, so the list holds one or two entries, and both must pass.
    // A good plain address does not make up for a refused complete one.
    if (answer->verification_uri_complete) addresses.push_back(*answer->verification_uri_complete);
    for (const auto& uri : addresses) {
        if (auto ok = platform::check_web_address(uri); !ok) {
            spdlog::error("Aktivierung konnte nicht gestartet werden: {}", ok.error().message);
            co_return std::unexpected(std::move(ok.error().message));
        }
    }
    // The view is filled before the device code is moved out of the answer, and it leaves that
    // code out: the page gets the user's code, while the one used for polling stays in the
    // backend.
    DeviceAuthView view{answer->user_code, answer->verification_uri, answer->verification_uri_complete,
                        answer->expires_in, answer->interval};
    {
        // The block ends the hold on the slot before the event and the log lines are written.
        auto slot = co_await state->activation.lock();
        *slot = std::move(answer->device_code);
    }
    state->events->push_entry(std::nullopt, EventLevel::info, "device_flow_started", "Aktivierung gestartet");
    spdlog::info("Aktivierung gestartet (interval={}, expires_in={})", view.interval, view.expires_in);
    // Where the window cannot be seen (a start on a virtual display) the log is the way to pair.
    spdlog::info("Aktivierung: {} öffnen und den Code {} bestätigen",
                 view.verification_uri_complete.value_or(view.verification_uri), view.user_code);
    co_return view;
}

// Holds the poll lock through the whole grant, engine start included. If two polls arrive while
// the user approves, the first empties the slot and stores the binding; the second then finds no
// code and gets `kNoFlow`, without asking the cloud again.
runtime::Task<std::expected<ActivationStatus, std::string>> core_poll_activation(std::shared_ptr<AppState> state) {
    // One poll at a time: a second one asks only after the first has emptied the slot or kept the code.
    co_await state->pairing_poll->lock();
    // The lock was taken on the line before; the guard takes it over so that each return below
    // gives it back.
    runtime::AsyncMutex::Guard polling(state->pairing_poll);
    std::optional<std::string> code;
    {
        auto slot = co_await state->activation.lock();
        // Copied, not moved out: after a pending or slow-down answer the next poll needs the same
        // code. The short block also keeps the slot's lock from being held during the network
        // request.
        code = *slot;
    }
    if (!code) {
        spdlog::warn("Aktivierungs-Poll ohne aktiven Vorgang");
        co_return std::unexpected(std::string(kNoFlow));
    }

    ActivationStatus status;
    auto client = state->http_client->get();
    if (!client) {
        // The code stays in the slot here, as it does for an error outcome of the request, so a
        // passing network problem does not end the pairing and the next poll can try again.
        status = {ActivationStatus::Kind::Error, std::move(client.error())};
    } else {
        auto outcome = co_await proxy_core::poll_token(*client, state->base_url, *code);
        if (outcome.is<PollOutcome::Pending>()) {
            status.kind = ActivationStatus::Kind::Pending;
        } else if (outcome.is<PollOutcome::SlowDown>()) {
            status.kind = ActivationStatus::Kind::SlowDown;
        } else if (outcome.is<PollOutcome::Error>()) {
            // German already: a transport's cause from libcurl's kind, the cloud's OAuth code as received.
            status = {ActivationStatus::Kind::Error, outcome.as<PollOutcome::Error>().text};
        } else if (outcome.is<PollOutcome::ExpiredToken>()) {
            // The code is of no more use once it has expired or been denied. With the slot empty,
            // the next poll is told there is no active pairing instead of sending the old code
            // again.
            co_await clear_slot(*state);
            status.kind = ActivationStatus::Kind::Expired;
        } else if (outcome.is<PollOutcome::AccessDenied>()) {
            co_await clear_slot(*state);
            status.kind = ActivationStatus::Kind::Denied;
        } else {
            // Emptied first: a second poll must not turn the same grant into a second binding.
            co_await clear_slot(*state);
            // A failure to store or start comes back as an Error status, with the slot already
            // empty. Polling again cannot repeat the step; it would answer `kNoFlow`.
            auto stored = co_await persist_new_binding(state, outcome.as<PollOutcome::Success>().tokens);
            if (stored) {
                status.kind = ActivationStatus::Kind::Approved;
            } else {
                status = {ActivationStatus::Kind::Error, std::move(stored.error())};
            }
        }
    }

    spdlog::debug("Aktivierungs-Poll (status={})", status.status());
    switch (status.kind) {
        case ActivationStatus::Kind::Denied:
            spdlog::warn("Aktivierung wurde abgelehnt");
            break;
        case ActivationStatus::Kind::Expired:
            spdlog::warn("Aktivierungscode ist abgelaufen");
            break;
        case ActivationStatus::Kind::Error:
            spdlog::warn("Aktivierungs-Poll fehlgeschlagen: {}", status.message);
            break;
        // Pending and slow-down are normal while the user has not decided yet, so they get only
        // the debug line above. An approval was already logged when the binding was stored.
        default:
            break;
    }
    co_return status;
}

// Makes a granted token set permanent and starts the engine with it. Each call draws a new tenant
// id, so calling it twice with the same tokens would give two bindings; the poll prevents that by
// emptying its slot first. Failures before the tenant record is written undo the binding, later
// ones leave it in place.
runtime::Task<std::expected<void, std::string>> persist_new_binding(std::shared_ptr<AppState> state, TokenSet tokens) {
    const std::string tenant_id = proxy_core::new_tenant_id();
    // From the moment the tokens are stored the account is listed; until its engine runs it is connecting,
    // as at every other start.
    EngineStartingFlag starting(state->engine_starting);

    // A pairing is the user's own act: it may replace token content that no longer parses.
    if (auto saved = state->token_store->save_pairing(tenant_id, tokens); !saved) {
        // Nothing has been written to the settings yet, so this path has no tenant record to take
        // back.
        spdlog::error("Tokens konnten nach der Freigabe nicht gespeichert werden: {}", saved.error().message);
        state->events->push_entry(std::nullopt, EventLevel::error, event_code::token_save_failed,
                                  saved.error().message);
        co_return std::unexpected(std::string(kTokenSaveText));
    }

    // The record ties both stores together: the tenant id is the key the tokens were saved under.
    // The client id is copied here, while `tokens` is still whole; the lookup below takes it over.
    proxy_core::TenantRecord record;
    record.tenant_id = tenant_id;
    record.device_client_id = tokens.device_client_id;
    auto written = state->settings_store->update([&](proxy_core::ConfigFile& doc) { doc.tenants.push_back(record); });
    if (!written) {
        const auto text = written.error().message();
        spdlog::error("Bindung konnte nach der Freigabe nicht gespeichert werden: {}", text);
        state->events->push_entry(std::nullopt, EventLevel::error, event_code::binding_save_failed, text);
        // Tokens without a tenant record would be a half-made binding that the next engine start picks up.
        if (auto removed = state->token_store->remove(tenant_id); !removed)
            spdlog::error("Tokens der nicht gespeicherten Bindung konnten nicht entfernt werden: {}",
                          removed.error().message);
        // The answer is the same whether or not the removal worked; a failed removal shows up in
        // the log alone.
        co_return std::unexpected(std::string(kBindingSaveText));
    }

    // Last use of the tokens, hence the move. The lookup returns nothing, so a failure inside it
    // cannot turn a stored binding into a failed pairing.
    co_await fetch_new_binding_info(state, tenant_id, std::move(tokens));

    state->events->push_entry(tenant_id, EventLevel::info, "binding_added", "Account verbunden");
    spdlog::info("Aktivierung freigegeben — Tokens gespeichert, Engine wird gestartet");

    // The next line moves `state` into the engine start, so the event list needs a pointer of its
    // own for the error path.
    auto events = state->events;
    auto started = co_await start_engine_tracked(std::move(state));
    // A failed start rolls nothing back: tokens and tenant record stay, which is why the text for
    // the page speaks of restarting the app and not of pairing again.
    if (!started) {
        spdlog::error("Engine-Start nach Aktivierung fehlgeschlagen: {}", started.error());
        events->push_entry(std::nullopt, EventLevel::error, event_code::engine_start_failed, started.error());
        co_return std::unexpected(std::string(kEngineStartText));
    }
    co_return std::expected<void, std::string>{};
}

runtime::Task<Reply> start_device_authorization(Ctx ctx) {
    auto view = co_await core_start_device_authorization(ctx.state);
    // The core function returns the bare cause. The lead-in is added here for the page, and the
    // log lines carry the same words on their own.
    if (!view) co_return std::unexpected(std::string(kStartFailed) + view.error());
    co_return view->to_json();
}

// The page sees two kinds of failure: a rejected command when no pairing is active, and a normal
// reply with status "error" and a message when the poll itself failed.
runtime::Task<Reply> poll_activation(Ctx ctx) {
    auto status = co_await core_poll_activation(ctx.state);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return status->to_json();
}

}  // namespace desktop
