/*
 * Tests the encrypted settings file: its byte layout and JSON text, its defaults, the errors it
 * reports and the handling of its key. Most tests use a fixture with an in-memory secret store,
 * and either write through the store or plant a file sealed by a helper that calls libsodium
 * directly, so the format is checked from outside. A recurring rule is that a file or key which
 * cannot be read leads to an error and is left as it was, while a missing file reads as the
 * defaults. Later tests cover the remembered tenant records, concurrent updates and a second
 * process that shares the file.
 */
#include "proxy_core/store/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

// The environment of this process, handed to posix_spawn below. POSIX leaves its declaration to
// the program.
extern char** environ;

namespace config_test_file {

namespace {

using platform::MemorySecretStore;
using proxy_core::AppSettings;
using proxy_core::ConfigError;
using proxy_core::ConfigFile;
using proxy_core::DeviceConfig;
using proxy_core::KeyringKeyProvider;
using proxy_core::SettingsStore;
using proxy_core::TenantRecord;
using vc_test::read_file;
using vc_test::write_file;

// 64 hex digits for the 32 key bytes 0x00 to 0x1f, a fixed key for files that a test seals itself.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Leaves all optional fields empty; the tests use it as the expected value for a record that holds
// nothing but an id.
TenantRecord tenant(std::string id) {
    TenantRecord t;
    t.tenant_id = std::move(id);
    return t;
}

// Mixes set and default values so that both show up in the written text: a negative device_id, a
// name with an umlaut, a full record beside one with just an id. import_dir is put in before
// export_dir to show later that the keys of values come out sorted.
ConfigFile sample() {
    ConfigFile d;
    DeviceConfig device;
    device.id = "ekg-1";
    device.name = "EKG Praxis";
    device.connector = "gdt";
    device.values = proxy_core::json::Json{{"import_dir", "/srv/in"}, {"export_dir", "/srv/out"}};
    device.shared_with = {"c-1"};
    d.devices.push_back(device);
    d.settings.karenz_stunden = 48;
    d.settings.update_channel = "beta";
    d.settings.error_reporting = false;
    TenantRecord t;
    t.tenant_id = "6f1c2d7e-0a4b-4c3d-9e8f-1a2b3c4d5e6f";
    t.device_client_id = "client";
    t.company_uuid = "c-1";
    t.company_name = "Praxis Dr. Müller";
    t.device_id = -7;
    t.info_fetched_at = 1700000000;
    t.lab_request_device_id = "ekg-1";
    d.tenants = {t, tenant("second")};
    return d;
}

// Compares part by part, so that a failure names the part that differs. It reports without ending
// the test.
void expect_same(const ConfigFile& a, const ConfigFile& b) {
    EXPECT_EQ(a.devices, b.devices);
    EXPECT_EQ(a.settings, b.settings);
    EXPECT_EQ(a.tenants, b.tenants);
}

// Builds a settings file without the code under test: 4 bytes magic, 12 bytes nonce, then the
// ciphertext with its 16-byte tag. A text of 50 bytes gives a file of 82. The nonce is constant,
// so the same key and text give the same bytes.
std::string seal_with(const std::string& hex, const std::string& plain) {
    // sodium_init returns 1 when the library was already set up, so only a negative value is a
    // failure.
    EXPECT_EQ(sodium_init() >= 0, true);
    unsigned char key[32];
    // Takes for granted that hex holds 64 digits; the result is not checked, and a shorter text
    // would leave part of key unset.
    sodium_hex2bin(key, sizeof key, hex.data(), hex.size(), nullptr, nullptr, nullptr);
    std::string out = "ZLP1" + std::string(12, '\x07') + std::string(plain.size() + 16, '\0');
    unsigned long long n = 0;
    // Encrypts into the space reserved behind the header. Offset 16 is where the ciphertext starts
    // and offset 4 where the nonce lies. No additional data is passed, so the magic is not covered
    // by the tag.
    crypto_aead_chacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(out.data()) + 16, &n, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), nullptr, 0, nullptr, reinterpret_cast<const unsigned char*>(out.data()) + 4, key);
    return out;
}

// store and the tests look at the same secret store, so a test can plant, inspect or block the key
// behind the store's back.
struct ConfigStore : ::testing::Test {
    vc_test::TempDir dir;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    SettingsStore store{dir / "config.bin", std::make_shared<KeyringKeyProvider>(secrets)};

    // The two names must match those the key provider uses; otherwise the store would find no key
    // and make its own on the next write.
    void set_key(const std::string& hex) { ASSERT_TRUE(secrets->open("vartel-connect", "config-key")->set(hex)); }
    std::optional<std::string> key() const { return secrets->peek("vartel-connect", "config-key"); }
};

TEST_F(ConfigStore, WithoutAFileReadGivesTheDefaultsAndLeavesTheKeyAlone) {
    auto d = store.read();
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_TRUE(d->devices.empty());
    EXPECT_TRUE(d->tenants.empty());
    // The defaults spelled out in full, so that changing one of them has to be done here as well.
    EXPECT_EQ(d->settings, (AppSettings{24, 30, 30, true, "stable", false}));
    // Reading alone makes no key; one is created only when there is something to write.
    EXPECT_EQ(secrets->size(), 0u);
}

TEST_F(ConfigStore, WriteSealsTheCompactDocumentUnderAFreshNonce) {
    ASSERT_TRUE(store.write(sample()));
    auto hex = key();
    ASSERT_TRUE(hex);
    // The key is kept as text: 32 random bytes give 64 lower-case hex digits.
    EXPECT_EQ(hex->size(), 64u);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);

    const std::string first = read_file(dir / "config.bin");
    // The temporary file next to the target must be gone once the write has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.tmp"));
    ASSERT_TRUE(store.write(sample()));
    const std::string second = read_file(dir / "config.bin");
    // Bytes 4 to 15 hold the nonce. The same document is sealed twice under the same key, and a
    // nonce used again with this cipher would reveal how the texts relate.
    EXPECT_NE(first.substr(4, 12), second.substr(4, 12));

    // Independently decrypted: magic, nonce, RFC 8439 ciphertext and tag of the compact JSON text.
    unsigned char k[32];
    sodium_hex2bin(k, sizeof k, hex->data(), hex->size(), nullptr, nullptr, nullptr);
    // 32 bytes of the file are not text: 4 magic, 12 nonce and 16 tag.
    std::string plain(second.size() - 32, '\0');
    unsigned long long n = 0;
    ASSERT_EQ(second.substr(0, 4), "ZLP1");
    // The call returns 0 only if the tag matches, so key, nonce and ciphertext are all confirmed
    // at once.
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &n, nullptr,
                                                        reinterpret_cast<const unsigned char*>(second.data()) + 16,
                                                        second.size() - 16, nullptr, 0,
                                                        reinterpret_cast<const unsigned char*>(second.data()) + 4, k),
              0);
    // The text is part of the format. Known members keep a fixed order, the device's own values
    // are sorted by key, and empty optionals are written as null rather than left out.
    EXPECT_EQ(plain,
              R"({"devices":[{"id":"ekg-1","name":"EKG Praxis","connector":"gdt",)"
              R"("values":{"export_dir":"/srv/out","import_dir":"/srv/in"},"shared_with":["c-1"]}],)"
              R"("settings":{"karenz_stunden":48,"ergebnis_tage":30,"abruf_sekunden":30,"auto_update":true,)"
              R"("update_channel":"beta","error_reporting":false},)"
              R"("tenants":[{"tenant_id":"6f1c2d7e-0a4b-4c3d-9e8f-1a2b3c4d5e6f","device_client_id":"client",)"
              R"("company_uuid":"c-1","company_name":"Praxis Dr. Müller","device_id":-7,"device_name":null,)"
              R"("connected_since":null,"last_seen_at":null,"info_fetched_at":1700000000,)"
              R"("lab_request_device_id":"ekg-1"},{"tenant_id":"second","device_client_id":null,)"
              R"("company_uuid":null,"company_name":null,"device_id":null,"device_name":null,)"
              R"("connected_since":null,"last_seen_at":null,"info_fetched_at":null,"lab_request_device_id":null}]})");

    // The older file must still open too: the second write took the existing key and did not
    // replace it.
    for (const auto& bytes : {first, second}) {
        write_file(dir / "config.bin", bytes);
        auto d = store.read();
        ASSERT_TRUE(d) << d.error().message();
        expect_same(*d, sample());
    }
}

TEST_F(ConfigStore, TheFileIsPrivateWhateverTheUmask) {
    // With an umask of 0 nothing else narrows the permissions, so 0600 must come from the write
    // itself.
    vc_test::ScopedUmask no_mask(0);
    ASSERT_TRUE(store.write(sample()));
    EXPECT_EQ(vc_test::mode_of(dir / "config.bin"), 0600u);
    // A temporary file left behind by a crash, open to everyone, is not reused as it is.
    write_file(dir / "config.tmp", "alt");
    // Opening an existing file keeps its mode. If the leftover were simply filled and renamed, the
    // settings would end up readable for everyone.
    std::filesystem::permissions(dir / "config.tmp", std::filesystem::perms(0666));
    ASSERT_TRUE(store.write(sample()));
    EXPECT_EQ(vc_test::mode_of(dir / "config.bin"), 0600u);
    expect_same(store.read().value(), sample());
}

TEST_F(ConfigStore, DamagedFilesFailAndAreNeverReplaced) {
    set_key(kHex);
    const std::string good = seal_with(kHex, R"({"devices":[],"settings":{"karenz_stunden":1}})");
    std::string flipped = good;
    // Flips one bit in the last byte, which belongs to the tag; the ciphertext before it is
    // untouched.
    flipped.back() ^= 1;
    struct Case {
        std::string name, bytes, message;
    };
    const std::string bad_crypto = "Kryptografie-Fehler: " + std::string(proxy_core::kNotOpenedWithKey);
    // The header takes 16 bytes, so 15 is "too short", while 16 to 31 bytes pass that check and
    // fail in decryption because no full tag is there. Damage and a wrong key give the same
    // message, since the cipher cannot tell them apart. The last case decrypts properly and fails
    // only as a document.
    const Case cases[] = {
        {"15 bytes", good.substr(0, 15), "Ungültiges Dateiformat: Datei zu kurz"},
        {"wrong magic", "ZLP2" + good.substr(4),
         "Ungültiges Dateiformat: Unbekanntes Dateiformat (Magic-Bytes falsch)"},
        {"16 bytes", good.substr(0, 16), bad_crypto},
        {"31 bytes", good.substr(0, 31), bad_crypto},
        {"cut ciphertext", good.substr(0, good.size() - 1), bad_crypto},
        {"last byte changed", flipped, bad_crypto},
        {"another key", seal_with(std::string(64, 'f'), R"({"devices":[],"settings":{"karenz_stunden":1}})"),
         bad_crypto},
        {"not the document", seal_with(kHex, R"({"devices":[],"settings":{}})"),
         "JSON-Fehler: Pflichtfeld fehlt: karenz_stunden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "config.bin", c.bytes);
        auto d = store.read();
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), c.message);
        // Shows that the change is not even called when the current file cannot be read. Applying
        // it to defaults and writing the result would wipe the user's settings.
        bool applied = false;
        auto u = store.update([&](ConfigFile&) { applied = true; });
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().message(), c.message);
        EXPECT_FALSE(applied);
        // Neither the read nor the refused update may alter the file; its bytes may still be
        // recoverable, for instance once the right key is back.
        EXPECT_EQ(read_file(dir / "config.bin"), c.bytes);
    }
}

TEST_F(ConfigStore, AFileThatCannotBeReadIsAnErrorNotTheDefaults) {
    set_key(kHex);
    // config.bin is a folder: it exists, but reading it fails.
    std::filesystem::create_directories(dir / "config.bin");
    auto d = store.read();
    ASSERT_FALSE(d);
    // Only a missing file stands for the defaults. Something that exists but cannot be read has to
    // be reported, or the next update would write over it.
    EXPECT_EQ(d.error().kind, ConfigError::Io);
    EXPECT_TRUE(d.error().message().starts_with("I/O-Fehler: ")) << d.error().message();
    // The page gets the system's cause in German; the English stays in `detail`, for the log.
    EXPECT_EQ(d.error().message(), "I/O-Fehler: Ist ein Ordner");
    EXPECT_EQ(d.error().detail, std::error_code(EISDIR, std::system_category()).message());
    EXPECT_FALSE(store.update([](ConfigFile&) {}));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "config.bin"));

    // A path through a plain file cannot even be looked up.
    write_file(dir / "plain", "x");
    // The lookup itself fails here, because plain is not a folder. That must not be mistaken for a
    // file that does not exist.
    SettingsStore under_file(dir / "plain" / "config.bin", std::make_shared<KeyringKeyProvider>(secrets));
    auto e = under_file.read();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, ConfigError::Io);
}

TEST_F(ConfigStore, DocumentsReadWithTheirDefaultsAndSkipUnknownKeys) {
    set_key(kHex);
    struct Case {
        std::string json;
        // Empty when the document must read. Otherwise the message has to begin with this text, so
        // a case can give just the prefix where the rest does not matter.
        std::optional<std::string> error;  // the message, or its start
    };
    // karenz_stunden is the one setting without a default, and devices must be present while
    // tenants may be missing. Unknown keys are skipped, even when repeated, but a known member
    // given twice is an error at every level.
    const Case cases[] = {
        {R"({"devices":[],"settings":{"karenz_stunden":5},"extra":1})", std::nullopt},
        {R"({"devices":[],"settings":{"karenz_stunden":5,"neu":true},"tenants":[{"tenant_id":"t","x":1}]})",
         std::nullopt},
        {R"({"devices":[],"settings":{"karenz_stunden":5},"tenants":[{"tenant_id":"t","device_id":null}]})",
         std::nullopt},
        {R"({"settings":{"karenz_stunden":5}})", "JSON-Fehler: Pflichtfeld fehlt: devices"},
        {R"({"devices":[],"settings":{"karenz_stunden":5,"karenz_stunden":6}})",
         "JSON-Fehler: Feld doppelt: karenz_stunden"},
        {R"({"devices":[],"x":1,"x":2,"settings":{"karenz_stunden":5,"neu":1,"neu":2},)"
         R"("tenants":[{"tenant_id":"t","x":1,"x":[]}]})",
         std::nullopt},
        {R"({"devices":[],"settings":{"karenz_stunden":5},"settings":{"karenz_stunden":5}})",
         "JSON-Fehler: Feld doppelt: settings"},
        {R"({"devices":[],"devices":[],"settings":{"karenz_stunden":5}})", "JSON-Fehler: Feld doppelt: devices"},
        {R"({"devices":[],"settings":{"karenz_stunden":5},"tenants":[],"tenants":[]})",
         "JSON-Fehler: Feld doppelt: tenants"},
        {R"({"devices":[],"settings":{"karenz_stunden":5},"tenants":[{"tenant_id":"t","device_id":1,"device_id":1}]})",
         "JSON-Fehler: Feld doppelt: device_id"},
        // A device's values are kept and written back whole: a key given twice in them fails as before.
        {R"({"devices":[{"id":"a","name":"n","connector":"gdt","values":{"k":1,"k":2}}],)"
         R"("settings":{"karenz_stunden":5}})",
         "JSON-Fehler: Feld doppelt: k"},
        {R"({"devices":[{"id":"a","name":"n","connector":"gdt","values":{},"shared_with":[],"shared_with":[]}],)"
         R"("settings":{"karenz_stunden":5}})",
         "JSON-Fehler: Feld doppelt: shared_with"},
        {R"({"devices":[],"settings":{"karenz_stunden":"5"}})",
         "JSON-Fehler: falscher Typ bei \u201Ekarenz_stunden\u201C: erwartet ganze Zahl"},
        {R"({"devices":[],"settings":{"karenz_stunden":5},"tenants":[{"device_id":1}]})",
         "JSON-Fehler: Pflichtfeld fehlt: tenant_id"},
        {R"({"devices":[],"settings":{"karenz_stunden":5},"tenants":[{"tenant_id":"t","device_id":"1"}]})",
         "JSON-Fehler: "},
        {R"({"devices":[{"id":"a","name":"n","connector":"gdt"}],"settings":{"karenz_stunden":5}})",
         "JSON-Fehler: Pflichtfeld fehlt: values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        write_file(dir / "config.bin", seal_with(kHex, c.json));
        auto d = store.read();
        if (c.error) {  // a text is never read as a number
            ASSERT_FALSE(d);
            EXPECT_TRUE(d.error().message().starts_with(*c.error)) << d.error().message();
        } else {
            ASSERT_TRUE(d) << d.error().message();
            // Error reports are opt-in: a document without the choice reads as "no".
            EXPECT_EQ(d->settings, (AppSettings{5, 30, 30, true, "stable", false}));
            // Holds for each readable case: an explicit null for device_id equals leaving it out,
            // and the unknown x leaves no trace in the record.
            for (const auto& t : d->tenants) EXPECT_EQ(t, tenant("t"));
        }
    }
    // A stored choice keeps its value.
    for (bool stored : {true, false}) {
        // Both values are tried, because false is also the default and would pass even if the
        // stored choice were ignored.
        write_file(dir / "config.bin",
                   seal_with(kHex, std::string(R"({"devices":[],"settings":{"karenz_stunden":5,"error_reporting":)") +
                                       (stored ? "true" : "false") + "}}"));
        auto d = store.read();
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->settings.error_reporting, stored);
    }
}

TEST_F(ConfigStore, KeyProblemsAreErrorsAndNeverMakeANewKey) {
    ASSERT_TRUE(store.write(sample()));
    const std::string file = read_file(dir / "config.bin");
    // The key the first write created. The cases damage copies of it, while the file stays sealed
    // under the intact one.
    const std::string good = *key();
    // failing names the operation of the secret store to block; when it is empty, the stored text
    // itself is the problem.
    struct Case {
        std::string name;
        std::string stored;
        std::optional<MemorySecretStore::Op> failing;
        std::string message;
    };
    // An odd count of 63 digits is not valid hex, while 62 digits decode cleanly and are refused
    // only for giving 31 bytes instead of 32.
    const Case cases[] = {
        {"63 hex digits", good.substr(0, 63), std::nullopt, "Schlüsselfehler: Schlüssel-Hex ungültig: "},
        {"not hex", "zz" + good.substr(2), std::nullopt, "Schlüsselfehler: Schlüssel-Hex ungültig: "},
        {"62 hex digits", good.substr(0, 62), std::nullopt, "Schlüsselfehler: Schlüssel hat falsche Länge: 31"},
        {"store unreadable", good, MemorySecretStore::Op::get, "Schlüsselfehler: Schlüsselbund-Fehler: gesperrt"},
        {"entry not openable", good, MemorySecretStore::Op::open, "Schlüsselfehler: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the failure is switched on: set_key opens the entry itself and would
        // fail in the last case.
        set_key(c.stored);
        if (c.failing) secrets->fail(*c.failing, "gesperrt");
        auto read = store.read();
        // The write matters most here. If it answered a bad key by making a new one, the existing
        // file could no longer be opened.
        auto written = store.write(sample());
        ASSERT_FALSE(read);
        ASSERT_FALSE(written);
        for (const auto& e : {read.error(), written.error()})
            EXPECT_TRUE(e.message().starts_with(c.message)) << e.message();
        // Lifted before the next round, whose set_key needs a working store.
        if (c.failing) secrets->fail(*c.failing, std::nullopt);
        EXPECT_EQ(key(), c.stored);
        EXPECT_EQ(read_file(dir / "config.bin"), file);
    }

    // Upper-case digits are the same key.
    std::string upper = good;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    set_key(upper);
    auto d = store.read();
    ASSERT_TRUE(d) << d.error().message();
    expect_same(*d, sample());
}

TEST_F(ConfigStore, NoKeyYetButTheStoreRefusesToSaveOne) {
    // Reading still works and reports that there is no key, so the write gets as far as making one
    // and then fails to save it.
    secrets->fail(MemorySecretStore::Op::set, "verweigert");
    auto w = store.write(sample());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "Schlüsselfehler: Schlüssel konnte nicht gespeichert werden: verweigert");
    // A file sealed under a key that was not saved could not be opened again, so the key has to be
    // stored before the file is written.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.bin"));
}

TEST_F(ConfigStore, AFailedWriteLeavesThePreviousFile) {
    ASSERT_TRUE(store.write(sample()));
    const std::string before = read_file(dir / "config.bin");
    // A folder with content stands where the temporary file should go, so the write fails before
    // it can touch config.bin.
    std::filesystem::create_directories(dir / "config.tmp" / "busy");
    ConfigFile changed = sample();
    changed.tenants.clear();
    auto w = store.write(changed);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, ConfigError::Io);
    // The new content goes to config.tmp first and takes the place of the old file only when
    // complete, so a failure in between leaves the old bytes.
    EXPECT_EQ(read_file(dir / "config.bin"), before);
}

// The poll's view of the records answers from the last read only while the file is the one read then: every
// write of this store, a replacement by another store (same size), a rewrite in place, a removal and damage
// are seen at once. A refused key read shows whether the file was read again.
TEST_F(ConfigStore, TenantRecordsFollowEveryChangeOfTheFile) {
    const auto path = dir / "config.bin";
    // Asks the store under test and reduces the answer to ids. An error is reported at once and
    // gives an empty list.
    auto records = [&] {
        auto r = store.tenant_records();
        EXPECT_TRUE(r) << r.error().message();
        std::vector<std::string> ids;
        if (r)
            for (const auto& t : *r) ids.push_back(t.tenant_id);
        return ids;
    };
    // Ids of four letters keep the sealed files equally long, so the size cannot give a change
    // away.
    auto doc = [](std::vector<std::string> ids) {
        ConfigFile d;
        for (auto& id : ids) d.tenants.push_back(tenant(std::move(id)));
        return d;
    };
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(secrets->size(), 0u);  // no file: no key was made

    ASSERT_TRUE(store.write(doc({"aaaa", "bbbb"})));
    EXPECT_EQ(records(), (std::vector<std::string>{"aaaa", "bbbb"}));
    // Reading the file again would need the key, so with key reads refused a correct answer can
    // only come from memory.
    secrets->fail(MemorySecretStore::Op::get, "gesperrt");
    EXPECT_EQ(records(), (std::vector<std::string>{"aaaa", "bbbb"}));  // unchanged file: not read again
    secrets->fail(MemorySecretStore::Op::get, std::nullopt);

    // Writes of the same size in quick succession, through this store and through its update.
    for (const char* id : {"cccc", "dddd", "eeee"}) {
        // These writes may fall within one tick of the file clock and have the same size. The
        // store must not rely on time and size alone to notice them.
        ASSERT_TRUE(store.write(doc({id, "bbbb"})));
        EXPECT_EQ(records(), (std::vector<std::string>{id, "bbbb"}));
    }
    ASSERT_TRUE(store.update([](ConfigFile& d) { d.tenants[0].tenant_id = "ffff"; }));
    EXPECT_EQ(records(), (std::vector<std::string>{"ffff", "bbbb"}));

    // A separate store with its own memory. The first one is not told of its writes and has to
    // notice them from the file.
    SettingsStore other{path, std::make_shared<KeyringKeyProvider>(secrets)};
    ASSERT_TRUE(other.write(doc({"gggg", "bbbb"})));
    EXPECT_EQ(records(), (std::vector<std::string>{"gggg", "bbbb"}));

    // In place, same size, then its time set apart from the last one, as a slow clock might leave it.
    const std::string before = read_file(path);
    ASSERT_TRUE(other.write(doc({"hhhh", "bbbb"})));
    const std::string after = read_file(path);
    // Makes the store remember the "hhhh" file, so that the rewrite that follows has something to
    // replace.
    EXPECT_EQ(records(), (std::vector<std::string>{"hhhh", "bbbb"}));
    const auto time = std::filesystem::last_write_time(path);
    write_file(path, before);
    // Setting the time one second ahead makes the change visible in the modification time; the
    // size is the same, as the next check confirms, and the path is too.
    std::filesystem::last_write_time(path, time + std::chrono::seconds(1));
    ASSERT_EQ(before.size(), after.size());
    // The old bytes were put back, so their records must return: what counts is the present
    // content, not which was written last.
    EXPECT_EQ(records(), (std::vector<std::string>{"gggg", "bbbb"}));

    std::filesystem::remove(path);
    // A removed file means no records. The remembered ones must not outlive it.
    EXPECT_TRUE(records().empty());
    ASSERT_TRUE(store.write(doc({"iiii"})));
    EXPECT_EQ(records(), (std::vector<std::string>{"iiii"}));
    // Starts with the right magic and is longer than the header, so it gets past the format checks
    // and fails later. The result must be an error, not the last good list.
    write_file(path, "ZLP1 kaputt, aber lang genug für einen Kopf");
    EXPECT_FALSE(store.tenant_records());
}

TEST_F(ConfigStore, UpdateReturnsTheChangesValueAndConcurrentUpdatesLoseNothing) {
    // The value the change returns is passed back through the result, so the caller learns whether
    // a device was found: nothing matches "missing", n is 0, and false comes back.
    auto removed = store.update([](ConfigFile& d) {
        auto n = std::erase_if(d.devices, [](const DeviceConfig& x) { return x.id == "missing"; });
        return n > 0;
    });
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(*removed);
    ASSERT_TRUE(std::filesystem::exists(dir / "config.bin"));  // written back all the same

    // 8 threads with 10 updates each make 80 changes in total.
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::thread> threads;
    SettingsStore copy = store;  // copies share the one lock
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Odd threads go through the copy and even ones through the original. A copy with a
            // lock of its own would let two updates read the same state.
            const SettingsStore& s = t % 2 ? copy : store;
            for (int i = 0; i < kEach; ++i) {
                // Both changes depend on the state just read. If two updates overlapped, the later
                // write would drop the other's record and its count.
                auto r = s.update([&](ConfigFile& d) {
                    d.tenants.push_back(tenant(std::to_string(t) + "-" + std::to_string(i)));
                    ++d.settings.abruf_sekunden;
                });
                EXPECT_TRUE(r) << r.error().message();
            }
        });
    for (auto& th : threads) th.join();
    auto d = store.read();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->tenants.size(), std::size_t{kThreads * kEach});
    // Starts from the default of 30, so with 80 increments the value must be 110. A lower number
    // means a lost update.
    EXPECT_EQ(d->settings.abruf_sekunden, 30u + kThreads * kEach);
}

// Runs in a child process started by the test below; adds a binding to the file the parent wrote.
TEST(ConfigChildProcess, AddsABinding) {
    const char* path = std::getenv("VC_CONFIG_CHILD_PATH");
    // In an ordinary run the variable is unset, and the test steps aside.
    if (!path) GTEST_SKIP() << "only run as the child of SettingsWrittenByOneProcessReadInAnother";
    // No secret store is handed in, so the key has to come from the system's store, where the
    // parent put it.
    SettingsStore store(path, std::make_shared<KeyringKeyProvider>());
    auto r = store.update([](ConfigFile& d) { d.tenants.push_back(tenant("from-child")); });
    ASSERT_TRUE(r) << r.error().message();
}

TEST(ConfigAcrossProcesses, SettingsWrittenByOneProcessReadInAnother) {
    // Declared first, so it is destroyed last and the secret service outlasts everything below
    // that uses it.
    vc_test::SecretServiceSession session;
    vc_test::TempDir dir;
    const auto path = dir / "config.bin";
    SettingsStore store(path, std::make_shared<KeyringKeyProvider>());
    ASSERT_TRUE(store.write(sample()));
    auto key = platform::system_secret_store()->open("vartel-connect", "config-key")->get();
    // Two things are checked: that the lookup worked, and that it found an entry.
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->size(), 64u);

    // Has to be set before the spawn, because the child receives a copy of the environment as it
    // is then.
    setenv("VC_CONFIG_CHILD_PATH", path.c_str(), 1);
    // The path of the running test program on Linux; the child is this same program, restricted by
    // the filter to one test.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ConfigChildProcess.AddsABinding";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno, so 0 is the only
    // success.
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    // Removed again so that the child's test, if it runs later in this process, is skipped and
    // does not open this path.
    unsetenv("VC_CONFIG_CHILD_PATH");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A skipped test also exits with 0. That the child did its work is proved only by the
    // comparison at the end.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A new store with a new key provider, so that nothing remembered from the first write can
    // answer in place of the file.
    SettingsStore fresh(path, std::make_shared<KeyringKeyProvider>());
    auto d = fresh.read();
    ASSERT_TRUE(d) << d.error().message();
    ConfigFile expected = sample();
    // The child's record must stand behind the two from the parent: the update kept what it found
    // and appended to it.
    expected.tenants.push_back(tenant("from-child"));
    expect_same(*d, expected);
}

}  // namespace

}  // namespace config_test_file
