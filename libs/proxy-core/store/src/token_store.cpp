/*
 * Keeps the token sets of paired tenants in one secret-store entry, as a versioned JSON list, and
 * puts an encrypted journal file in front of it, so that a new set survives when the secret store
 * refuses it. A save goes to the journal first, then to the secret store, and leaves the journal
 * once the store has taken it. A load starts from the secret store and lets a journal entry
 * replace a tenant's set only where journal_wins says it is newer. The keyring side serialises its
 * read-change-write cycles with one write lock; the journaled side guards key, entries and file
 * with its own mutex, taken before that lock.
 */
#include "proxy_core/store/token_store.hpp"

#include <algorithm>
#include <utility>

#include <sodium.h>
#include <spdlog/spdlog.h>

#include "proxy_core/store/fsutil.hpp"
#include "proxy_core/records/text.hpp"
#include "sealed_file.hpp"
#include "token_journal.hpp"

namespace proxy_core {

// Stops at the first field that is missing or of the wrong type and hands that error on, so a
// caller never gets a half-filled set. Only device_client_id may be absent. The keyring list, the
// journal and the check for the old single-set format all read through here, so a new required
// field would make sets already stored unreadable.
json::Result<TokenSet> read_token_set(const json::Json& value) {
    auto o = json::Object::of(value, "TokenSet");
    if (!o) return std::unexpected(o.error());
    auto access = o->req<std::string>("access_token");
    if (!access) return std::unexpected(access.error());
    auto refresh_token = o->req<std::string>("refresh_token");
    if (!refresh_token) return std::unexpected(refresh_token.error());
    auto expires_at = o->req<std::int64_t>("expires_at");
    if (!expires_at) return std::unexpected(expires_at.error());
    auto client_id = o->opt<std::string>("device_client_id");
    if (!client_id) return std::unexpected(client_id.error());
    return TokenSet{std::move(*access), std::move(*refresh_token), *expires_at, std::move(*client_id)};
}

// The counterpart of read_token_set, used for both the keyring entry and the journal; the field
// names in the two must stay the same. An unset device_client_id is written as null, not left out.
json::OJson to_json(const TokenSet& t) {
    json::OJson o = json::OJson::object();
    o["access_token"] = t.access_token;
    o["refresh_token"] = t.refresh_token;
    o["expires_at"] = t.expires_at;
    o["device_client_id"] = t.device_client_id ? json::OJson(*t.device_client_id) : json::OJson(nullptr);
    return o;
}

// All tenants go into one text, so a change to one binding rewrites them all. One binding gives an
// object with version 2 and a bindings list of one item, which holds tenant_id and a nested tokens
// object.
std::string bindings_to_keyring_json(const std::vector<StoredBinding>& bindings) {
    json::OJson list = json::OJson::array();
    for (const auto& b : bindings) {
        json::OJson item = json::OJson::object();
        item["tenant_id"] = b.tenant_id;
        item["tokens"] = to_json(b.tokens);
        list.push_back(std::move(item));
    }
    json::OJson payload = json::OJson::object();
    payload["version"] = 2;
    payload["bindings"] = std::move(list);
    return payload.dump();  // strict: throws on text that is not UTF-8
}

// All or nothing: one bad item fails the whole list. Skipping it would be worse, as the next save
// writes back what was read here and would drop that binding for good.
json::Result<std::vector<StoredBinding>> bindings_from_keyring_json(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    auto o = json::Object::of(*value, "KeyringPayload");
    if (!o) return std::unexpected(o.error());
    if (auto version = o->req<std::uint32_t>("version"); !version) return std::unexpected(version.error());
    auto items = o->req<json::Json>("bindings");
    if (!items) return std::unexpected(items.error());
    if (!items->is_array()) return std::unexpected(json::JsonError::wrong_type(json::Expected::array, "bindings"));
    std::vector<StoredBinding> out;
    for (const auto& item : *items) {
        auto b = json::Object::of(item, "StoredBinding");
        if (!b) return std::unexpected(b.error());
        auto tenant = b->req<std::string>("tenant_id");
        if (!tenant) return std::unexpected(tenant.error());
        auto tokens_value = b->req<json::Json>("tokens");
        if (!tokens_value) return std::unexpected(tokens_value.error());
        auto tokens = read_token_set(*tokens_value);
        if (!tokens) return std::unexpected(tokens.error());
        out.push_back(StoredBinding{std::move(*tenant), std::move(*tokens)});
    }
    return out;
}

namespace {

// Unreadable: the store refused the read. Damaged: content was read but is no payload (not UTF-8, no JSON,
// wrong shape).
struct ReadFailure {
    enum class Kind { Unreadable, Damaged } kind;
    std::string message;
    bool logged = false;
};

// The German text of a keyring failure; the service's own words go to the log.
std::string secret_text(const platform::SecretError& e) {
    if (!e.detail.empty()) spdlog::warn("Schlüsselbund: {}", e.detail);
    return e.message;
}

std::expected<platform::SecretEntry, TokenStoreError> open_entry(platform::SecretStore& secrets,
                                                                 std::string_view account) {
    auto e = secrets.open(kKeyringService, account);
    if (!e)
        return std::unexpected(
            TokenStoreError{"Schlüsselbund-Eintrag konnte nicht angelegt werden: " + secret_text(e.error())});
    return std::move(*e);
}

// Sorts the outcomes that save has to tell apart. No entry yet is a success with an empty list, so
// the first pairing needs no special case; a refused read is Unreadable; content that was read but
// makes no list is Damaged.
std::expected<std::vector<StoredBinding>, ReadFailure> read_bindings(const platform::SecretEntry& entry) {
    auto secret = entry.get();
    if (!secret)
        return std::unexpected(
            ReadFailure{ReadFailure::Kind::Unreadable,
                        "Schlüsselbund konnte nicht gelesen werden: " + secret_text(secret.error())});
    if (!*secret) {
        spdlog::debug("Keine Bindung im Schlüsselbund — Gerät noch nicht verbunden");
        return std::vector<StoredBinding>{};
    }
    // Tested ahead of the parser, so that bytes which are not text get a message of their own.
    if (!is_valid_utf8(**secret))
        return std::unexpected(ReadFailure{
            ReadFailure::Kind::Damaged, "Schlüsselbund konnte nicht gelesen werden: Inhalt ist kein gültiges UTF-8"});
    auto bindings = bindings_from_keyring_json(**secret);
    if (!bindings) {
        // The parser's own words go to the log here and the German ones to the caller. The true at
        // the end of the failure sets logged, which keeps load_all from logging the same failure
        // twice.
        spdlog::warn("Bindungen im Schlüsselbund nicht deserialisierbar: {}", bindings.error().message);
        return std::unexpected(
            ReadFailure{ReadFailure::Kind::Damaged,
                        "Bindungen im Schlüsselbund nicht deserialisierbar: " + bindings.error().german(), true});
    }
    return std::move(*bindings);
}

// Replaces the whole entry with the given list. The caller must hold KEYRING_WRITE_LOCK since
// before it read that list, or a change made in between would be lost.
std::expected<void, TokenStoreError> write_bindings(const platform::SecretEntry& entry,
                                                    const std::vector<StoredBinding>& bindings) {
    std::string text;
    // Tokens or tenant names that are not valid UTF-8 make the serialisation throw. It is turned
    // into an error here, before entry.set, so the stored content stays as it was.
    try {
        text = bindings_to_keyring_json(bindings);
    } catch (const std::exception& e) {
        spdlog::warn("Bindungen konnten nicht serialisiert werden: {}", e.what());
        return std::unexpected(TokenStoreError{"Bindungen konnten nicht serialisiert werden"});
    }
    if (auto ok = entry.set(text); !ok)
        return std::unexpected(
            TokenStoreError{"Token konnte nicht im Schlüsselbund gespeichert werden: " + secret_text(ok.error())});
    return {};
}

}  // namespace

// Goes through load_all, so a store that merges in a journal returns the merged set here too. An
// unknown tenant is a success without a value; an error means that the store could not be read.
std::expected<std::optional<TokenSet>, TokenStoreError> TokenStore::load_tokens(std::string_view tenant_id) {
    auto all = load_all();
    if (!all) return std::unexpected(std::move(all.error()));
    for (auto& b : *all)
        if (b.tenant_id == tenant_id) return std::optional<TokenSet>(std::move(b.tokens));
    return std::optional<TokenSet>{};
}

std::expected<std::vector<std::string>, TokenStoreError> TokenStore::tenant_ids() {
    auto all = load_all();
    if (!all) return std::unexpected(std::move(all.error()));
    std::vector<std::string> ids;
    ids.reserve(all->size());
    for (auto& b : *all) ids.push_back(std::move(b.tenant_id));
    return ids;
}

KeyringTokenStore::KeyringTokenStore(std::shared_ptr<platform::SecretStore> secrets) : secrets_(std::move(secrets)) {}

// Reads the full list, changes one tenant's set and writes the full list back, all under the lock.
// Without it, two saves for different tenants could both start from the same list, and the later
// write would undo the earlier one.
std::expected<void, TokenStoreError> KeyringTokenStore::save(std::string_view tenant_id, const TokenSet& tokens,
                                                             bool pairing) {
    std::lock_guard lock(KEYRING_WRITE_LOCK);
    auto entry = open_entry(*secrets_, kTokenSetAccount);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto bindings = read_bindings(*entry);
    if (!bindings) {
        // Only the user's own new pairing may replace damaged content; a refresh must not wipe it, and content
        // the store would not hand out is never overwritten.
        if (!pairing || bindings.error().kind != ReadFailure::Kind::Damaged)
            return std::unexpected(TokenStoreError{std::move(bindings.error().message)});
        // Turns the failed result into an empty list, so the write below replaces the damaged
        // content with this one pairing.
        bindings.emplace();
    }
    // Updating in place keeps one binding per tenant. Appending a second one would hide the new
    // set, as load_tokens returns the first match.
    auto it = std::find_if(bindings->begin(), bindings->end(),
                           [&](const StoredBinding& b) { return b.tenant_id == tenant_id; });
    if (it != bindings->end())
        it->tokens = tokens;
    else
        bindings->push_back(StoredBinding{std::string(tenant_id), tokens});
    return write_bindings(*entry, *bindings);
}

std::expected<void, TokenStoreError> KeyringTokenStore::save_tokens(std::string_view tenant_id,
                                                                    const TokenSet& tokens) {
    return save(tenant_id, tokens, false);
}

std::expected<void, TokenStoreError> KeyringTokenStore::save_pairing(std::string_view tenant_id,
                                                                     const TokenSet& tokens) {
    return save(tenant_id, tokens, true);
}

// Takes no lock, as it only reads and writes nothing back. The ReadFailure is reduced to its
// message here, since the kind matters only to save.
std::expected<std::vector<StoredBinding>, TokenStoreError> KeyringTokenStore::load_all() {
    auto entry = open_entry(*secrets_, kTokenSetAccount);
    if (!entry) {
        spdlog::warn("Schlüsselbund-Eintrag konnte nicht geöffnet werden: {}", entry.error().message);
        return std::unexpected(std::move(entry.error()));
    }
    auto bindings = read_bindings(*entry);
    if (!bindings) {
        if (!bindings.error().logged) spdlog::warn("{}", bindings.error().message);
        return std::unexpected(TokenStoreError{std::move(bindings.error().message)});
    }
    return std::move(*bindings);
}

// Spares the secret store a read while its generation is unchanged and the known list is younger
// than kIdsMaxAge. Without a generation nothing is kept and each call reads. Saves and removals do
// not touch ids_ themselves, so the cache depends on these two conditions alone.
std::expected<std::vector<std::string>, TokenStoreError> KeyringTokenStore::tenant_ids() {
    // Taken before the content is read. If the generation moves from 5 to 6 during the read, the
    // list is filed under 5, the next call sees 6 and reads again; taken afterwards, an old list
    // could be filed under 6.
    const auto generation = secrets_->generation();
    const auto now = std::chrono::steady_clock::now();
    if (generation) {
        std::lock_guard lock(ids_mutex_);
        if (ids_ && ids_->generation == *generation && now - ids_->read_at < kIdsMaxAge) return ids_->ids;
    }
    // The base version reads through load_all. ids_mutex_ is not held meanwhile, so a slow secret
    // store does not block callers that the known list can answer.
    auto ids = TokenStore::tenant_ids();
    std::lock_guard lock(ids_mutex_);
    // A failed read also clears the known list, so that the next call asks the store again.
    if (ids && generation)
        ids_ = KnownIds{*generation, now, *ids};
    else
        ids_.reset();
    return ids;
}

// Writes the list back even when the tenant was not in it. Removing the last binding leaves an
// entry with an empty list, which reads as no bindings. Damaged content ends in an error and is
// left as it is.
std::expected<void, TokenStoreError> KeyringTokenStore::remove(std::string_view tenant_id) {
    std::lock_guard lock(KEYRING_WRITE_LOCK);
    auto entry = open_entry(*secrets_, kTokenSetAccount);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto bindings = read_bindings(*entry);
    if (!bindings) return std::unexpected(TokenStoreError{std::move(bindings.error().message)});
    std::erase_if(*bindings, [&](const StoredBinding& b) { return b.tenant_id == tenant_id; });
    return write_bindings(*entry, *bindings);
}

// Deletes the entry without reading it, so it also works on content that remove has to refuse.
std::expected<void, TokenStoreError> KeyringTokenStore::clear_all() {
    std::lock_guard lock(KEYRING_WRITE_LOCK);
    discard_legacy_installation_token(*secrets_);
    auto entry = open_entry(*secrets_, kTokenSetAccount);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto removed = entry->remove(); !removed)
        return std::unexpected(
            TokenStoreError{"Token konnte nicht aus Schlüsselbund entfernt werden: " + secret_text(removed.error())});
    return {};
}

// Best effort: neither a failed open nor a failed removal is reported, so clear_all goes on to the
// token entry in either case.
void discard_legacy_installation_token(platform::SecretStore& secrets) {
    if (auto entry = secrets.open(kKeyringService, kLegacyInstallationAccount)) (void)entry->remove();
}

// True only when an old entry was recognised. The current format is ruled out first; after that
// the content must read as a single token set at the top level. An absent, unreadable or unknown
// entry gives false and is not touched.
bool discard_legacy_token_entry(platform::SecretStore& secrets) {
    auto entry = secrets.open(kKeyringService, kTokenSetAccount);
    if (!entry) return false;
    auto secret = entry->get();
    if (!secret || !*secret || !is_valid_utf8(**secret)) return false;
    if (bindings_from_keyring_json(**secret)) return false;
    // Only the old single-set format goes; damaged or unknown content may still hold bindings and stays.
    auto value = json::parse(**secret);
    if (!value || !read_token_set(*value)) return false;
    (void)entry->remove();
    spdlog::info("Alter Einzel-Token-Eintrag im Schlüsselbund verworfen — bitte neu verbinden");
    return true;
}

// ---- the journal in front of the secret store ---------------------------------------------------------------

namespace {

// Returns end() when the tenant has no binding; the iterator holds only until the list changes.
std::vector<StoredBinding>::iterator find_binding(std::vector<StoredBinding>& list, std::string_view tenant_id) {
    return std::find_if(list.begin(), list.end(), [&](const StoredBinding& b) { return b.tenant_id == tenant_id; });
}

// The journal's set is the newer one while the secret store still holds the set it replaced: each set passes
// the journal first, so an entry is younger than anything this program wrote to the secret store before it.
template <class Entry>
bool journal_wins(const Entry& entry, const TokenSet& stored) {
    // Example: the secret store refused R2 while it held R1, so the entry is R2 with replaces R1.
    // If the store still holds R1, the journal wins; if it holds R4 by now, something newer was
    // written and the entry loses.
    const TokenSet& journal = entry.binding.tokens;
    if (journal == stored) return false;
    if (entry.replaces) return *entry.replaces == stored.refresh_token;
    // Without a known predecessor only the expiry can decide: an entry expiring at 2000 beats a
    // stored set expiring at 1000, and on a tie the journal wins.
    return journal.expires_at >= stored.expires_at;
}

}  // namespace

// Only remembers its parts: neither file nor key is touched before the first call that needs them.
// file_ is built from journal_, as the parameter has been moved from by then, so journal_ must be
// declared ahead of file_ in the class.
JournaledTokenStore::JournaledTokenStore(std::shared_ptr<TokenStore> keyring, std::filesystem::path journal,
                                         std::shared_ptr<const KeyProvider> keys)
    : keyring_(std::move(keyring)),
      journal_(std::move(journal)),
      keys_(std::move(keys)),
      file_(std::make_unique<detail::JournalFile>(journal_)) {}

JournaledTokenStore::~JournaledTokenStore() {
    if (key_) sodium_memzero(key_->data(), key_->size());
}

// Asks the provider once and keeps the key until the destructor wipes it. A failure is not
// remembered, so the next call asks again. The pointer leads into key_ and is valid as long as
// this object; callers hold mutex_.
std::expected<const ConfigKey*, std::string> JournaledTokenStore::key() {
    if (!key_) {
        auto fetched = keys_->key_bytes();
        if (!fetched) return std::unexpected(std::move(fetched.error()));
        key_ = *fetched;
        // The fetched copy is wiped as soon as key_ holds the bytes.
        sodium_memzero(fetched->data(), fetched->size());
    }
    return &*key_;
}

// Replaces the earlier observer; an empty one turns the reports off.
void JournaledTokenStore::observe(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Returns a copy of the entries in memory. The file is read only until entries_ is first filled;
// from then on memory leads and the file follows. Changes to the copy count only once they go
// through write_journal.
std::vector<JournaledTokenStore::Entry> JournaledTokenStore::read_journal(const ConfigKey& key) {
    open_journal(key, false);
    return entries_ ? *entries_ : std::vector<Entry>{};
}

// Each kind of damage ends in a warning and an empty list, never in an error, so an unreadable
// journal does not keep the secret store's sets from being loaded.
std::vector<JournaledTokenStore::Entry> JournaledTokenStore::load_journal(const ConfigKey& key) const {
    auto bytes = detail::JournalFile::read_newest(journal_);
    if (!bytes) {
        spdlog::warn("Token-Journal nicht lesbar: {}", bytes.error());
        return {};
    }
    if (!*bytes) return {};
    auto plain = detail::unseal_text(key, **bytes);
    if (!plain) {
        spdlog::warn("Token-Journal nicht lesbar: Entschlüsselung fehlgeschlagen");
        return {};
    }
    std::vector<Entry> out;
    // Starts as false and turns true only once an entries list is found, so each failed check
    // before that counts as invalid. One bad entry turns it back, and the entries read up to then
    // are dropped as well.
    bool valid = false;
    if (auto value = json::parse(*plain)) {
        if (auto o = json::Object::of(*value, "TokenJournal")) {
            if (auto items = o->req<json::Json>("entries"); items && items->is_array()) {
                valid = true;
                for (const auto& item : *items) {
                    auto e = json::Object::of(item, "TokenJournalEntry");
                    if (!e) {
                        valid = false;
                        break;
                    }
                    auto tenant = e->req<std::string>("tenant_id");
                    auto tokens_value = e->req<json::Json>("tokens");
                    auto replaces = e->opt<std::string>("replaces");
                    // A missing tokens value is passed on as an error of the same type, so that
                    // one test below covers all three fields.
                    auto tokens = tokens_value ? read_token_set(*tokens_value) : std::unexpected(tokens_value.error());
                    if (!tenant || !tokens || !replaces) {
                        valid = false;
                        break;
                    }
                    out.push_back(Entry{StoredBinding{std::move(*tenant), std::move(*tokens)}, std::move(*replaces)});
                }
            }
        }
    }
    // Wiped on the way to both results, which is why the loop leaves by break and not by return.
    sodium_memzero(plain->data(), plain->size());
    if (!valid) {
        spdlog::warn("Token-Journal nicht lesbar: Inhalt ungültig");
        return {};
    }
    return out;
}

// Needs no key, so clear_all works without one. entries_ becomes an empty list and not an unset
// one; unset, the next open_journal would read the file again.
void JournaledTokenStore::remove_journal() {
    file_->close();
    entries_ = std::vector<Entry>{};
    std::error_code ec;
    if (std::filesystem::remove(journal_, ec)) {
        // A bare file name has an empty parent path, which stands for the current folder. The
        // folder is synced so that the removal itself outlasts a power cut.
        std::filesystem::path dir = journal_.parent_path();
        (void)sync_dir(dir.empty() ? std::filesystem::path(".") : dir);
    } else if (ec) {
        spdlog::warn("Token-Journal konnte nicht entfernt werden: {}", ec.message());
    }
}

namespace {

// Gives the sealed text for one journal record, in the shape that load_journal reads. None means
// that the entries could not be serialised and nothing may be written.
template <class Entry>
std::optional<std::string> seal_entries(const ConfigKey& key, const std::vector<Entry>& entries) {
    std::string plain;
    try {
        json::OJson list = json::OJson::array();
        for (const auto& e : entries) {
            json::OJson item = json::OJson::object();
            item["tenant_id"] = e.binding.tenant_id;
            item["tokens"] = to_json(e.binding.tokens);
            item["replaces"] = e.replaces ? json::OJson(*e.replaces) : json::OJson(nullptr);
            list.push_back(std::move(item));
        }
        // The list is a snapshot of all open entries, not a change to them, so the newest record
        // alone is enough to restore the journal.
        plain = json::OJson{{"version", 1}, {"entries", std::move(list)}}.dump();
    } catch (const std::exception&) {
        spdlog::warn("Token-Journal konnte nicht geschrieben werden: Inhalt nicht serialisierbar");
        return std::nullopt;
    }
    std::string sealed = detail::seal_text(key, plain);
    // The plain text holds every token in the list, so it is wiped once the sealed form exists.
    sodium_memzero(plain.data(), plain.size());
    return sealed;
}

}  // namespace

// True only if the file was just written anew and so already holds entries_. False covers both a
// file that was ready or opened in place and one that could not be made; callers tell these apart
// with is_open.
bool JournaledTokenStore::open_journal(const ConfigKey& key, bool recheck) {
    if (file_->is_open() && (!recheck || file_->still_at_path())) return false;
    // Must come before create below, which puts a new file in the place of the old one: entries
    // not yet in memory would be lost with it.
    if (!entries_) {
        entries_ = load_journal(key);
    } else if (file_->is_open()) {
        // Removed or replaced under the running program: written out again from what is held.
        spdlog::warn("Token-Journal nicht mehr vorhanden — neu angelegt");
    }
    // Reusing the file saves writing it out in full. An error here is treated like false, and the
    // file is made anew.
    if (auto in_place = file_->open_in_place(); in_place && *in_place) return false;
    std::string first;
    // A failed seal returns before create, so that a file which may still hold these entries is
    // not replaced by an empty one.
    if (!entries_->empty()) {
        auto sealed = seal_entries(key, *entries_);
        if (!sealed) return false;
        first = std::move(*sealed);
    }
    if (auto ok = file_->create(first); !ok) {
        spdlog::warn("Token-Journal konnte nicht angelegt werden: {}", ok.error());
        return false;
    }
    return true;
}

// Makes the file hold exactly these entries; false means that they are not known to be on disk.
bool JournaledTokenStore::write_journal(const ConfigKey& key, const std::vector<Entry>& entries) {
    // Set before the disk is tried: open_journal writes a new file from entries_, and after a
    // failed write later reads still see the newest sets.
    entries_ = entries;
    if (!file_->is_open()) {
        // Not ready (its folder refused so far): written out whole with the entries, the slow way.
        const bool written = open_journal(key, false);
        if (!file_->is_open()) return false;
        if (written) return true;
    }
    // An empty list is not sealed as a further record; the old records are overwritten instead, so
    // no settled set stays behind in the file.
    if (entries.empty()) {
        if (auto ok = file_->reset(); !ok) {
            spdlog::warn("Token-Journal konnte nicht geleert werden: {}", ok.error());
            file_->close();
        }
        return true;
    }
    auto sealed = seal_entries(key, entries);
    if (!sealed) return false;
    if (auto ok = file_->append(*sealed); !ok) {
        spdlog::warn("Token-Journal konnte nicht geschrieben werden: {}", ok.error());
        file_->close();  // made ready anew at the next write
        return false;
    }
    return true;
}

// Goes through the entries once and keeps only those the secret store still refuses. Called with
// mutex_ held, as it changes in_keyring_ and the journal.
void JournaledTokenStore::recover(const std::vector<StoredBinding>& stored, std::vector<Entry>& journal) {
    std::vector<Entry> kept;
    for (auto& entry : journal) {
        const auto it = std::find_if(stored.begin(), stored.end(),
                                     [&](const StoredBinding& b) { return b.tenant_id == entry.binding.tenant_id; });
        if (it == stored.end() || !journal_wins(entry, it->tokens)) continue;  // nothing to bring back
        if (auto saved = keyring_->save_tokens(entry.binding.tenant_id, entry.binding.tokens); saved) {
            in_keyring_.insert_or_assign(entry.binding.tenant_id, entry.binding.tokens.refresh_token);
            spdlog::info("Token-Set aus dem Journal in den Schlüsselbund übernommen (tenant_id={})",
                         entry.binding.tenant_id);
            continue;
        } else {
            spdlog::warn("Token-Set aus dem Journal nicht im Schlüsselbund gespeichert: {} (tenant_id={})",
                         saved.error().message, entry.binding.tenant_id);
        }
        kept.push_back(std::move(entry));
    }
    // The journal is written only if something was dropped. Of three entries, one outdated, one
    // saved and one refused, a single one is kept; 1 differs from 3, so the file is written with
    // that one.
    if (kept.size() != journal.size()) {
        if (auto k = key()) write_journal(**k, kept);
    }
    journal = std::move(kept);
}

// The observer hears durable at most once per save: after the journal write or, if that failed,
// once the secret store has taken the set. If both fail, it hears only received.
std::expected<void, TokenStoreError> JournaledTokenStore::save(std::string_view tenant_id, const TokenSet& tokens,
                                                               bool pairing) {
    std::lock_guard lock(mutex_);
    // Runs while mutex_ is held, so a slow observer holds up other callers of this store.
    auto mark = [&](Mark m) {
        if (observer_) observer_(m, tenant_id, tokens);
    };
    mark(Mark::received);
    auto k = key();
    if (!k) {
        // Only before any set was handed out (see load_all): the secret store alone decides.
        spdlog::warn("Token-Journal konnte nicht geschrieben werden: {}", k.error());
        auto saved = pairing ? keyring_->save_pairing(tenant_id, tokens) : keyring_->save_tokens(tenant_id, tokens);
        if (saved) {
            in_keyring_.insert_or_assign(std::string(tenant_id), tokens.refresh_token);
            mark(Mark::durable);
        }
        return saved;
    }
    const ConfigKey& sealing = **k;
    auto journal = read_journal(sealing);
    // Matches by tenant, so the journal holds at most one entry for each, always with the newest
    // set.
    auto mine = [&](const Entry& e) { return e.binding.tenant_id == tenant_id; };
    auto it = std::find_if(journal.begin(), journal.end(), mine);
    if (it == journal.end()) {
        // What the secret store holds now, so that a later start can tell whether it changed after this entry.
        std::optional<std::string> replaces;
        if (auto known = in_keyring_.find(tenant_id); known != in_keyring_.end()) replaces = known->second;
        journal.push_back(Entry{StoredBinding{std::string(tenant_id), tokens}, std::move(replaces)});
    } else {
        // Example: the store holds R1 and refused R2, so the entry says replaces R1. When R3
        // arrives, only the tokens change. With replaces set to R2, the next start would compare
        // it with R1 and drop R3.
        it->binding.tokens = tokens;  // the secret store still holds what the older entry replaced
    }
    // Durable before the secret store is asked, and so before the set is used.
    const bool journaled = write_journal(sealing, journal);
    if (journaled) mark(Mark::durable);
    auto saved = pairing ? keyring_->save_pairing(tenant_id, tokens) : keyring_->save_tokens(tenant_id, tokens);
    if (saved) in_keyring_.insert_or_assign(std::string(tenant_id), tokens.refresh_token);
    if (saved && !journaled) mark(Mark::durable);
    // Once saved, the entry has done its work. A refused pairing goes too, so that load_all does
    // not hand out a set whose pairing was reported as failed. Only a refused refresh stays, to be
    // merged into later loads.
    if (saved || pairing) {
        std::erase_if(journal, mine);
        write_journal(sealing, journal);
    }
    return saved;
}

std::expected<void, TokenStoreError> JournaledTokenStore::save_tokens(std::string_view tenant_id,
                                                                      const TokenSet& tokens) {
    return save(tenant_id, tokens, false);
}

std::expected<void, TokenStoreError> JournaledTokenStore::save_pairing(std::string_view tenant_id,
                                                                       const TokenSet& tokens) {
    return save(tenant_id, tokens, true);
}

// The secret store decides which tenants exist; the journal only supplies newer tokens for them.
// An entry for a tenant without a binding is passed over.
std::expected<std::vector<StoredBinding>, TokenStoreError> JournaledTokenStore::load_all() {
    auto stored = keyring_->load_all();
    if (!stored) return stored;
    std::lock_guard lock(mutex_);
    // Remembers which refresh token the store holds for each tenant; save uses it as replaces for
    // a new journal entry.
    for (const auto& b : *stored) in_keyring_.insert_or_assign(b.tenant_id, b.tokens.refresh_token);
    // Without bindings the journal holds nothing to hand out, and the key is not asked for.
    if (stored->empty()) return stored;
    auto k = key();
    if (!k) {
        // A set handed out now would be refreshed into one that could reach neither the journal nor, with the
        // secret store gone, anything else.
        spdlog::warn("Schlüssel des Token-Journals nicht verfügbar: {}", k.error());
        return std::unexpected(TokenStoreError{"Schlüssel des Token-Journals nicht verfügbar: " + k.error()});
    }
    // Ready before any set is handed out, so that the next one needs a single write.
    open_journal(**k, true);
    const auto journal = read_journal(**k);
    if (journal.empty()) return stored;
    std::vector<StoredBinding> merged = *stored;
    for (const auto& entry : journal)
        if (auto it = find_binding(merged, entry.binding.tenant_id);
            it != merged.end() && journal_wins(entry, it->tokens))
            it->tokens = entry.binding.tokens;
    // Tried once per store object. The flag is set before the attempt, so a store that refuses is
    // not asked again at each load; refused entries stay in the journal and are still merged
    // above.
    if (!recovered_) {
        recovered_ = true;
        // recover moves entries out of the list it is given, so it gets a copy; merged is complete
        // by then and does not depend on the outcome.
        auto left = journal;
        recover(*stored, left);
    }
    return merged;
}

// The journal is not asked, as its entries never add a tenant. No journal key is needed either.
std::expected<std::vector<std::string>, TokenStoreError> JournaledTokenStore::tenant_ids() {
    return keyring_->tenant_ids();
}

// The journal entry goes first, so that a later pairing of the same tenant starts a fresh entry
// and does not inherit the old replaces.
std::expected<void, TokenStoreError> JournaledTokenStore::remove(std::string_view tenant_id) {
    std::lock_guard lock(mutex_);
    // Without a journal file there is nothing to clean up, and the key is not asked for.
    if (std::error_code ec; file_->is_open() || std::filesystem::exists(journal_, ec)) {
        if (auto k = key()) {
            auto journal = read_journal(**k);
            if (std::erase_if(journal, [&](const Entry& e) { return e.binding.tenant_id == tenant_id; }) > 0)
                write_journal(**k, journal);
        } else {
            // Left as it is: an entry of a binding the secret store no longer holds is not read as a binding.
            spdlog::warn("Token-Journal nicht bereinigt: {}", k.error());
        }
    }
    // The remembered token goes with the binding; kept, it would become the replaces of a later
    // pairing.
    if (auto known = in_keyring_.find(tenant_id); known != in_keyring_.end()) in_keyring_.erase(known);
    return keyring_->remove(tenant_id);
}

std::expected<void, TokenStoreError> JournaledTokenStore::clear_all() {
    std::lock_guard lock(mutex_);
    remove_journal();
    in_keyring_.clear();
    return keyring_->clear_all();
}

// Looks through one journaled layer to the keyring store beneath. Null for any other kind of
// store, so callers must check. The pointer belongs to the store and must not outlive it.
platform::SecretStore* secret_store_of(TokenStore& store) {
    TokenStore* tokens = &store;
    if (auto* journaled = dynamic_cast<JournaledTokenStore*>(tokens)) tokens = &journaled->keyring();
    auto* keyring = dynamic_cast<KeyringTokenStore*>(tokens);
    return keyring ? &keyring->secrets() : nullptr;
}

}  // namespace proxy_core
