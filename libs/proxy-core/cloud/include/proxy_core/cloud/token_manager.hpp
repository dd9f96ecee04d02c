// The per-binding token manager: hands out an access token fit for use, refreshing before expiry and after a
// 401, and saves every new set.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxy_core/cloud/device_auth.hpp"
#include "proxy_core/cloud/http.hpp"
#include "proxy_core/store/token_store.hpp"

namespace proxy_core {

// Hands out an access token fit for use, refreshing before expiry and after a 401, and saves every new set.
// All managers of one binding in a process share one token set and one mutex, so that no holder spends a
// refresh token that another has already rotated.
class TokenManager {
public:
    using Clock = std::function<std::int64_t()>;  // Unix seconds

    struct Options {
        // Bounds each refresh request, which runs under the manager's lock.
        std::chrono::milliseconds refresh_timeout{std::chrono::seconds(30)};
        Clock clock;  // default: now_secs
    };

    static std::shared_ptr<TokenManager> create(std::string base_url, http::Client client,
                                                std::shared_ptr<TokenStore> store, std::string tenant_id,
                                                TokenSet tokens, std::chrono::duration<double> refresh_skew);
    static std::shared_ptr<TokenManager> create(std::string base_url, http::Client client,
                                                std::shared_ptr<TokenStore> store, std::string tenant_id,
                                                TokenSet tokens, std::chrono::duration<double> refresh_skew,
                                                Options options);

    // An access token with more than the skew left, refreshing first when needed.
    boost::asio::awaitable<std::expected<std::string, RefreshError>> valid_access_token();
    // Always one refresh (after the cloud rejected the token); the new access token.
    boost::asio::awaitable<std::expected<std::string, RefreshError>> force_refresh();

    const std::string& tenant_id() const { return tenant_id_; }
    const std::string& base_url() const { return base_url_; }
    // A copy of the held set (waits for a refresh under way).
    boost::asio::awaitable<TokenSet> current();

    // The held set is newer than the stored one: the store refused its save. Until a save succeeds, the next
    // start of the agent would read a refresh token the cloud has retired.
    bool has_unsaved() const;
    // Saves the held set when the store refused it before; nothing when it is stored already.
    boost::asio::awaitable<std::expected<void, TokenStoreError>> save_unsaved();

    struct Shared;

    TokenManager(std::string base_url, http::Client client, std::shared_ptr<TokenStore> store, std::string tenant_id,
                 std::shared_ptr<Shared> shared, std::int64_t skew_secs, Options options);

private:
    enum class Mode { Proactive, Reactive };
    boost::asio::awaitable<std::expected<std::string, RefreshError>> run(Mode mode);
    std::int64_t now() const;
    std::expected<void, TokenStoreError> save_held();  // under the mutex

    std::string base_url_;
    std::string tenant_id_;
    std::int64_t skew_secs_;
    http::Client client_;
    std::shared_ptr<TokenStore> store_;
    std::shared_ptr<Shared> shared_;
    Options options_;
};

}  // namespace proxy_core
