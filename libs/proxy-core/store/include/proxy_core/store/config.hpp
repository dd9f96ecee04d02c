// The encrypted settings file `config.bin`: devices, user settings and bindings, sealed with ChaCha20-Poly1305
// under a 256-bit key from the secret store. Every read decrypts the file again (only the pollers' view of the
// bindings may answer from the document last read while the file is unchanged), and every read-modify-write of
// the file runs under the store's one lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/secret_store.hpp"
#include "proxy_core/records/device.hpp"
#include "proxy_core/records/json.hpp"

namespace proxy_core {

class Queue;       // proxy_core/store/queue.hpp
class TokenStore;  // proxy_core/store/token_store.hpp

// The update channel of a fresh installation.
std::string default_update_channel();

struct AppSettings {
    std::uint64_t karenz_stunden = 24;  // hours finished jobs stay before retention archives and deletes them
    std::uint64_t ergebnis_tage = 30;   // days uploaded results stay
    std::uint64_t abruf_sekunden = 30;  // poll interval of the cloud link
    bool auto_update = true;
    std::string update_channel = default_update_channel();
    bool error_reporting = false;  // opt-in: no report leaves before the user agreed

    bool operator==(const AppSettings&) const = default;
};

// One binding (paired cloud account).
struct TenantRecord {
    std::string tenant_id;
    std::optional<std::string> device_client_id;
    std::optional<std::string> company_uuid;
    std::optional<std::string> company_name;
    std::optional<std::int64_t> device_id;
    std::optional<std::string> device_name;
    std::optional<std::int64_t> connected_since;
    std::optional<std::int64_t> last_seen_at;
    std::optional<std::int64_t> info_fetched_at;
    std::optional<std::string> lab_request_device_id;

    bool operator==(const TenantRecord&) const = default;
};

// The settings document.
struct ConfigFile {
    std::vector<DeviceConfig> devices;
    AppSettings settings;
    std::vector<TenantRecord> tenants;
};

struct ConfigError {
    enum Kind : std::uint8_t { Io, Json, Crypto, Format, Key };

    Kind kind;
    // The JSON reader's, cipher's or key provider's text; Io with a code: the system's English, for the log;
    // Io without one: our own German text.
    std::string detail;
    std::error_code code = {};                 // Io: the system's kind, which `message` puts into German
    std::optional<json::JsonError> json = {};  // Json: the reader's error, which `message` puts into German

    // "I/O-Fehler: …", "JSON-Fehler: …", "Kryptografie-Fehler: …", "Ungültiges Dateiformat: …", "Schlüsselfehler: …"
    std::string message() const;
};

// JSON forms of the records, keys in declared order; readers are strict (see proxy_core/records/json.hpp).
json::OJson to_json(const AppSettings& settings);
json::OJson to_json(const TenantRecord& tenant);
json::OJson to_json(const ConfigFile& document);
json::Result<AppSettings> app_settings_from_json(const json::Json& value);
json::Result<TenantRecord> tenant_record_from_json(const json::Json& value);
json::Result<ConfigFile> config_file_from_json(const json::Json& value);

using ConfigKey = std::array<unsigned char, 32>;

// The source of the settings key.
class KeyProvider {
public:
    virtual ~KeyProvider() = default;
    // The 32-byte key, or a German error text.
    virtual std::expected<ConfigKey, std::string> key_bytes() const = 0;
};

// The key as 64 hex characters in the secret store item "vartel-connect" / "config-key", created on first use.
class KeyringKeyProvider final : public KeyProvider {
public:
    static constexpr std::string_view kService = "vartel-connect";
    static constexpr std::string_view kAccount = "config-key";

    explicit KeyringKeyProvider(std::shared_ptr<platform::SecretStore> secrets = platform::system_secret_store());
    std::expected<ConfigKey, std::string> key_bytes() const override;

private:
    std::shared_ptr<platform::SecretStore> secrets_;
};

// The text a settings file that the key does not open gives (cut, changed, or sealed under another key).
inline constexpr std::string_view kNotOpenedWithKey =
    "Die Datei lässt sich mit dem Schlüssel aus dem Schlüsselbund nicht öffnen (beschädigt oder mit einem anderen "
    "Schlüssel versiegelt)";

// A settings file that could not be opened, set aside: where it is kept.
struct DamagedSettings {
    std::filesystem::path kept;
    // German: which file, that it is kept, what stays and what must be set up again.
    std::string message() const;
};

// The settings file as a whole (ConfigFile: devices, settings, the bindings' records), sealed with the key.
class SettingsStore {
public:
    SettingsStore(std::filesystem::path path, std::shared_ptr<const KeyProvider> keys);

    const std::filesystem::path& path() const { return path_; }

    // The document; the defaults when there is no file (the key is then not asked for). Takes no lock.
    std::expected<ConfigFile, ConfigError> read() const;
    // Seals the document under a fresh nonce and replaces the file atomically and durably. Takes no lock.
    std::expected<void, ConfigError> write(const ConfigFile& document) const;

    std::expected<std::pair<std::vector<DeviceConfig>, AppSettings>, ConfigError> load() const;
    // The bindings' records for frequent polls: from the document this store last read while the file is the
    // same one (device, inode, size, change and modification times) and the store has not written since; else
    // read afresh. A missing file gives none.
    std::expected<std::vector<TenantRecord>, ConfigError> tenant_records() const;

    // Under the lock: read, apply `change` to the document, write it back; the change's value.
    // When the read fails the change is not applied and nothing is written.
    template <typename Change>
    auto update(Change&& change) const -> std::expected<std::invoke_result_t<Change&, ConfigFile&>, ConfigError> {
        using R = std::invoke_result_t<Change&, ConfigFile&>;
        std::lock_guard guard(*lock_);
        auto document = read();
        if (!document) return std::unexpected(std::move(document.error()));
        if constexpr (std::is_void_v<R>) {
            change(*document);
            return write(*document);
        } else {
            R value = change(*document);
            if (auto written = write(*document); !written) return std::unexpected(std::move(written.error()));
            return value;
        }
    }

    // Under the lock: a file that is there but cannot be opened (cut, empty, changed, sealed under another key, or
    // under a key the secret store no longer holds) is moved aside under a free name beside it, kept, and the
    // store reads as new from then on. A key the secret store does not give (locked, unreachable) or a file that
    // cannot be read is an error and nothing moves. The kept file when one was moved.
    std::expected<std::optional<DamagedSettings>, ConfigError> set_aside_if_damaged() const;

    // For callers that run their own read-modify-write with `read` and `write`.
    std::mutex& lock() const { return *lock_; }

private:
    std::filesystem::path path_;
    std::shared_ptr<const KeyProvider> keys_;
    std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
    struct RecordCache;
    std::shared_ptr<RecordCache> cache_;
};

// Removing local data when a binding ends or the user resets the agent.

struct PurgeError {
    enum Kind : std::uint8_t { Config, Io, Token, Queue };

    Kind kind;
    std::string detail;          // the inner error's display text, or the system's reason for Io, in German
    std::filesystem::path path;  // Io: the path that could not be removed

    // "Konfigurationsfehler: …", "I/O-Fehler bei {path}: …", "Token-Fehler: …", "Warteschlangen-Fehler: …"
    std::string message() const;
};

// Everything of one binding: its queue rows, their spooled attachments, its record in the settings file (under
// the store's lock) and its tokens, in this order; the first failure ends it, the steps before stay done.
// `remove_files`, when given, removes what the devices kept of the binding's results once their rows are gone.
std::expected<void, PurgeError> purge_binding(
    proxy_core::Queue& queue, const SettingsStore& store, TokenStore& tokens, const std::filesystem::path& spool_dir,
    std::string_view tenant_id,
    const std::function<void(std::span<const std::pair<std::string, std::string>>)>& remove_files = {});
// Only the binding's tokens; it must be paired again.
std::expected<void, PurgeError> purge_tokens_only(TokenStore& tokens, std::string_view tenant_id);
// The queue database with its -wal and -shm files, the settings file, all tokens, the spool (left empty) and the
// archive. Missing files are skipped. Takes no lock: the engine must be stopped. The settings key stays.
// `remove_files`, when given, first gets every result of the queue, to remove what the devices kept of them; a
// queue that cannot be read for it is removed all the same (logged).
std::expected<void, PurgeError> purge_all(
    const std::filesystem::path& queue_db, const SettingsStore& store, TokenStore& tokens,
    const std::filesystem::path& spool_dir, const std::filesystem::path& archive_dir,
    const std::function<void(std::span<const std::pair<std::string, std::string>>)>& remove_files = {});
// Deletes a spooled attachment: its whole result folder when the file lies directly in spool/<uuid>, else the
// file alone. Stored paths come from the queue, so nothing outside `spool_dir` is ever touched.
// Never fails; what cannot be removed stays.
void remove_attachment(const std::filesystem::path& spool_dir, const std::filesystem::path& file) noexcept;

}  // namespace proxy_core
