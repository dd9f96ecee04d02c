/*
 * Builds the application's shared state and the small conversions around it. AppState derives its
 * stores and paths from one data directory and hands the same secret store to the token and
 * settings stores. SharedHttpClient makes its client on first use, so configure() has to run
 * before the first get(), and its mutex guards options, client and closed flag together.
 */
#include "desktop/core/state.hpp"

#include <spdlog/spdlog.h>

#include "proxy_core/cloud/variant.hpp"

namespace desktop {

using proxy_core::json::OJson;

std::string_view update_state_text(UpdateState state) {
    switch (state) {
        case UpdateState::idle:
            return "idle";
        case UpdateState::available:
            return "available";
        case UpdateState::ready:
            return "ready";
        case UpdateState::failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators, which then reads as idle.
    return "idle";
}

OJson UpdateStatus::to_json() const {
    OJson out = OJson::object();
    out["state"] = update_state_text(state);
    // An absent version or message is written as null, so the keys are there in every state.
    out["version"] = version ? OJson(*version) : OJson(nullptr);
    out["message"] = message ? OJson(*message) : OJson(nullptr);
    return out;
}

std::expected<std::uint64_t, std::string> unix_seconds(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    // Compared in the clock's own unit before the cast: -0.5 s would otherwise truncate to 0, and
    // -1 s would wrap to 2^64 - 1. Valid times round down, 1.9 s to 1.
    if (since < std::chrono::system_clock::duration::zero())
        return std::unexpected(std::string("Startzeit liegt vor der Unix-Epoche"));
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void SharedHttpClient::configure(proxy_core::http::ClientOptions options) {
    std::lock_guard lock(mutex_);
    // Once a client exists, new options are dropped without notice.
    if (!client_) options_ = std::move(options);
}

std::expected<proxy_core::http::Client, std::string> SharedHttpClient::get() {
    std::lock_guard lock(mutex_);
    if (!client_) {
        auto made = proxy_core::http::Client::create(options_);
        // A failure leaves client_ empty, so the next call tries again.
        if (!made) return std::unexpected("HTTP-Client konnte nicht erstellt werden: " + made.error().message);
        client_ = std::move(*made);
        // close() may have run before any client existed; one made afterwards is closed before it
        // is handed out.
        if (closed_) client_->close();
    }
    return *client_;
}

void SharedHttpClient::close() {
    std::optional<proxy_core::http::Client> client;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // client_ stays set, so a later get() returns this client instead of making a new one.
        client = client_;
    }
    // Outside the lock: code on the runtime may ask for the client meanwhile, and must not wait for the join.
    if (client) client->close();
}

std::shared_ptr<AppState> AppState::new_production(std::filesystem::path data_dir, std::filesystem::path log_dir,
                                                   std::string version) {
    return std::make_shared<AppState>(std::move(data_dir), std::move(log_dir), std::move(version),
                                      platform::system_secret_store());
}

// Members initialise in declaration order, so data_dir must be declared before the stores and
// paths built from it; data_dir_in is moved from by then.
AppState::AppState(std::filesystem::path data_dir_in, std::filesystem::path log_dir_in, std::string version,
                   std::shared_ptr<platform::SecretStore> secrets)
    : base_url(proxy_core::base_url()),
      data_dir(std::move(data_dir_in)),
      app_version(std::move(version)),
      // New token sets go to a journal beside the settings first: a refused or interrupted keyring write loses
      // no pairing.
      token_store(std::make_shared<proxy_core::JournaledTokenStore>(
          std::make_shared<proxy_core::KeyringTokenStore>(secrets), data_dir / "tokens.journal",
          std::make_shared<proxy_core::KeyringKeyProvider>(secrets))),
      settings_store(std::make_shared<proxy_core::SettingsStore>(
          data_dir / "config.bin", std::make_shared<proxy_core::KeyringKeyProvider>(secrets))),
      engine_starting(std::make_shared<std::atomic<bool>>(false)),
      binding_status(std::make_shared<proxy_core::engine::BindingStatusMap>()),
      events(proxy_core::EventBuffer::default_capacity()),
      queue_path(data_dir / "queue.sqlite"),
      spool_dir(data_dir / "spool"),
      archive_dir(data_dir / "archiv"),
      log_dir(std::move(log_dir_in)),
      config_path(data_dir / "config.bin"),
      started_at(std::chrono::system_clock::now()) {}

// Callers get the error text alone; the operation's name goes only to the log.
std::string store_failure(std::string_view operation, const proxy_core::ConfigError& error) {
    auto text = error.message();
    spdlog::error("{}: {}", operation, text);
    return text;
}

}  // namespace desktop
