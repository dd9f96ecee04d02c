#include "proxy_core/store/token_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "proxy_core/store/fsutil.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace token_store_test_file {

using namespace proxy_core;
using platform::MemorySecretStore;

namespace {

constexpr std::string_view kService = "vartel-connect";

struct Store {
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    KeyringTokenStore tokens{secrets};

    std::optional<std::string> item() const { return secrets->peek(kService, "token-set"); }
    void put(std::string_view text) { (void)secrets->open(kService, "token-set")->set(text); }
};

const TokenSet kA{"acc-a", "ref-a", 1767225600, "dev-a"};
const TokenSet kB{"acc-b", "ref-b", -5, std::nullopt};

TEST(TokenStore, FirstSaveWritesTheCompactPayload) {
    Store s;
    auto none = s.tokens.load_all();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(*s.tokens.load_tokens("t1"), std::nullopt);

    ASSERT_TRUE(s.tokens.save_tokens("t1", kB).has_value());
    EXPECT_EQ(s.item(), R"({"version":2,"bindings":[{"tenant_id":"t1","tokens":{"access_token":"acc-b",)"
                        R"("refresh_token":"ref-b","expires_at":-5,"device_client_id":null}}]})");
    EXPECT_EQ(*s.tokens.load_tokens("t1"), kB);
}

TEST(TokenStore, SaveReplacesInPlaceAndAppendsNewBindings) {
    Store s;
    ASSERT_TRUE(s.tokens.save_tokens("t1", kA).has_value());
    ASSERT_TRUE(s.tokens.save_tokens("t2", kB).has_value());
    TokenSet newer{"acc-a2", "ref-a2", 99, "dev-a"};
    ASSERT_TRUE(s.tokens.save_tokens("t1", newer).has_value());
    auto all = s.tokens.load_all();
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, (std::vector<StoredBinding>{{"t1", newer}, {"t2", kB}}));

    ASSERT_TRUE(s.tokens.remove("nope").has_value());
    EXPECT_EQ(s.tokens.load_all()->size(), 2u);
    ASSERT_TRUE(s.tokens.remove("t1").has_value());
    ASSERT_TRUE(s.tokens.remove("t2").has_value());
    EXPECT_EQ(s.item(), R"({"version":2,"bindings":[]})");
}

TEST(TokenStore, ReadsAnyVersionAndIgnoresUnknownMembers) {
    for (std::string version : {"1", "3", "7"}) {
        Store s;
        s.put(R"({"x":1,"version":)" + version +
              R"(,"bindings":[{"tenant_id":"t","extra":[],"tokens":{"access_token":"a","refresh_token":"r",)"
              R"("expires_at":-1,"more":true}}]})");
        auto all = s.tokens.load_all();
        ASSERT_TRUE(all.has_value()) << all.error().message;
        EXPECT_EQ(*all, (std::vector<StoredBinding>{{"t", TokenSet{"a", "r", -1, std::nullopt}}}));
    }
}

// Content that cannot be read or parsed is an error for everyone, and only the user's own new pairing may
// replace content that does not parse.
TEST(TokenStore, UnparsableContentIsAnErrorAndSurvivesEverythingButAPairing) {
    const std::vector<std::string> damaged = {
        R"({"bindings":[]})",  // no version
        R"({"version":2,"bindings":[{"tenant_id":"t","tokens":{"access_token":"a","refresh_token":"r","expires_at":1.5}}]})",
        "not json",
    };
    for (const auto& text : damaged) {
        Store s;
        s.put(text);
        auto all = s.tokens.load_all();
        ASSERT_FALSE(all.has_value()) << text;
        EXPECT_TRUE(all.error().message.starts_with("Bindungen im Schlüsselbund nicht deserialisierbar: "));
        // The reader's reason in German: no backticks, no English.
        for (const char* english : {"`", "missing", "field", "expected", "invalid", "syntax"})
            EXPECT_EQ(all.error().message.find(english), std::string::npos) << all.error().message;
        EXPECT_FALSE(s.tokens.load_tokens("t").has_value());
        EXPECT_FALSE(s.tokens.save_tokens("t1", kA).has_value());
        EXPECT_FALSE(s.tokens.remove("t").has_value());
        EXPECT_FALSE(discard_legacy_token_entry(*s.secrets));
        EXPECT_EQ(s.item(), text);

        ASSERT_TRUE(s.tokens.save_pairing("t1", kA).has_value());
        EXPECT_EQ(*s.tokens.load_all(), (std::vector<StoredBinding>{{"t1", kA}}));
    }
}

TEST(TokenStore, ContentThatIsNoTextIsLeftInPlaceUntilAPairing) {
    Store s;
    const std::string bad = "\xff\xfe{}";
    s.put(bad);
    for (auto r : {s.tokens.save_tokens("t", kA), s.tokens.remove("t")}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message.starts_with("Schlüsselbund konnte nicht gelesen werden: ")) << r.error().message;
    }
    EXPECT_FALSE(s.tokens.load_all().has_value());
    EXPECT_FALSE(discard_legacy_token_entry(*s.secrets));
    EXPECT_EQ(s.item(), bad);
    ASSERT_TRUE(s.tokens.save_pairing("t", kA).has_value());
    EXPECT_EQ(*s.tokens.load_all(), (std::vector<StoredBinding>{{"t", kA}}));

    ASSERT_TRUE(s.tokens.clear_all().has_value());
    EXPECT_EQ(s.item(), std::nullopt);
}

TEST(TokenStore, AReadTheStoreRefusesIsAnErrorForEveryone) {
    Store s;
    ASSERT_TRUE(s.tokens.save_tokens("t0", kB).has_value());
    s.secrets->fail(MemorySecretStore::Op::get, "Zugriff verweigert");
    const std::string text = "Schlüsselbund konnte nicht gelesen werden: Zugriff verweigert";
    for (auto r : {s.tokens.save_tokens("t", kA), s.tokens.save_pairing("t", kA), s.tokens.remove("t0")}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, text);
    }
    EXPECT_EQ(s.tokens.load_all().error().message, text);
    EXPECT_EQ(s.tokens.load_tokens("t0").error().message, text);
    EXPECT_FALSE(discard_legacy_token_entry(*s.secrets));
    s.secrets->fail(MemorySecretStore::Op::get, std::nullopt);
    EXPECT_EQ(*s.tokens.load_all(), (std::vector<StoredBinding>{{"t0", kB}}));
}

TEST(TokenStore, StoreFailuresCarryTheirTexts) {
    Store s;
    s.secrets->fail(MemorySecretStore::Op::set, "voll");
    EXPECT_EQ(s.tokens.save_tokens("t", kA).error().message,
              "Token konnte nicht im Schlüsselbund gespeichert werden: voll");
    s.secrets->fail(MemorySecretStore::Op::set, std::nullopt);
    ASSERT_TRUE(s.tokens.save_tokens("t", kA).has_value());
    s.secrets->fail(MemorySecretStore::Op::remove, "gesperrt");
    EXPECT_EQ(s.tokens.clear_all().error().message, "Token konnte nicht aus Schlüsselbund entfernt werden: gesperrt");
    s.secrets->fail(MemorySecretStore::Op::remove, std::nullopt);
    s.secrets->fail(MemorySecretStore::Op::open, "kein Dienst");
    EXPECT_TRUE(s.tokens.save_tokens("t", kA).error().message.ends_with("kein Dienst"));
    EXPECT_FALSE(s.tokens.load_all().has_value());
}

TEST(TokenStore, ClearAllRemovesBothItemsAndSucceedsWithoutThem) {
    Store s;
    ASSERT_TRUE(s.tokens.clear_all().has_value());
    ASSERT_TRUE(s.tokens.save_tokens("t", kA).has_value());
    (void)s.secrets->open(kService, "installation-token")->set("old");
    (void)s.secrets->open(kService, "config-key")->set("key");
    ASSERT_TRUE(s.tokens.clear_all().has_value());
    EXPECT_EQ(s.item(), std::nullopt);
    EXPECT_EQ(s.secrets->peek(kService, "installation-token"), std::nullopt);
    EXPECT_EQ(s.secrets->peek(kService, "config-key"), "key");
}

TEST(TokenStore, LegacyCleanUpsRemoveOnlyTheOldFormats) {
    Store s;
    EXPECT_FALSE(discard_legacy_token_entry(*s.secrets));  // no item
    s.put(R"({"access_token":"a","refresh_token":"r","expires_at":5})");
    EXPECT_FALSE(s.tokens.load_all().has_value());
    EXPECT_TRUE(discard_legacy_token_entry(*s.secrets));
    EXPECT_EQ(s.item(), std::nullopt);
    EXPECT_TRUE(s.tokens.load_all()->empty());

    ASSERT_TRUE(s.tokens.save_tokens("t", kA).has_value());
    EXPECT_FALSE(discard_legacy_token_entry(*s.secrets));
    EXPECT_EQ(s.tokens.load_all()->size(), 1u);

    (void)s.secrets->open(kService, "installation-token")->set("old");
    discard_legacy_installation_token(*s.secrets);
    discard_legacy_installation_token(*s.secrets);  // absent: nothing happens
    EXPECT_EQ(s.secrets->peek(kService, "installation-token"), std::nullopt);
}

TEST(TokenStore, ConcurrentSavesOfDifferentBindingsAllLand) {
    Store s;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 20; ++k) ASSERT_TRUE(s.tokens.save_tokens("t" + std::to_string(i), kA).has_value());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.tokens.load_all()->size(), 8u);
}

using Ids = std::vector<std::string>;

// The ids are kept between reads only while the secret store has not changed; every kind of change, through
// this store, another one on the same secrets or the item itself, and a store that starts to refuse, is seen
// by the next call.
TEST(TokenStore, TheIdsAreReadAgainAfterEveryChangeOfTheSecrets) {
    Store s;
    KeyringTokenStore other{s.secrets};
    ASSERT_TRUE(s.tokens.save_pairing("t1", kA).has_value());
    ASSERT_EQ(*s.tokens.tenant_ids(), Ids{"t1"});
    const auto reads = s.secrets->reads();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(*s.tokens.tenant_ids(), Ids{"t1"});
    EXPECT_EQ(s.secrets->reads(), reads) << "unchanged secrets are not read again";

    struct Case {
        const char* what;
        std::function<void()> change;
        Ids expected;
    };
    const std::vector<Case> cases = {
        {"a pairing through this store", [&] { ASSERT_TRUE(s.tokens.save_pairing("t2", kB)); }, {"t1", "t2"}},
        {"a refresh that appends through another store",
         [&] { ASSERT_TRUE(other.save_tokens("t3", kA)); },
         {"t1", "t2", "t3"}},
        {"a removal through another store", [&] { ASSERT_TRUE(other.remove("t1")); }, {"t2", "t3"}},
        {"the item written directly",
         [&] {
             s.put(bindings_to_keyring_json({{"t9", kB}}));
         },
         {"t9"}},
        {"everything cleared", [&] { ASSERT_TRUE(s.tokens.clear_all()); }, {}},
        {"a pairing after the clearing", [&] { ASSERT_TRUE(other.save_pairing("t4", kA)); }, {"t4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(*s.tokens.tenant_ids(), *s.tokens.tenant_ids());  // kept before the change
        c.change();
        auto ids = s.tokens.tenant_ids();
        ASSERT_TRUE(ids.has_value());
        EXPECT_EQ(*ids, c.expected);
    }

    // A store that refuses is an error at once, never the ids of before, and an error is not kept.
    s.secrets->fail(MemorySecretStore::Op::get, "gesperrt");
    auto refused = s.tokens.tenant_ids();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Schlüsselbund konnte nicht gelesen werden: gesperrt");
    const auto failed_reads = s.secrets->reads();
    EXPECT_FALSE(s.tokens.tenant_ids().has_value());
    EXPECT_GT(s.secrets->reads(), failed_reads) << "a failed read is tried again";
    s.secrets->fail(MemorySecretStore::Op::get, std::nullopt);
    EXPECT_EQ(*s.tokens.tenant_ids(), Ids{"t4"});
}

// A store that cannot tell of changes is asked on every call.
TEST(TokenStore, WithoutChangeNoticesEveryCallReadsTheStore) {
    struct Blind final : platform::SecretStore {
        int reads = 0;
        std::optional<std::string> item;
        std::expected<std::optional<std::string>, platform::SecretError> get(const std::string&,
                                                                             const std::string&) override {
            ++reads;
            return item;
        }
        std::expected<void, platform::SecretError> set(const std::string&, const std::string&,
                                                       std::string_view secret) override {
            item = std::string(secret);
            return {};
        }
        std::expected<bool, platform::SecretError> remove(const std::string&, const std::string&) override {
            return std::exchange(item, std::nullopt).has_value();
        }
    };
    auto blind = std::make_shared<Blind>();
    KeyringTokenStore store(blind);
    ASSERT_TRUE(store.save_pairing("t1", kA).has_value());
    blind->item = bindings_to_keyring_json({{"t2", kB}});  // behind the store's back, and unseen
    const int before = blind->reads;
    EXPECT_EQ(*store.tenant_ids(), Ids{"t2"});
    EXPECT_EQ(*store.tenant_ids(), Ids{"t2"});
    EXPECT_EQ(blind->reads, before + 2);
}

TEST(TokenStore, RoundTripsThroughARealSecretService) {
    vc_test::SecretServiceSession session;
    KeyringTokenStore store(platform::system_secret_store());
    ASSERT_TRUE(store.save_tokens("t1", kA).has_value());
    ASSERT_TRUE(store.save_tokens("t2", kB).has_value());
    KeyringTokenStore later(platform::system_secret_store());
    EXPECT_EQ(*later.load_all(), (std::vector<StoredBinding>{{"t1", kA}, {"t2", kB}}));
    ASSERT_TRUE(later.clear_all().has_value());
    EXPECT_TRUE(store.load_all()->empty());
}

// ---- the journal in front of the secret store ---------------------------------------------------------------

class Key final : public KeyProvider {
public:
    explicit Key(unsigned char b = 7) : byte_(b) {}
    std::expected<ConfigKey, std::string> key_bytes() const override {
        ConfigKey k{};
        k.fill(byte_);
        return k;
    }

private:
    unsigned char byte_;
};

// Whether the journal still holds a set: once the keyring holds every set, the file stays only as zeros.
bool holds_set(const std::filesystem::path& journal) {
    if (!std::filesystem::exists(journal)) return false;
    return vc_test::read_file(journal).find_first_not_of('\0') != std::string::npos;
}

struct Journaled {
    vc_test::TempDir dir;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<KeyringTokenStore> keyring = std::make_shared<KeyringTokenStore>(secrets);
    std::filesystem::path journal = dir / "tokens.journal";
    std::unique_ptr<JournaledTokenStore> tokens = open();

    // The program started again on the same folder and secret store.
    std::unique_ptr<JournaledTokenStore> open(unsigned char key = 7) const {
        return std::make_unique<JournaledTokenStore>(keyring, journal, std::make_shared<Key>(key));
    }
    std::optional<TokenSet> in_keyring(const std::string& tenant) { return keyring->load_tokens(tenant).value(); }
    void refuse(bool on) {
        secrets->fail(MemorySecretStore::Op::set, on ? std::optional<std::string>("verweigert") : std::nullopt);
    }
};

const TokenSet kOld{"acc-1", "ref-1", 1000, "dev"};
const TokenSet kNew{"acc-2", "ref-2", 2000, "dev"};
const TokenSet kNewer{"acc-3", "ref-3", 3000, "dev"};

TEST(TokenJournal, ASetTheKeyringRefusesWaitsSealedInTheJournalAndWinsAtTheNextStart) {
    Journaled j;
    ASSERT_TRUE(j.tokens->save_tokens("t1", kOld));
    EXPECT_FALSE(holds_set(j.journal));  // gone once the keyring holds the set

    j.refuse(true);
    auto refused = j.tokens->save_tokens("t1", kNew);
    ASSERT_FALSE(refused);  // the caller still learns of the refusal
    EXPECT_EQ(j.in_keyring("t1"), kOld);
    ASSERT_TRUE(holds_set(j.journal));
    EXPECT_EQ(std::filesystem::status(j.journal).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string bytes = vc_test::read_file(j.journal);
    for (const char* t : {"acc-2", "ref-2", "t1", "dev"}) EXPECT_EQ(bytes.find(t), std::string::npos) << t;
    EXPECT_EQ(*j.tokens->load_tokens("t1"), kNew);

    // Still refusing at the next start: the journal's set is read and the journal stays.
    auto second = j.open();
    EXPECT_EQ(*second->load_tokens("t1"), kNew);
    EXPECT_TRUE(holds_set(j.journal));
    // Writable again: the next start writes the set back and removes the journal.
    j.refuse(false);
    auto third = j.open();
    EXPECT_EQ(*third->load_tokens("t1"), kNew);
    EXPECT_EQ(j.in_keyring("t1"), kNew);
    EXPECT_FALSE(holds_set(j.journal));
}

// Newer is written later, not later to expire: the journal's set wins while the keyring holds the set it
// replaced, even one that expires later (a cloud that shortened its tokens); a set another writer put into the
// keyring after the entry wins over it.
TEST(TokenJournal, TheNewerOfJournalAndKeyringWins) {
    struct Case {
        std::int64_t journal_expiry, keyring_expiry;
        bool keyring_changed_after;
        bool journal_wins;
    } cases[] = {
        {2000, 1000, false, true}, {1000, 1000, false, true}, {1000, 7200, false, true}, {2000, 1000, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.journal_expiry);
        SCOPED_TRACE(c.keyring_changed_after);
        Journaled j;
        const TokenSet journal{"acc-j", "ref-j", c.journal_expiry, "dev"};
        const TokenSet keyring{"acc-k", "ref-k", c.keyring_expiry, "dev"};
        const TokenSet other{"acc-o", "ref-o", c.keyring_expiry, "dev"};
        ASSERT_TRUE(j.tokens->save_tokens("t1", keyring));
        j.refuse(true);
        ASSERT_FALSE(j.tokens->save_tokens("t1", journal));
        j.refuse(false);
        if (c.keyring_changed_after) {
            ASSERT_TRUE(j.keyring->save_tokens("t1", other));
        }
        const TokenSet& expected = c.journal_wins ? journal : (c.keyring_changed_after ? other : keyring);
        auto next = j.open();
        EXPECT_EQ(*next->load_tokens("t1"), expected);
        EXPECT_EQ(j.in_keyring("t1"), expected);
        EXPECT_FALSE(holds_set(j.journal));
    }
}

TEST(TokenJournal, ARemovedBindingNeverComesBackAndARefusedPairingIsNotKept) {
    Journaled j;
    ASSERT_TRUE(j.tokens->save_tokens("t1", kOld));
    ASSERT_TRUE(j.tokens->save_tokens("t2", kOld));
    j.refuse(true);
    ASSERT_FALSE(j.tokens->save_tokens("t1", kNew));
    ASSERT_FALSE(j.tokens->save_pairing("t3", kNew));
    j.refuse(false);
    ASSERT_TRUE(j.tokens->remove("t1"));
    auto next = j.open();
    auto all = next->load_all();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().tenant_id, "t2");
    EXPECT_EQ(all->front().tokens, kOld);
    EXPECT_FALSE(holds_set(j.journal));

    // clear_all takes the journal with it.
    j.refuse(true);
    ASSERT_FALSE(j.tokens->save_tokens("t2", kNew));
    j.refuse(false);
    ASSERT_TRUE(j.tokens->clear_all());
    EXPECT_FALSE(holds_set(j.journal));
    EXPECT_TRUE(j.open()->load_all()->empty());
}

TEST(TokenJournal, AJournalThatDoesNotOpenIsIgnoredNeverAFailure) {
    Journaled j;
    ASSERT_TRUE(j.tokens->save_tokens("t1", kOld));
    j.refuse(true);
    ASSERT_FALSE(j.tokens->save_tokens("t1", kNew));
    j.refuse(false);
    auto other_key = j.open(9);
    EXPECT_EQ(*other_key->load_tokens("t1"), kOld);
    vc_test::write_file(j.journal, "kaputt");
    EXPECT_EQ(*j.open()->load_tokens("t1"), kOld);
}

// The window between the cloud's answer and a durable set is one write in place: the journal made ready at the
// first read of bindings, each new set then lands in the same file (no rename), with no folder synced and the
// keyring neither read nor written before the set is durable.
TEST(TokenJournal, ANewSetIsDurableAfterOneWriteInPlaceBeforeTheKeyringIsAsked) {
    Journaled j;
    ASSERT_TRUE(j.tokens->save_tokens("t1", kOld));
    auto run = j.open();
    ASSERT_EQ(*run->load_tokens("t1"), kOld);  // the journal is made ready here
    struct stat before {};
    ASSERT_EQ(::stat(j.journal.c_str(), &before), 0);
    EXPECT_EQ(static_cast<std::size_t>(before.st_size), 2 * 64 * 1024u);

    std::vector<std::string> synced, order;
    set_sync_dir_observer([&](const std::filesystem::path& dir) { synced.push_back(dir.string()); });
    std::size_t reads_at_arrival = 0;
    run->observe([&](JournaledTokenStore::Mark m, std::string_view, const TokenSet& set) {
        if (m == JournaledTokenStore::Mark::received) {
            reads_at_arrival = j.secrets->reads();
            order.push_back("received " + set.refresh_token);
            return;
        }
        order.push_back("durable " + set.refresh_token);
        EXPECT_EQ(j.secrets->reads(), reads_at_arrival) << "the keyring was read in the window";
        EXPECT_EQ(j.in_keyring("t1"), kOld) << "the keyring was written before the journal";
        EXPECT_TRUE(holds_set(j.journal));
        // What a kill now leaves: the next start hands out the new set.
        EXPECT_EQ(*j.open()->load_tokens("t1"), set);
    });
    ASSERT_TRUE(run->save_tokens("t1", kNew));
    set_sync_dir_observer({});
    EXPECT_TRUE(synced.empty()) << synced.front();
    EXPECT_EQ(order, (std::vector<std::string>{"received ref-2", "durable ref-2"}));
    struct stat after {};
    ASSERT_EQ(::stat(j.journal.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the journal was replaced, not written in place";
    EXPECT_EQ(j.in_keyring("t1"), kNew);
    EXPECT_FALSE(holds_set(j.journal));  // the keyring holds it: the journal is zeroed
}

// A kill in the middle of an append leaves a torn last record: it is never taken, the record before it is, and
// the journal goes on from there.
TEST(TokenJournal, ATornLastRecordIsIgnoredAndTheOneBeforeItTaken) {
    const struct {
        const char* what;
        std::function<void(std::string&, std::size_t at, std::size_t size)> tear;
    } cases[] = {
        {"only its header written",
         [](std::string& b, std::size_t at, std::size_t size) {
             std::fill(b.begin() + static_cast<long>(at + 32), b.begin() + static_cast<long>(at + size), '\0');
         }},
        {"its second half missing",
         [](std::string& b, std::size_t at, std::size_t size) {
             std::fill(b.begin() + static_cast<long>(at + size / 2), b.begin() + static_cast<long>(at + size), '\0');
         }},
        {"one byte of it wrong", [](std::string& b, std::size_t at, std::size_t size) { b[at + size - 3] ^= 0x20; }},
        {"its length wrong", [](std::string& b, std::size_t at, std::size_t) { b[at + 5] = 0x7f; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Journaled j;
        ASSERT_TRUE(j.tokens->save_tokens("t1", kOld));
        j.refuse(true);
        ASSERT_FALSE(j.tokens->save_tokens("t1", kNew));
        ASSERT_FALSE(j.tokens->save_tokens("t1", kNewer));
        j.tokens.reset();
        // The records from the start: "VTJ1", length, number, checksum, payload.
        std::string bytes = vc_test::read_file(j.journal);
        auto length = [&](std::size_t at) {
            return 32 + (static_cast<unsigned char>(bytes[at + 4]) | static_cast<unsigned char>(bytes[at + 5]) << 8);
        };
        ASSERT_EQ(bytes.substr(0, 4), "VTJ1");
        const std::size_t second = length(0);
        ASSERT_EQ(bytes.substr(second, 4), "VTJ1");
        c.tear(bytes, second, length(second));
        vc_test::write_file(j.journal, bytes);

        auto next = j.open();
        EXPECT_EQ(*next->load_tokens("t1"), kNew);
        ASSERT_FALSE(next->save_tokens("t1", kNewer));
        EXPECT_EQ(*j.open()->load_tokens("t1"), kNewer);
        j.refuse(false);
        EXPECT_EQ(*j.open()->load_tokens("t1"), kNewer);
        EXPECT_EQ(j.in_keyring("t1"), kNewer);
        EXPECT_FALSE(holds_set(j.journal));
    }
}

// A keyring that refuses for a long time: the journal keeps its size, always hands out the newest set, and holds
// none once the keyring takes it.
TEST(TokenJournal, TheJournalStaysBoundedWhileTheKeyringRefuses) {
    Journaled j;
    ASSERT_TRUE(j.tokens->save_tokens("t1", kOld));
    ASSERT_TRUE(j.tokens->save_tokens("t2", kOld));
    auto run = j.open();
    ASSERT_TRUE(run->load_all());
    j.refuse(true);
    TokenSet t1, t2;
    for (int i = 0; i < 700; ++i) {
        TokenSet& last = i % 3 == 0 ? t2 : t1;
        last = TokenSet{"acc-" + std::to_string(i), "ref-" + std::to_string(i), 5000 + i, "dev"};
        ASSERT_FALSE(run->save_tokens(i % 3 == 0 ? "t2" : "t1", last));
        ASSERT_EQ(std::filesystem::file_size(j.journal), 2 * 64 * 1024u) << i;
    }
    run.reset();
    auto next = j.open();
    EXPECT_EQ(*next->load_tokens("t1"), t1);
    EXPECT_EQ(*next->load_tokens("t2"), t2);
    j.refuse(false);
    auto after = j.open()->load_all();
    ASSERT_TRUE(after);
    EXPECT_EQ(j.in_keyring("t1"), t1);
    EXPECT_EQ(j.in_keyring("t2"), t2);
    EXPECT_FALSE(holds_set(j.journal));
}

using Op = MemorySecretStore::Op;

// The program's own wiring: the journal sealed with the settings key from the same secret store.
struct Program {
    vc_test::TempDir dir;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<KeyringTokenStore> keyring = std::make_shared<KeyringTokenStore>(secrets);
    std::filesystem::path journal = dir / "tokens.journal";

    // One start of the program on the same folder and secret store.
    std::unique_ptr<JournaledTokenStore> start() const {
        return std::make_unique<JournaledTokenStore>(keyring, journal, std::make_shared<KeyringKeyProvider>(secrets));
    }
    void fail(const std::vector<Op>& ops, bool on) {
        for (Op op : ops) secrets->fail(op, on ? std::optional<std::string>("Dienst weg") : std::nullopt);
    }
};

// A keyring that refuses writes, is locked (reads and writes refused) or gone (the connection itself) after the
// start: each new set still reaches the disk, and it is what the next start hands out, never the set it replaced.
TEST(TokenJournal, EveryNewSetReachesTheDiskWhateverTheKeyringDoes) {
    const struct {
        const char* what;
        std::vector<Op> ops;
    } cases[] = {{"writes refused", {Op::set}},
                 {"locked", {Op::get, Op::set, Op::remove}},
                 {"entries refused", {Op::open}},
                 {"gone or restarting", {Op::connection}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Program p;
        ASSERT_TRUE(p.start()->save_pairing("t1", kOld));

        auto run = p.start();
        ASSERT_EQ(*run->load_tokens("t1"), kOld);
        p.fail(c.ops, true);
        EXPECT_FALSE(run->save_tokens("t1", kNew));  // the caller still learns of the refusal
        EXPECT_FALSE(run->save_tokens("t1", kNewer));
        ASSERT_TRUE(holds_set(p.journal));
        run.reset();  // stopped or killed: nothing more is written

        // Started again while the keyring still fails: the newest set or none, never the dead one.
        if (auto early = p.start()->load_tokens("t1")) {
            EXPECT_EQ(*early, kNewer);
        }

        p.fail(c.ops, false);
        auto next = p.start();
        EXPECT_EQ(*next->load_tokens("t1"), kNewer);
        EXPECT_EQ(p.keyring->load_tokens("t1").value(), kNewer);
        EXPECT_FALSE(holds_set(p.journal));
    }
}

// A key that comes and goes, standing in for the settings key's item alone.
class Switched final : public KeyProvider {
public:
    std::expected<ConfigKey, std::string> key_bytes() const override {
        if (!up) return std::unexpected(std::string("Schlüsselbund-Fehler: gesperrt"));
        ConfigKey k{};
        k.fill(3);
        return k;
    }
    mutable std::atomic<bool> up{true};
};

// A set is handed out only once the journal's key is held, so that its successor can always be journaled; at a
// first start with the keyring gone nothing is handed out and a pairing fails, leaving nothing behind.
TEST(TokenJournal, NoSetIsHandedOutBeforeItsSuccessorCanBeJournaled) {
    Program p;
    auto key = std::make_shared<Switched>();
    auto start = [&] { return std::make_unique<JournaledTokenStore>(p.keyring, p.journal, key); };

    p.fail({Op::connection}, true);
    auto first = start();
    EXPECT_FALSE(first->load_all());
    EXPECT_FALSE(first->save_pairing("t1", kOld));
    EXPECT_FALSE(holds_set(p.journal));
    p.fail({Op::connection}, false);
    EXPECT_TRUE(first->load_all()->empty());

    ASSERT_TRUE(p.keyring->save_pairing("t1", kOld));
    key->up = false;
    auto run = start();
    auto refused = run->load_all();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Schlüssel des Token-Journals nicht verfügbar: "))
        << refused.error().message;
    EXPECT_FALSE(run->load_tokens("t1"));
    EXPECT_EQ(*run->tenant_ids(), Ids{"t1"});  // ids are no sets

    key->up = true;
    ASSERT_EQ(*run->load_tokens("t1"), kOld);
    key->up = false;  // held from now on
    p.fail({Op::connection}, true);
    EXPECT_FALSE(run->save_tokens("t1", kNew));
    ASSERT_TRUE(holds_set(p.journal));

    p.fail({Op::connection}, false);
    key->up = true;
    EXPECT_EQ(*start()->load_tokens("t1"), kNew);
}

// The same with the real keyring daemon: stopped, restarted and locked while the program runs.
TEST(TokenJournal, ARealKeyringStoppedRestartedOrLockedLosesNoSet) {
    vc_test::SecretServiceSession session;
    vc_test::TempDir dir;
    auto secrets = platform::system_secret_store();
    auto keyring = std::make_shared<KeyringTokenStore>(secrets);
    const auto journal = dir / "tokens.journal";
    auto start = [&] {
        return std::make_unique<JournaledTokenStore>(keyring, journal, std::make_shared<KeyringKeyProvider>(secrets));
    };
    ASSERT_TRUE(start()->save_pairing("t1", kOld));

    auto run = start();
    ASSERT_EQ(*run->load_tokens("t1"), kOld);
    session.stop_keyring();
    EXPECT_FALSE(run->save_tokens("t1", kNew));
    run.reset();
    session.start_keyring();
    run = start();
    EXPECT_EQ(*run->load_tokens("t1"), kNew);
    EXPECT_FALSE(holds_set(journal));

    session.lock_keyring();
    EXPECT_FALSE(run->save_tokens("t1", kNewer));
    run.reset();
    session.start_keyring();  // a restart unlocks it again
    EXPECT_EQ(*start()->load_tokens("t1"), kNewer);
    EXPECT_EQ(keyring->load_tokens("t1").value(), kNewer);
}

}  // namespace

}  // namespace token_store_test_file
