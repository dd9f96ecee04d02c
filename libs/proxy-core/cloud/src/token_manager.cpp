#include "proxy_core/cloud/token_manager.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "proxy_core/records/saturating.hpp"
#include "runtime/blocking.hpp"
#include "runtime/mutex.hpp"

namespace proxy_core {

namespace asio = boost::asio;

struct TokenManager::Shared {
    std::shared_ptr<runtime::AsyncMutex> mutex = std::make_shared<runtime::AsyncMutex>();
    TokenSet tokens;  // only under `mutex`
    // The store refused `tokens`: it still holds an older set, which must never replace the held one.
    std::atomic<bool> unsaved{false};
};

namespace {

// One shared token set per binding and store, alive while any manager of it is.
std::shared_ptr<TokenManager::Shared> shared_for(const TokenStore* store, const std::string& tenant_id,
                                                 TokenSet tokens) {
    static std::mutex registry_mutex;
    static std::map<std::pair<const TokenStore*, std::string>, std::weak_ptr<TokenManager::Shared>> registry;
    std::lock_guard lock(registry_mutex);
    std::erase_if(registry, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = registry[{store, tenant_id}];
    if (auto live = slot.lock()) return live;
    auto fresh = std::make_shared<TokenManager::Shared>();
    fresh->tokens = std::move(tokens);
    slot = fresh;
    return fresh;
}

}  // namespace

TokenManager::TokenManager(std::string base_url, http::Client client, std::shared_ptr<TokenStore> store,
                           std::string tenant_id, std::shared_ptr<Shared> shared, std::int64_t skew_secs,
                           Options options)
    : base_url_(std::move(base_url)),
      tenant_id_(std::move(tenant_id)),
      skew_secs_(skew_secs),
      client_(std::move(client)),
      store_(std::move(store)),
      shared_(std::move(shared)),
      options_(std::move(options)) {}

std::shared_ptr<TokenManager> TokenManager::create(std::string base_url, http::Client client,
                                                   std::shared_ptr<TokenStore> store, std::string tenant_id,
                                                   TokenSet tokens, std::chrono::duration<double> refresh_skew) {
    return create(std::move(base_url), std::move(client), std::move(store), std::move(tenant_id), std::move(tokens),
                  refresh_skew, Options{});
}

std::shared_ptr<TokenManager> TokenManager::create(std::string base_url, http::Client client,
                                                   std::shared_ptr<TokenStore> store, std::string tenant_id,
                                                   TokenSet tokens, std::chrono::duration<double> refresh_skew,
                                                   Options options) {
    auto shared = shared_for(store.get(), tenant_id, std::move(tokens));
    auto skew = std::chrono::duration_cast<std::chrono::seconds>(refresh_skew).count();
    return std::make_shared<TokenManager>(std::move(base_url), std::move(client), std::move(store),
                                          std::move(tenant_id), std::move(shared), skew, std::move(options));
}

std::int64_t TokenManager::now() const { return options_.clock ? options_.clock() : clamp_to_i64(now_secs()); }

asio::awaitable<TokenSet> TokenManager::current() {
    co_await shared_->mutex->lock();
    runtime::AsyncMutex::Guard guard(shared_->mutex);
    co_return shared_->tokens;
}

bool TokenManager::has_unsaved() const { return shared_->unsaved.load(); }

std::expected<void, TokenStoreError> TokenManager::save_held() {
    if (!shared_->unsaved.load()) return {};
    auto saved = store_->save_tokens(tenant_id_, shared_->tokens);
    if (!saved) return std::unexpected(saved.error());
    shared_->unsaved = false;
    spdlog::info("Erneuertes Token nachträglich im Schlüsselbund gespeichert");
    return {};
}

asio::awaitable<std::expected<void, TokenStoreError>> TokenManager::save_unsaved() {
    co_await shared_->mutex->lock();
    runtime::AsyncMutex::Guard guard(shared_->mutex);
    co_return co_await runtime::spawn_blocking([this] { return save_held(); });
}

asio::awaitable<std::expected<std::string, RefreshError>> TokenManager::valid_access_token() {
    return run(Mode::Proactive);
}

asio::awaitable<std::expected<std::string, RefreshError>> TokenManager::force_refresh() { return run(Mode::Reactive); }

asio::awaitable<std::expected<std::string, RefreshError>> TokenManager::run(Mode mode) {
    co_await shared_->mutex->lock();
    runtime::AsyncMutex::Guard guard(shared_->mutex);
    TokenSet& held = shared_->tokens;
    const bool proactive = mode == Mode::Proactive;

    // A set in the store that differs from the held one was saved by another holder of this binding (another
    // process); `newer_only` keeps an older stored set (after a failed save) from replacing a newer held one.
    // The store is a keyring behind a bus that may take its time (a prompt, a service starting): asked from the
    // blocking pool, never from the threads that run the cloud's requests.
    auto adopt_stored = [&](std::string unlike_refresh_token, bool newer_only) -> asio::awaitable<bool> {
        if (shared_->unsaved.load()) co_return false;  // the stored set is the one ours replaced
        auto stored = co_await runtime::spawn_blocking([this] { return store_->load_tokens(tenant_id_); });
        if (!stored || !*stored) co_return false;
        if ((*stored)->refresh_token == unlike_refresh_token) co_return false;
        if (newer_only && (*stored)->expires_at < held.expires_at) co_return false;
        held = std::move(**stored);
        co_return true;
    };

    std::int64_t remaining = saturating_sub<std::int64_t>(held.expires_at, now());
    if (proactive) {
        if (remaining > skew_secs_) co_return held.access_token;
        const bool adopted = co_await adopt_stored(held.refresh_token, true);
        if (adopted) {
            remaining = saturating_sub<std::int64_t>(held.expires_at, now());
            if (remaining > skew_secs_) co_return held.access_token;
        }
        spdlog::debug("Proaktiver Token-Refresh (Skew erreicht) (remaining_secs={})", remaining);
    } else {
        co_await adopt_stored(held.refresh_token, true);
        spdlog::debug("Reaktiver Token-Refresh nach 401");
    }

    const TokenSet sent = held;
    auto result = co_await refresh(base_url_, client_, sent, options_.refresh_timeout);
    bool retry_with_stored = false;
    if (!result && result.error().is_terminal() && sent.device_client_id)
        retry_with_stored = co_await adopt_stored(sent.refresh_token, false);
    if (retry_with_stored) {
        // Refused for good, but the store holds a different set: its refresh token is the live one.
        remaining = saturating_sub<std::int64_t>(held.expires_at, now());
        if (proactive && remaining > skew_secs_) co_return held.access_token;
        result = co_await refresh(base_url_, client_, held, options_.refresh_timeout);
    }

    if (result) {
        // The new set is held even when the store refuses it: the cloud has retired the old refresh token.
        const auto saved =
            co_await runtime::spawn_blocking([this, &result] { return store_->save_tokens(tenant_id_, *result); });
        if (!saved)
            spdlog::warn("Erneuertes Token konnte nicht im Schlüsselbund gespeichert werden: {}",
                         saved.error().message);
        shared_->unsaved = !saved;
        held = std::move(*result);
        spdlog::info(proactive ? "Proaktiver Token-Refresh erfolgreich" : "Reaktiver Token-Refresh erfolgreich");
        co_return held.access_token;
    }
    if (result.error().is_terminal()) {
        spdlog::warn(proactive ? "Proaktiver Token-Refresh terminal abgelehnt → Re-Onboarding"
                               : "Reaktiver Token-Refresh terminal abgelehnt → Re-Onboarding");
        co_return std::unexpected(RefreshError::terminal());
    }
    const auto& text = result.error().text;
    if (!proactive) {
        spdlog::warn("Reaktiver Token-Refresh transient fehlgeschlagen: {}", text);
        co_return std::unexpected(result.error());
    }
    spdlog::warn("Proaktiver Token-Refresh transient fehlgeschlagen: {} (access_token_expired={})", text,
                 remaining < 1 ? "yes" : "no");
    if (remaining >= 1) co_return held.access_token;
    co_return std::unexpected(result.error());
}

}  // namespace proxy_core
