/*
 * Keeps devices, settings and tenants as one JSON document, encrypted with ChaCha20-Poly1305,
 * whose key the keyring provider stores as hex text. A read goes from the file's bytes through the
 * header check and key look-up to decryption, parsing and field checks; a write goes the other way
 * and ends in a replacement of the whole file. Neither takes the store's lock, so a caller that
 * changes the document holds it around both. Tenant records are also served from a cache tied to
 * the file's stat data and a count of writes. A file whose content no longer opens can be moved
 * aside.
 */
#include "proxy_core/store/config.hpp"
#include "sealed_file.hpp"

#include <spdlog/spdlog.h>

#include "proxy_core/store/fsutil.hpp"

#include "platform/error_text.hpp"
#include "platform/file.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sodium.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace proxy_core {
namespace {

constexpr std::string_view kMagic = "ZLP1";
constexpr std::size_t kNonceLen = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;  // 12
constexpr std::size_t kTagLen = crypto_aead_chacha20poly1305_ietf_ABYTES;       // 16
// Layout of the file: 4 bytes of magic, 12 of nonce, then the ciphertext with its 16-byte tag at
// the end. The header is thus 16 bytes, and an empty plaintext still gives a file of 32.
constexpr std::size_t kHeaderLen = kMagic.size() + kNonceLen;
// These lengths are part of the file format, so a library with other values must fail the build
// and not write files of another layout.
static_assert(kNonceLen == 12 && kTagLen == 16 && crypto_aead_chacha20poly1305_ietf_KEYBYTES == 32);

// sodium_init gives 0 on the first success, 1 when it was already initialised and -1 on failure.
// The static keeps the first outcome, so after a failure each later call throws as well.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

// Wipes the key copy when it goes out of scope.
struct KeyGuard {
    // This is a copy; whoever holds the source wipes it separately, as read() and write() do right
    // after filling the guard.
    ConfigKey key;
    ~KeyGuard() { sodium_memzero(key.data(), key.size()); }
};

// The code is kept beside its text because ConfigError::message() builds the German wording from
// the code and ignores the text when a code is set.
ConfigError io_error(std::error_code ec) { return {ConfigError::Io, ec.message(), ec}; }

ConfigError io_error(int err) { return io_error(std::error_code(err, std::system_category())); }

// Far above any settings file; a larger one is not read into memory.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// nullopt when the file does not exist; any other failure is an error, never "no file".
std::expected<std::optional<std::string>, ConfigError> read_bytes(const std::filesystem::path& path) {
    auto bytes = platform::read_file(path, {.max_bytes = kMaxFileBytes});
    if (!bytes) {
        // Success with an empty optional, which read() turns into a default document.
        if (bytes.error().error == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
        return std::unexpected(io_error(bytes.error().error.value()));
    }
    return std::optional<std::string>{std::move(*bytes)};
}

// config.tmp beside the target, flushed, renamed over it, then the folder flushed: after a power loss the file
// is the old or the new document, never a torn one. Private whatever the umask, also when a temporary file of a
// crashed write is reused.
std::expected<void, ConfigError> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path tmp = path.filename();
    tmp.replace_extension("tmp");
    auto replaced = platform::replace_file(path, bytes, {0600, tmp.string()});
    if (!replaced) return std::unexpected(io_error(replaced.error().error));
    return {};
}

// Builds the whole file in one buffer: 100 bytes of plaintext give 16 + 100 + 16 = 132. No
// associated data is passed, and unseal() has to match that or no file would open.
std::string seal(const ConfigKey& key, std::string_view plain) {
    ensure_sodium();
    std::string out(kHeaderLen + plain.size() + kTagLen, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    std::copy(kMagic.begin(), kMagic.end(), out.begin());
    // A nonce must not repeat under the same key, so each call draws a new one. It is stored in
    // the clear because decryption needs it.
    randombytes_buf(bytes + kMagic.size(), kNonceLen);
    unsigned long long written = 0;
    // Ciphertext and tag fill the rest of the buffer exactly, which is why `written` is not looked
    // at afterwards.
    crypto_aead_chacha20poly1305_ietf_encrypt(bytes + kHeaderLen, &written,
                                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                              nullptr, 0, nullptr, bytes + kMagic.size(), key.data());
    return out;
}

// The caller must have checked the magic and that `file` holds at least the header, since substr
// throws on a shorter one. Nullopt stands both for a file too short to hold a tag and for one that
// fails authentication.
std::optional<std::string> unseal(const ConfigKey& key, std::string_view file) {
    ensure_sodium();
    std::string_view sealed = file.substr(kHeaderLen);
    // A file of 20 bytes leaves 4 after the header. Without this test the subtraction below would
    // wrap around to a huge size.
    if (sealed.size() < kTagLen) return std::nullopt;
    std::string plain(sealed.size() - kTagLen, '\0');
    unsigned long long len = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    // The tag is checked over the whole ciphertext. A wrong key and altered bytes give the same
    // non-zero result, so the two cannot be told apart here.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr,
                                                  bytes + kHeaderLen, sealed.size(), nullptr, 0, bytes + kMagic.size(),
                                                  key.data()) != 0)
        return std::nullopt;
    plain.resize(len);
    return plain;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The decoded bytes, or the reason why `hex` is not hex.
std::expected<std::string, std::string> decode_hex(std::string_view hex) {
    // Empty text has an even length and decodes to an empty string; whether the length suits a key
    // is for the caller to check.
    if (hex.size() % 2 != 0) return std::unexpected("ungerade Anzahl von Zeichen (" + std::to_string(hex.size()) + ")");
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        // Positions count from 0: in "0g" the first digit is good and the second is not, so
        // position 1 is reported. The message names the place and not the character, which keeps
        // key material out of it.
        if (hi < 0 || lo < 0)
            return std::unexpected("ungültiges Zeichen an Position " + std::to_string(hi < 0 ? i : i + 1));
        // The first digit is the high half of the byte: "4f" gives 4 * 16 + 15 = 79.
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// Serialises key look-up and creation across every provider of the process, so that two first writes that
// do not hold the store's lock still cannot store two different keys.
std::mutex& key_creation_lock() {
    static std::mutex m;
    return m;
}

// An error from opt is passed on; the fallback stands in only for an empty optional.
template <typename T>
json::Result<T> field_or(const json::Object& obj, std::string_view key, T fallback) {
    auto v = obj.opt<T>(key);
    if (!v) return std::unexpected(v.error());
    return v->value_or(std::move(fallback));
}

// An empty optional is written as null, so the key is present in the document either way.
template <typename T>
json::OJson optional_json(const std::optional<T>& v) {
    return v ? json::OJson(*v) : json::OJson(nullptr);
}

}  // namespace

std::string default_update_channel() { return "stable"; }

// Io and Json prefer the structured cause, which yields German text, and fall back to `detail`
// without one. An error code of 0 tests as false, so an Io error built from text alone, such as
// the one for no free name in set_aside_if_damaged(), shows its detail.
std::string ConfigError::message() const {
    switch (kind) {
        case Io:
            return "I/O-Fehler: " + (code ? platform::german_error_text(code) : detail);
        case Json:
            return "JSON-Fehler: " + (json ? json->german() : detail);
        case Crypto:
            return "Kryptografie-Fehler: " + detail;
        case Format:
            return "Ungültiges Dateiformat: " + detail;
        case Key:
            return "Schlüsselfehler: " + detail;
    }
    return detail;
}

// The keys are the file format and must stay the same as those in app_settings_from_json(). A
// renamed key would fail the next read or quietly fall back to a default.
json::OJson to_json(const AppSettings& s) {
    json::OJson o = json::OJson::object();
    o["karenz_stunden"] = s.karenz_stunden;
    o["ergebnis_tage"] = s.ergebnis_tage;
    o["abruf_sekunden"] = s.abruf_sekunden;
    o["auto_update"] = s.auto_update;
    o["update_channel"] = s.update_channel;
    o["error_reporting"] = s.error_reporting;
    return o;
}

json::OJson to_json(const TenantRecord& t) {
    json::OJson o = json::OJson::object();
    o["tenant_id"] = t.tenant_id;
    o["device_client_id"] = optional_json(t.device_client_id);
    o["company_uuid"] = optional_json(t.company_uuid);
    o["company_name"] = optional_json(t.company_name);
    o["device_id"] = optional_json(t.device_id);
    o["device_name"] = optional_json(t.device_name);
    o["connected_since"] = optional_json(t.connected_since);
    o["last_seen_at"] = optional_json(t.last_seen_at);
    o["info_fetched_at"] = optional_json(t.info_fetched_at);
    o["lab_request_device_id"] = optional_json(t.lab_request_device_id);
    return o;
}

// devices and settings are written even when there is nothing in them, because
// config_file_from_json() refuses a document without either.
json::OJson to_json(const ConfigFile& d) {
    json::OJson devices = json::OJson::array();
    for (const auto& device : d.devices) devices.push_back(device.to_json());
    json::OJson tenants = json::OJson::array();
    for (const auto& tenant : d.tenants) tenants.push_back(to_json(tenant));
    json::OJson o = json::OJson::object();
    o["devices"] = std::move(devices);
    o["settings"] = to_json(d.settings);
    o["tenants"] = std::move(tenants);
    return o;
}

// Only karenz_stunden is required. An object with nothing else still loads, with 30 for both
// ergebnis_tage and abruf_sekunden, updates on, the default channel and error reporting off. The
// first field that fails ends the parsing.
json::Result<AppSettings> app_settings_from_json(const json::Json& value) {
    auto obj = json::Object::of(value, "settings");
    if (!obj) return std::unexpected(obj.error());
    AppSettings s;
    auto karenz = obj->req<std::uint64_t>("karenz_stunden");
    if (!karenz) return std::unexpected(karenz.error());
    s.karenz_stunden = *karenz;
    auto ergebnis = field_or<std::uint64_t>(*obj, "ergebnis_tage", 30);
    if (!ergebnis) return std::unexpected(ergebnis.error());
    s.ergebnis_tage = *ergebnis;
    auto abruf = field_or<std::uint64_t>(*obj, "abruf_sekunden", 30);
    if (!abruf) return std::unexpected(abruf.error());
    s.abruf_sekunden = *abruf;
    auto auto_update = field_or(*obj, "auto_update", true);
    if (!auto_update) return std::unexpected(auto_update.error());
    s.auto_update = *auto_update;
    auto channel = field_or(*obj, "update_channel", default_update_channel());
    if (!channel) return std::unexpected(channel.error());
    s.update_channel = std::move(*channel);
    auto reporting = field_or(*obj, "error_reporting", false);
    if (!reporting) return std::unexpected(reporting.error());
    s.error_reporting = *reporting;
    return s;
}

json::Result<TenantRecord> tenant_record_from_json(const json::Json& value) {
    auto obj = json::Object::of(value, "tenant");
    if (!obj) return std::unexpected(obj.error());
    TenantRecord t;
    auto id = obj->req<std::string>("tenant_id");
    if (!id) return std::unexpected(id.error());
    t.tenant_id = std::move(*id);
    // Holds the first failure. Once it is set, both lambdas return at once, so one check after the
    // last field is enough and the error reported is the earliest in the order of the calls.
    std::optional<json::JsonError> failed;
    auto text = [&](std::string_view key, std::optional<std::string>& out) {
        if (failed) return;
        if (auto v = obj->opt<std::string>(key))
            out = std::move(*v);
        else
            failed = v.error();
    };
    auto number = [&](std::string_view key, std::optional<std::int64_t>& out) {
        if (failed) return;
        if (auto v = obj->opt<std::int64_t>(key))
            out = *v;
        else
            failed = v.error();
    };
    text("device_client_id", t.device_client_id);
    text("company_uuid", t.company_uuid);
    text("company_name", t.company_name);
    number("device_id", t.device_id);
    text("device_name", t.device_name);
    number("connected_since", t.connected_since);
    number("last_seen_at", t.last_seen_at);
    number("info_fetched_at", t.info_fetched_at);
    text("lab_request_device_id", t.lab_request_device_id);
    if (failed) return std::unexpected(std::move(*failed));
    return t;
}

// devices and settings must be present, while tenants may be absent or null and then stay empty.
json::Result<ConfigFile> config_file_from_json(const json::Json& value) {
    auto obj = json::Object::of(value, "config");
    if (!obj) return std::unexpected(obj.error());
    ConfigFile d;
    auto devices = obj->member("devices");
    if (!devices) return std::unexpected(devices.error());
    // Two levels are tested: the result for an error, then the pointer inside it for a missing
    // key.
    if (!*devices) return std::unexpected(json::JsonError::missing("devices"));
    if (!(*devices)->is_array()) return std::unexpected(json::JsonError::wrong_type(json::Expected::array, "devices"));
    for (const auto& item : **devices) {
        // One bad device fails the whole document. Skipping it would give a shortened list, and
        // the next write would then remove that device from the file for good.
        auto device = DeviceConfig::from_json(item);
        if (!device) return std::unexpected(device.error());
        d.devices.push_back(std::move(*device));
    }
    auto settings_value = obj->member("settings");
    if (!settings_value) return std::unexpected(settings_value.error());
    if (!*settings_value) return std::unexpected(json::JsonError::missing("settings"));
    auto settings = app_settings_from_json(**settings_value);
    if (!settings) return std::unexpected(settings.error());
    d.settings = std::move(*settings);
    auto tenants = obj->member("tenants");
    if (!tenants) return std::unexpected(tenants.error());
    // A null is let through like an absent key; a value of another type is an error, so a damaged
    // list is not taken for an empty one.
    if (*tenants && !(*tenants)->is_null()) {
        if (!(*tenants)->is_array())
            return std::unexpected(json::JsonError::wrong_type(json::Expected::array, "tenants"));
        for (const auto& item : **tenants) {
            auto tenant = tenant_record_from_json(item);
            if (!tenant) return std::unexpected(tenant.error());
            d.tenants.push_back(std::move(*tenant));
        }
    }
    return d;
}

namespace {

// The German text of a keyring failure; the service's own words go to the log.
std::string secret_text(const platform::SecretError& e) {
    if (!e.detail.empty()) spdlog::warn("Schlüsselbund: {}", e.detail);
    return e.message;
}

}  // namespace

KeyringKeyProvider::KeyringKeyProvider(std::shared_ptr<platform::SecretStore> secrets) : secrets_(std::move(secrets)) {}

// Returns the stored key, or makes and stores one when the entry holds none. Each failure comes
// back as German text, which read() and write() wrap as a Key error.
std::expected<ConfigKey, std::string> KeyringKeyProvider::key_bytes() const {
    auto entry = secrets_->open(kService, kAccount);
    if (!entry)
        return std::unexpected("Schlüsselbund-Eintrag \"config-key\" konnte nicht geöffnet werden: " +
                               secret_text(entry.error()));
    std::lock_guard guard(key_creation_lock());
    auto secret = entry->get();
    if (!secret) return std::unexpected("Schlüsselbund-Fehler: " + secret_text(secret.error()));
    ConfigKey key{};
    if (*secret) {
        auto bytes = decode_hex(**secret);
        // The hex text is as secret as the key, so it is wiped before the decoding result is
        // looked at and the error returns below leave no copy in it.
        sodium_memzero((*secret)->data(), (*secret)->size());
        if (!bytes) return std::unexpected("Schlüssel-Hex ungültig: " + bytes.error());
        // An empty entry decodes to 0 bytes and ends here. It is not replaced by a new key, as
        // that could not open a file sealed with the earlier one.
        if (bytes->size() != key.size())
            return std::unexpected("Schlüssel hat falsche Länge: " + std::to_string(bytes->size()));
        std::copy(bytes->begin(), bytes->end(), key.begin());
        sodium_memzero(bytes->data(), bytes->size());
        return key;
    }
    // No key yet (only now, never on a failed read): make one.
    ensure_sodium();
    randombytes_buf(key.data(), key.size());
    // sodium_bin2hex also writes a terminating NUL, so a key of 32 bytes needs 65 characters; the
    // NUL is dropped again before the text is stored.
    std::string hex(key.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
    hex.pop_back();
    auto stored = entry->set(hex);
    sodium_memzero(hex.data(), hex.size());
    // A key that was not stored is not handed out: a file sealed with it could not be opened again
    // once this copy is gone.
    if (!stored) {
        sodium_memzero(key.data(), key.size());
        return std::unexpected("Schlüssel konnte nicht gespeichert werden: " + secret_text(stored.error()));
    }
    return key;
}

namespace {

// The identity of the file as stat gives it; a replacement by rename gets a new inode and change time.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    // The system sets this on a change of content or of the inode, so it also moves when a tool
    // has put the modification time back.
    timespec ctime{};
    // Written out field by field because timespec has no comparison of its own.
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// Nullopt for any failure of stat, a missing file included; tenant_records() then goes past its
// cache.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace

// The last tenant list together with the state of the file it was read from. `mutex` guards all
// the fields and is held only for short accesses, not during file work, and it is separate from
// the store's lock.
struct SettingsStore::RecordCache {
    std::mutex mutex;
    std::uint64_t writes = 0;  // this store's writes so far, counted before and after each
    std::optional<FileStamp> stamp;
    // The value of `writes` when the read behind `records` began; once the two differ, the list is
    // out of date.
    std::uint64_t writes_then = 0;
    std::vector<TenantRecord> records;
};

SettingsStore::SettingsStore(std::filesystem::path path, std::shared_ptr<const KeyProvider> keys)
    : path_(std::move(path)), keys_(std::move(keys)), cache_(std::make_shared<RecordCache>()) {}

std::string DamagedSettings::message() const {
    return "Die Einstellungsdatei (config.bin) war beschädigt oder gehört zu einem anderen Schlüssel und ließ sich "
           "nicht öffnen. Sie bleibt für den Support erhalten: \"" +
           kept.filename().string() +
           "\". Die Kopplungen aus dem Schlüsselbund und die wartenden Ergebnisse bleiben erhalten. Bitte die "
           "Geräte und die Einstellungen neu einrichten.";
}

// Tries a full read under the store's lock and moves the file away only when the file itself is at
// fault. Nullopt means that it opened or does not exist, since read() answers a missing file with
// defaults.
std::expected<std::optional<DamagedSettings>, ConfigError> SettingsStore::set_aside_if_damaged() const {
    std::lock_guard guard(*lock_);
    auto document = read();
    if (document) return std::nullopt;
    // A key the secret store does not give, a file that cannot be read: the surroundings, waited out. Something
    // that is no settings file at all (a folder, far too large) is damage like a cut file.
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link counts as no regular file here. This
    // matters only after read() has failed; a link that leads to a good file has already returned
    // above.
    const bool no_file = ::lstat(path_.c_str(), &st) == 0 &&
                         (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes);
    const auto kind = document.error().kind;
    // A failed key look-up has kind Key and leaves the file in place. A folder under this name
    // fails as Io, yet no_file lets it be moved.
    if (!no_file && kind != ConfigError::Format && kind != ConfigError::Crypto && kind != ConfigError::Json)
        return std::unexpected(std::move(document.error()));
    auto kept = set_aside_damaged(path_);
    if (kept) {
        (void)platform::sync_folder(path_.parent_path());
        return DamagedSettings{*kept};
    }
    if (kept.error() == std::errc::file_exists)
        return std::unexpected(ConfigError{ConfigError::Io, "kein freier Name für die beschädigte Datei"});
    return std::unexpected(io_error(kept.error()));
}

// Takes no lock: a caller that writes the result back must hold lock() across both calls, or a
// change made in between is lost. The kind of the error names the stage that failed, and
// set_aside_if_damaged() decides by it, so a new failure needs its kind chosen with care.
std::expected<ConfigFile, ConfigError> SettingsStore::read() const {
    auto bytes = read_bytes(path_);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return ConfigFile{};
    const std::string& file = **bytes;
    // Has to come before unseal(), which cuts at the header without a test of its own. A file of
    // 16 to 31 bytes with the right magic passes here and ends as a Crypto error, because no tag
    // fits in it.
    if (file.size() < kHeaderLen) return std::unexpected(ConfigError{ConfigError::Format, "Datei zu kurz"});
    if (std::string_view(file).substr(0, kMagic.size()) != kMagic)
        return std::unexpected(ConfigError{ConfigError::Format, "Unbekanntes Dateiformat (Magic-Bytes falsch)"});
    // Asked for only once the header fits. A missing file or one of another format thus neither
    // touches the secret store nor causes a first key to be made.
    auto key = keys_->key_bytes();
    if (!key) return std::unexpected(ConfigError{ConfigError::Key, std::move(key.error())});
    // The guard's copy is wiped on every way out of the function, and the one inside the result
    // right away.
    KeyGuard guard{*key};
    sodium_memzero(key->data(), key->size());
    auto plain = unseal(guard.key, file);
    if (!plain) return std::unexpected(ConfigError{ConfigError::Crypto, std::string(kNotOpenedWithKey)});
    auto parsed = json::parse(*plain);
    // Wiped before the parse result is looked at, so that the error return leaves no clear text in
    // this buffer either.
    sodium_memzero(plain->data(), plain->size());
    if (!parsed) return std::unexpected(ConfigError{ConfigError::Json, parsed.error().message, {}, parsed.error()});
    auto document = config_file_from_json(*parsed);
    if (!document)
        return std::unexpected(ConfigError{ConfigError::Json, document.error().message, {}, document.error()});
    return std::move(*document);
}

// While the file's stamp and the count of writes stay as they were, the list comes from memory,
// without a key look-up or decryption.
std::expected<std::vector<TenantRecord>, ConfigError> SettingsStore::tenant_records() const {
    auto& cache = *cache_;
    std::uint64_t writes = 0;
    {
        std::lock_guard guard(cache.mutex);
        // Must be taken before the read. If it is 3 here and a write begins during the read, the
        // list is stored under 3 while the counter has moved on to 4, so the next call reads
        // again.
        writes = cache.writes;
    }
    // Taken before the read: a replacement in between then only costs one more read.
    const auto stamp = stamp_of(path_);
    if (stamp) {
        std::lock_guard guard(cache.mutex);
        // The stamp alone could miss a replacement of equal size within one tick of the file
        // system's clock that got a reused inode, so the count has to agree as well. The last
        // comparison catches a write begun since the count was taken.
        if (cache.stamp && *cache.stamp == *stamp && cache.writes_then == writes && cache.writes == writes)
            return cache.records;
    }
    auto document = read();
    if (!document) return std::unexpected(std::move(document.error()));
    // Without a stamp there is nothing to compare later, so the list is returned but not kept.
    if (stamp) {
        std::lock_guard guard(cache.mutex);
        cache.stamp = stamp;
        cache.writes_then = writes;
        cache.records = document->tenants;
    }
    return std::move(document->tenants);
}

// Replaces the whole document, so `document` must hold everything that is to remain. The file is
// not touched before the key is there and the bytes are sealed; a failed key look-up leaves it as
// it was.
std::expected<void, ConfigError> SettingsStore::write(const ConfigFile& document) const {
    // Text that is not UTF-8 is replaced rather than refused, so serialising cannot fail.
    std::string plain = json::dump(to_json(document));
    auto key = keys_->key_bytes();
    if (!key) return std::unexpected(ConfigError{ConfigError::Key, std::move(key.error())});
    KeyGuard guard{*key};
    sodium_memzero(key->data(), key->size());
    std::string sealed = seal(guard.key, plain);
    sodium_memzero(plain.data(), plain.size());
    auto count_write = [this] {
        std::lock_guard lock(cache_->mutex);
        ++cache_->writes;
    };
    // Counted on both sides of the replacement. From 3, the first count makes it 4 and drops a
    // list kept earlier; a reader that starts in between keeps its list under 4, which the second
    // count, 5, drops too. A failed replacement counts as well and costs just one more read.
    count_write();
    auto replaced = replace_file(path_, sealed);
    count_write();
    return replaced;
}

// Leaves the tenants out, so a document built from this result alone must not go to write(): it
// would remove them from the file.
std::expected<std::pair<std::vector<DeviceConfig>, AppSettings>, ConfigError> SettingsStore::load() const {
    auto document = read();
    if (!document) return std::unexpected(std::move(document.error()));
    return std::pair{std::move(document->devices), std::move(document->settings)};
}

}  // namespace proxy_core

namespace proxy_core::detail {

std::string seal_text(const ConfigKey& key, std::string_view plain) { return seal(key, plain); }

// Makes the length and magic checks that unseal() relies on. At least 32 bytes are needed, 16 of
// header and 16 of tag, and each failure gives the same nullopt, unlike the separate errors of
// read().
std::optional<std::string> unseal_text(const ConfigKey& key, std::string_view sealed) {
    if (sealed.size() < kHeaderLen + kTagLen || !sealed.starts_with(kMagic)) return std::nullopt;
    return unseal(key, sealed);
}

// The kind of the error is reduced to text here, but a missing file is still a success with an
// empty optional.
std::expected<std::optional<std::string>, std::string> read_file_bytes(const std::filesystem::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return std::unexpected(bytes.error().message());
    return std::move(*bytes);
}

std::expected<void, std::string> replace_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    auto ok = replace_file(path, bytes);
    if (!ok) return std::unexpected(ok.error().message());
    return {};
}

}  // namespace proxy_core::detail
