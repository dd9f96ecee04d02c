#include "desktop/core/lifecycle.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "desktop/core/event_codes.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/engine/engine_start.hpp"
#include "proxy_core/store/fsutil.hpp"
#include "platform/error_text.hpp"
#include "proxy_core/cloud/token_manager.hpp"
#include "proxy_core/store/token_store.hpp"
#include "runtime/select.hpp"
#include "runtime/blocking.hpp"

namespace desktop {

namespace engine = proxy_core::engine;
using proxy_core::EventLevel;

namespace {

// The configuration values that do not come from what is stored.
engine::EngineConfig base_config(const AppState& state) {
    engine::EngineConfig c;
    c.queue_path = state.queue_path;
    c.spool_dir = state.spool_dir;
    c.archive_dir = state.archive_dir;
    c.base_url = state.base_url;
    c.app_version = state.app_version;
    c.upload_initial_backoff = engine::Seconds{5};
    c.upload_max_backoff = engine::Seconds{300};
    c.upload_max_attempts = 3;
    c.link_jitter = 0.3;
    c.link_request_timeout = engine::Seconds{10};
    c.link_initial_backoff = engine::Seconds{1};
    c.link_max_backoff = engine::Seconds{60};
    c.timeout_check_interval = engine::Seconds{30};
    c.busy_retry_default = engine::Seconds{30};
    c.retention_interval = engine::Seconds{3600};
    c.upload_sweep_interval = engine::Seconds{60};
    c.token_store = state.token_store;
    c.settings_store = state.settings_store;
    c.events = state.events;
    c.binding_status = state.binding_status;
    return c;
}

std::expected<void, std::string> create_dir(const std::filesystem::path& dir, std::string_view log_text,
                                            std::string_view field, std::string_view user_text) {
    // Results and lab requests lie in these: private whatever the umask, an older wider folder narrowed.
    const std::error_code ec = proxy_core::ensure_private_dir(dir);
    if (!ec) return {};
    spdlog::error("{}: {} ({}={})", log_text, ec.message(), field, dir.string());
    return std::unexpected(fmt::format("{}: {}", user_text, platform::german_error_text(ec)));
}

// Accounts whose tokens are gone but whose record knows the company: the engine runs for them too, so that
// their devices' results are stored for them until a re-pairing or the user's removal.
bool has_paused_accounts(const AppState& state, const std::vector<proxy_core::StoredBinding>& bindings) {
    auto records = state.settings_store->tenant_records();
    if (!records) return false;
    for (const auto& r : *records) {
        if (!r.company_uuid) continue;
        const bool bound = std::any_of(bindings.begin(), bindings.end(),
                                       [&](const proxy_core::StoredBinding& b) { return b.tenant_id == r.tenant_id; });
        if (!bound) return true;
    }
    return false;
}

// The keyring's bindings, and whether paused accounts let the engine run without any: read on the blocking pool,
// since the keyring may prompt or hang and the settings file's key may come from it too.
struct StartBindings {
    std::expected<std::vector<proxy_core::StoredBinding>, proxy_core::TokenStoreError> bindings;
    bool paused = false;
};

StartBindings read_start_bindings(const AppState& state) {
    StartBindings r{state.token_store->load_all(), false};
    if (r.bindings && r.bindings->empty()) r.paused = has_paused_accounts(state, *r.bindings);
    return r;
}

// Nothing to start with: the keyring cannot be read, or holds no binding and no account waits.
std::optional<std::string> start_refused(const StartBindings& read) {
    if (!read.bindings) {
        spdlog::error("Engine-Start: Tokens konnten nicht gelesen werden: {}", read.bindings.error().message);
        return read.bindings.error().message;
    }
    if (read.bindings->empty() && !read.paused) {
        spdlog::error("Engine-Start ohne Token — Aktivierung fehlt");
        return std::string("Kein Token vorhanden — bitte erst aktivieren");
    }
    return std::nullopt;
}

// The devices and settings; a damaged settings file is kept aside first and the start goes on with what the
// keyring and the queue hold.
std::expected<std::pair<std::vector<proxy_core::DeviceConfig>, proxy_core::AppSettings>, proxy_core::ConfigError>
read_start_settings(const AppState& state) {
    if (auto aside = state.settings_store->set_aside_if_damaged(); aside && *aside) {
        spdlog::warn("Engine-Start: Einstellungsdatei beschädigt, aufbewahrt als {}", (*aside)->kept.string());
        state.events->push_entry(std::nullopt, EventLevel::warn, "settings_recovered", (*aside)->message());
    }
    return state.settings_store->load();
}

}  // namespace

std::shared_ptr<proxy_core::ConnectorRegistry> build_registry_with_spool(
    const std::filesystem::path& spool_dir, std::shared_ptr<proxy_core::EventBuffer> events) {
    auto registry = std::make_shared<proxy_core::ConnectorRegistry>();
    registry->register_connector(std::make_shared<proxy_core::GdtConnector>(spool_dir, std::move(events)));
    return registry;
}

std::optional<engine::DeviceConfigEntry> device_config_entry(const proxy_core::ConnectorRegistry& registry,
                                                             proxy_core::EventBuffer& events,
                                                             const proxy_core::DeviceConfig& device) {
    auto connector = registry.get(device.connector);
    if (!connector) {
        spdlog::warn("Gerät wird übersprungen — Rorizaror unbekannt (device_id={}, connector={})", device.id,
                     device.connector);
        events.push_entry(
            std::nullopt, EventLevel::warn, "device_connector_unknown",
            fmt::format("Gerät {} übersprungen — Rorizaror \"{}\" ist nicht verfügbar", device.id, device.connector));
        return std::nullopt;
    }
    return engine::DeviceConfigEntry{device, device.connector, connector->capabilities()};
}

std::expected<engine::BindingConfig, std::string> binding_config_for(AppState& state,
                                                                     const proxy_core::StoredBinding& binding) {
    auto client = state.http_client->get();
    if (!client) return std::unexpected(std::move(client.error()));
    return engine::BindingConfig{
        binding.tenant_id, proxy_core::TokenManager::create(state.base_url, *client, state.token_store,
                                                            binding.tenant_id, binding.tokens, kTokenRefreshSkew)};
}

runtime::Task<void> stop_engine_locked(AppState& state) {
    std::optional<engine::EngineHandle> old;
    {
        auto slot = co_await state.engine.lock();
        old.swap(*slot);
    }
    if (old) co_await std::move(*old).stop();
}

runtime::Task<std::expected<void, std::string>> start_engine_internal(std::shared_ptr<AppState> state) {
    auto read_bindings = [state] { return read_start_bindings(*state); };
    StartBindings first = co_await runtime::spawn_blocking(read_bindings);
    if (auto refused = start_refused(first)) co_return std::unexpected(std::move(*refused));
    auto read_settings = [state] { return read_start_settings(*state); };
    auto stored = co_await runtime::spawn_blocking(read_settings);
    if (!stored) {
        spdlog::error("Engine-Start: Geräte-Store konnte nicht gelesen werden: {}", stored.error().message());
        co_return std::unexpected(stored.error().message());
    }
    const std::vector<proxy_core::DeviceConfig>& devices = stored->first;  // no structured binding across co_await
    proxy_core::AppSettings& settings = stored->second;
    if (auto made = create_dir(state->spool_dir, "Engine-Start: Spool-Verzeichnis konnte nicht angelegt werden",
                               "spool_root", "Spool-Verzeichnis konnte nicht angelegt werden");
        !made)
        co_return std::unexpected(std::move(made.error()));
    if (auto made = create_dir(state->archive_dir, "Engine-Start: Archiv-Verzeichnis konnte nicht angelegt werden",
                               "archive_root", "Archiv-Verzeichnis konnte nicht angelegt werden");
        !made)
        co_return std::unexpected(std::move(made.error()));
    spdlog::info("Engine wird gestartet (devices={}, spool_root={})", devices.size(), state->spool_dir.string());

    auto config = base_config(*state);
    auto registry = build_registry_with_spool(state->spool_dir, state->events);
    for (const auto& device : devices)
        if (auto entry = device_config_entry(*registry, *state->events, device)) config.devices.push_back(*entry);
    config.registry = registry;
    config.settings = std::move(settings);
    auto client = state->http_client->get();
    if (!client) co_return std::unexpected(std::move(client.error()));
    config.http_client = *client;

    co_await state->lifecycle->lock();
    runtime::AsyncMutex::Guard lifecycle(state->lifecycle);
    // Read again under the lock: a logout or reset that held it meanwhile has removed bindings, and an engine
    // for them must not come back.
    StartBindings again = co_await runtime::spawn_blocking(read_bindings);
    if (auto refused = start_refused(again)) co_return std::unexpected(std::move(*refused));
    co_await stop_engine_locked(*state);
    // The token managers are made only now: a manager of the stopped run could otherwise hand its token set,
    // which a new pairing may have replaced in the store, to the new run.
    for (const auto& binding : *again.bindings) {
        auto entry = binding_config_for(*state, binding);
        if (!entry) co_return std::unexpected(std::move(entry.error()));
        config.bindings.push_back(std::move(*entry));
    }
    auto started = co_await engine::Engine::start(std::move(config));
    if (!started) {
        auto text = started.error().message();
        spdlog::error("Engine-Start fehlgeschlagen: {}", text);
        co_return std::unexpected("Engine-Start fehlgeschlagen: " + text);
    }
    {
        auto slot = co_await state->engine.lock();
        slot->emplace(std::move(*started));
    }
    state->events->push_entry(std::nullopt, EventLevel::info, "engine_started", "Engine gestartet");
    co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<void, std::string>> start_engine_tracked(std::shared_ptr<AppState> state) {
    EngineStartingFlag starting(state->engine_starting);
    co_return co_await start_engine_internal(std::move(state));
}

namespace {

// The count of changes the secret store behind the token store has seen, where it can see them.
std::optional<std::uint64_t> keyring_generation(AppState& state) {
    platform::SecretStore* secrets = proxy_core::secret_store_of(*state.token_store);
    return secrets ? secrets->generation() : std::nullopt;
}

// The states whose start waits for the keyring: one waiter each, however many commands ask for a start meanwhile.
std::mutex keyring_waiters_mutex;
std::set<const AppState*> keyring_waiters;

// A state's place in keyring_waiters, given back with the waiter's frame however it ends.
class KeyringWaiter {
public:
    explicit KeyringWaiter(const AppState* state) : state_(state) {}
    KeyringWaiter(KeyringWaiter&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    KeyringWaiter& operator=(KeyringWaiter&&) = delete;
    ~KeyringWaiter() { release(); }
    void release() {
        if (!state_) return;
        std::lock_guard lock(keyring_waiters_mutex);
        keyring_waiters.erase(std::exchange(state_, nullptr));
    }

private:
    const AppState* state_;
};

// Asks the keyring again as soon as the secret store sees a change (unlocked, its service back), else after a
// pause that grows to 30 s, and starts the engine once it answers.
runtime::Task<void> start_when_keyring_answers(std::shared_ptr<AppState> state, KeyringWaiter waiter) {
    auto read = [state] { return state->token_store->load_all(); };
    auto pause = std::chrono::seconds(1);
    for (;;) {
        const auto seen = keyring_generation(*state);
        const auto until = std::chrono::steady_clock::now() + pause;
        while (std::chrono::steady_clock::now() < until && (!seen || keyring_generation(*state) == seen))
            co_await runtime::sleep_for(std::chrono::milliseconds(200));
        pause = std::min<std::chrono::seconds>(pause * 2, std::chrono::seconds(30));
        auto bindings = co_await runtime::spawn_blocking(read);
        if (!bindings) continue;
        spdlog::info("Schlüsselbund antwortet wieder, Engine-Start wird fortgesetzt");
        waiter.release();
        co_await restart_engine_if_paired(std::move(state));
        co_return;
    }
}

}  // namespace

runtime::Task<void> restart_engine_if_paired(std::shared_ptr<AppState> state) {
    auto read = [state] { return read_start_bindings(*state); };
    StartBindings found = co_await runtime::spawn_blocking(read);
    if (!found.bindings) {
        // A keyring that does not answer (locked, its service gone or restarting) is a fault of the surroundings,
        // never "not paired": the start waits for it, shown as a start under way, and is told once. The caller
        // goes on meanwhile.
        {
            std::lock_guard lock(keyring_waiters_mutex);
            if (!keyring_waiters.insert(state.get()).second) co_return;
        }
        spdlog::warn("Engine-Start wartet auf den Schlüsselbund: {}", found.bindings.error().message);
        state->events->push_entry(std::nullopt, EventLevel::warn, "keyring_unavailable",
                                  fmt::format("Der Schlüsselbund ist nicht lesbar ({}). Die Kopplungen bleiben "
                                              "erhalten; die Übertragung startet, sobald er wieder antwortet (etwa "
                                              "nach dem Entsperren der Sitzung).",
                                              found.bindings.error().message));
        KeyringWaiter waiter(state.get());
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              start_when_keyring_answers(std::move(state), std::move(waiter)), boost::asio::detached);
        co_return;
    }
    if (found.bindings->empty() && !found.paused) {
        state->engine_starting->store(false);
        co_return;
    }
    auto events = state->events;
    auto started = co_await start_engine_tracked(std::move(state));
    if (!started)
        events->push_entry(std::nullopt, EventLevel::error, event_code::engine_restart_failed, started.error());
}

runtime::Task<Reply> poll_jobs_now(Ctx ctx) {
    auto slot = co_await ctx.state->engine.lock();
    if (!*slot) co_return std::unexpected(std::string("Die Engine läuft nicht — es kann nichts abgerufen werden"));
    const std::size_t n = (*slot)->poll_now();
    ctx.state->events->push_entry(std::nullopt, EventLevel::info, "jobs_poll_requested",
                                  fmt::format("Abruf angestoßen ({} Accounts)", n));
    co_return proxy_core::json::OJson(nullptr);
}

}  // namespace desktop
