// The secret-store item that holds every binding's token set: its format, reading it without ever taking a
// failed read for "no bindings", and writes serialised across the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_store.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/records/json.hpp"

namespace proxy_core {

namespace detail {
class JournalFile;
}

struct TokenSet {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at = 0;  // Unix seconds
    std::optional<std::string> device_client_id;
    bool operator==(const TokenSet&) const = default;
};

json::Result<TokenSet> read_token_set(const json::Json& value);
json::OJson to_json(const TokenSet& tokens);

// ---- token store --------------------------------------------------------------------------------------------

inline constexpr std::string_view kKeyringService = "vartel-connect";
inline constexpr std::string_view kTokenSetAccount = "token-set";
inline constexpr std::string_view kLegacyInstallationAccount = "installation-token";

struct StoredBinding {
    std::string tenant_id;
    TokenSet tokens;
    bool operator==(const StoredBinding&) const = default;
};

struct TokenStoreError {
    std::string message;  // German display text
};

// The payload of the "token-set" item: {"version":2,"bindings":[{"tenant_id":…,"tokens":{…}}, …]}.
std::string bindings_to_keyring_json(const std::vector<StoredBinding>& bindings);
json::Result<std::vector<StoredBinding>> bindings_from_keyring_json(std::string_view text);

// Every binding's tokens. A store whose item cannot be read or parsed reports an error rather than "no
// bindings", so that nobody prunes bindings or tokens on the strength of a failed read.
class TokenStore {
public:
    virtual ~TokenStore() = default;

    // Replaces the binding's tokens in place or appends the binding. Fails, changing nothing, when the stored
    // item cannot be read or parsed.
    virtual std::expected<void, TokenStoreError> save_tokens(std::string_view tenant_id, const TokenSet& tokens) = 0;
    // As save_tokens, for the user's own new pairing: content that does not parse is overwritten by a payload
    // holding only this binding (an item that cannot be read at all still fails).
    virtual std::expected<void, TokenStoreError> save_pairing(std::string_view tenant_id, const TokenSet& tokens) = 0;
    // None when the binding is not stored; an error when the item cannot be read or parsed.
    std::expected<std::optional<TokenSet>, TokenStoreError> load_tokens(std::string_view tenant_id);
    // All bindings in stored order; empty when there is no item.
    virtual std::expected<std::vector<StoredBinding>, TokenStoreError> load_all() = 0;
    // The ids of all bindings in stored order, as load_all gives them.
    virtual std::expected<std::vector<std::string>, TokenStoreError> tenant_ids();
    // Forgets one binding (an absent id rewrites the payload unchanged). Fails on an unreadable or unparsable item.
    virtual std::expected<void, TokenStoreError> remove(std::string_view tenant_id) = 0;
    // Deletes the item and the obsolete installation item.
    virtual std::expected<void, TokenStoreError> clear_all() = 0;
};

// Serialises every read-modify-write and delete of the token item, across all store handles of the process.
// Lock order: a token manager's own mutex first, then this one.
inline std::mutex KEYRING_WRITE_LOCK;

class KeyringTokenStore final : public TokenStore {
public:
    explicit KeyringTokenStore(std::shared_ptr<platform::SecretStore> secrets);

    std::expected<void, TokenStoreError> save_tokens(std::string_view tenant_id, const TokenSet& tokens) override;
    std::expected<void, TokenStoreError> save_pairing(std::string_view tenant_id, const TokenSet& tokens) override;
    std::expected<std::vector<StoredBinding>, TokenStoreError> load_all() override;
    std::expected<void, TokenStoreError> remove(std::string_view tenant_id) override;
    std::expected<void, TokenStoreError> clear_all() override;
    // For the frequent polls: the ids of the last read while the secret store reports no change since and
    // that read is younger than kIdsMaxAge; else read afresh. A failed read is never kept.
    std::expected<std::vector<std::string>, TokenStoreError> tenant_ids() override;

    // A backstop for a service that does not tell of every change (a lock, say).
    static constexpr std::chrono::seconds kIdsMaxAge{30};

    platform::SecretStore& secrets() const { return *secrets_; }

private:
    std::expected<void, TokenStoreError> save(std::string_view tenant_id, const TokenSet& tokens, bool pairing);

    struct KnownIds {
        std::uint64_t generation;
        std::chrono::steady_clock::time_point read_at;
        std::vector<std::string> ids;
    };

    std::shared_ptr<platform::SecretStore> secrets_;
    std::mutex ids_mutex_;
    std::optional<KnownIds> ids_;
};

// The secret store in front of which every new token set is first written to a small journal in the data folder
// (sealed with the settings key, 0600, synced), so that a set the cloud has issued survives a refused or
// interrupted write to the secret store. The journal file is made ready at full size once (at the first read of
// bindings), so that a new set is on the disk after one write in place and one fdatasync; it stays, zeroed, once
// the secret store holds every set. One store per journal file: it keeps the file open and its entries in memory. Reads
// give, per binding, the newer of the two; the first read writes journal sets the secret store lacks into it again, and
// a journal entry goes once the secret store holds its set. The key is fetched once and then held in memory: a secret
// store that is locked, gone or restarting when a set arrives must not keep that set from the disk, and no set is
// handed out before the key is held. Lock order: a token manager's mutex, then this store's, then KEYRING_WRITE_LOCK.
class JournaledTokenStore final : public TokenStore {
public:
    JournaledTokenStore(std::shared_ptr<TokenStore> keyring, std::filesystem::path journal,
                        std::shared_ptr<const KeyProvider> keys);
    ~JournaledTokenStore() override;
    JournaledTokenStore(const JournaledTokenStore&) = delete;
    JournaledTokenStore& operator=(const JournaledTokenStore&) = delete;

    // The journal first; the secret store's own result, so that callers still see and retry its refusal.
    std::expected<void, TokenStoreError> save_tokens(std::string_view tenant_id, const TokenSet& tokens) override;
    // As save_tokens; a pairing the secret store refused is not kept in the journal (the pairing failed).
    std::expected<void, TokenStoreError> save_pairing(std::string_view tenant_id, const TokenSet& tokens) override;
    // The secret store's bindings, each with the journal's set where that is newer: the secret store still holds
    // the set the entry replaced (by expiry when that is unknown). A journal entry of a binding the secret store
    // does not hold is not a binding. Fails while there are bindings but the journal's key cannot be had, so that
    // every set in use can be followed by a journaled one.
    std::expected<std::vector<StoredBinding>, TokenStoreError> load_all() override;
    std::expected<std::vector<std::string>, TokenStoreError> tenant_ids() override;
    // The journal entry first, so that a removed binding never comes back from it.
    std::expected<void, TokenStoreError> remove(std::string_view tenant_id) override;
    std::expected<void, TokenStoreError> clear_all() override;

    TokenStore& keyring() const { return *keyring_; }
    const std::filesystem::path& journal_path() const { return journal_; }

    // Told of each set handed to save_tokens or save_pairing as it arrives, and once it is durable: in the
    // journal, or in the secret store where the journal could not take it. For the crash test's timing.
    enum class Mark { received, durable };
    using Observer = std::function<void(Mark, std::string_view tenant_id, const TokenSet&)>;
    void observe(Observer observer);

private:
    // One journal entry: the set, and the refresh token of the set the secret store held when it was written
    // (none when unknown), which tells whether the secret store has changed since.
    struct Entry {
        StoredBinding binding;
        std::optional<std::string> replaces;
    };
    std::expected<void, TokenStoreError> save(std::string_view tenant_id, const TokenSet& tokens, bool pairing);
    // Under mutex_: the held key, fetched first when there is none yet (a failed fetch is tried again next time).
    std::expected<const ConfigKey*, std::string> key();
    // Under mutex_: the entries, read from the disk at the first call. An unreadable journal reads as empty (with
    // a warning): it is never a reason to fail.
    std::vector<Entry> read_journal(const ConfigKey& key);
    std::vector<Entry> load_journal(const ConfigKey& key) const;
    // Under mutex_: the file made ready for appends unless it is open already and, with `recheck`, still the
    // file at the path. True when it was written out anew, holding the entries.
    bool open_journal(const ConfigKey& key, bool recheck);
    // Under mutex_. No entries: the file is zeroed. False when the entries did not reach the disk.
    bool write_journal(const ConfigKey& key, const std::vector<Entry>& entries);
    void remove_journal();
    // Under mutex_: journal sets newer than the secret store's are written there again; entries it holds go.
    void recover(const std::vector<StoredBinding>& stored, std::vector<Entry>& journal);

    std::shared_ptr<TokenStore> keyring_;
    std::filesystem::path journal_;
    std::shared_ptr<const KeyProvider> keys_;
    std::mutex mutex_;
    std::optional<ConfigKey> key_;
    bool recovered_ = false;
    // The refresh token the secret store holds per binding, as last read or written here: what a new entry
    // replaces, known without a read of the secret store between the cloud's answer and the journal.
    std::map<std::string, std::string, std::less<>> in_keyring_;
    std::unique_ptr<detail::JournalFile> file_;
    std::optional<std::vector<Entry>> entries_;  // the journal's entries, once read
    Observer observer_;
};

// The secret store behind `store` (through a journal in front of it); none for a store of another kind.
platform::SecretStore* secret_store_of(TokenStore& store);

// Start-up clean-ups of items left by older versions.
void discard_legacy_installation_token(platform::SecretStore& secrets);
// Deletes the "token-set" item when it holds a single token set of the old format; true when it did. Anything
// else (a current payload, damaged or unreadable content) is left alone.
bool discard_legacy_token_entry(platform::SecretStore& secrets);

}  // namespace proxy_core
