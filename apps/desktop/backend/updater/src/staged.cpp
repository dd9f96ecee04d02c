/*
 * Keeps a downloaded package on disk beside a JSON record, and checks it again before it is used.
 * PackageWriter streams the bytes into a temporary file while hashing them; commit moves that file
 * into place and writes the record last, so a record stands for a finished package. read_staged is
 * the quick look that compares sizes, while verify_staged and verified_copy read the bytes again
 * and check size, SHA-256 and signature. A note about a refused package lives in the same folder.
 */
#include "desktop/updater/staged.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "desktop/core/cause_text.hpp"
#include "platform/file.hpp"
#include "proxy_core/records/json.hpp"

namespace desktop::updater {

namespace fs = std::filesystem;
namespace json = proxy_core::json;

namespace {

// Must run right after the failed call, before another one can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Syncing a file does not make its name durable: a rename or an unlink survives a power cut once
// the folder itself is synced. commit relies on this between its steps.
std::expected<void, std::error_code> fsync_dir(const fs::path& dir) {
    if (auto ec = platform::sync_folder(dir)) return std::unexpected(ec);
    return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    if (auto ec = platform::write_all(fd, bytes)) return std::unexpected(ec);
    return {};
}

// The folder itself private; missing folders above it are made as any other.
std::expected<void, std::error_code> private_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::create_directories(dir.parent_path(), ec); ec) return std::unexpected(ec);
    if (auto made = platform::make_private_folder(dir); !made) return std::unexpected(made.error());
    return {};
}

// A record is small; a larger file is no record. A link in its place is not followed.
std::optional<std::string> read_record_file(const fs::path& path) {
    auto text = platform::read_file(path, {.max_bytes = 64 * 1024, .follow_link = false});
    if (!text) return std::nullopt;
    return std::move(*text);
}

// sodium_bin2hex also writes a closing zero byte, hence the extra character that is removed again.
// The digits are in lower case.
std::string hex(const unsigned char* p, std::size_t n) {
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), p, n);
    out.pop_back();
    return out;
}

// Lower case alone is accepted, because verify_pieces compares the text with what hex writes and
// capitals could never match.
bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

// Package, record, refusal note and temporary files all live in this one folder, which lets
// clear_staged drop them together.
fs::path updates_dir(const fs::path& data_dir) { return data_dir / "updates"; }
fs::path staged_bytes_path(const fs::path& data_dir) { return updates_dir(data_dir) / "staged.bin"; }
fs::path staged_meta_path(const fs::path& data_dir) { return updates_dir(data_dir) / "staged.json"; }

std::string staged_json(const StagedUpdate& r) {
    json::OJson j;
    j["version"] = r.version;
    j["channel"] = r.channel;
    j["staged_at"] = r.staged_at;
    j["install_failed"] = r.install_failed;
    j["size"] = r.size;
    j["sha256"] = r.sha256;
    j["signature"] = r.signature;
    // Left out when empty; parse_staged reads a missing field back as an empty string.
    if (!r.install_error.empty()) j["install_error"] = r.install_error;
    return json::dump(j);
}

std::expected<StagedUpdate, std::string> parse_staged(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().message);
    auto obj = json::Object::of(*parsed, "staged");
    if (!obj) return std::unexpected(obj.error().message);
    StagedUpdate r;
    // The fields are read first and tested afterwards in a fixed order, so with several bad fields
    // the first in that order is the one reported.
    auto version = obj->req<std::string>("version");
    auto channel = obj->req<std::string>("channel");
    auto at = obj->req<std::uint64_t>("staged_at");
    auto failed = obj->opt<bool>("install_failed");
    auto size = obj->req<std::uint64_t>("size");
    auto sha = obj->req<std::string>("sha256");
    auto sig = obj->req<std::string>("signature");
    auto install_error = obj->opt<std::string>("install_error");
    if (!version) return std::unexpected(version.error().message);
    if (!channel) return std::unexpected(channel.error().message);
    if (!at) return std::unexpected(at.error().message);
    if (!failed) return std::unexpected(failed.error().message);
    if (!size) return std::unexpected(size.error().message);
    if (!sha) return std::unexpected(sha.error().message);
    if (!sig) return std::unexpected(sig.error().message);
    if (!install_error) return std::unexpected(install_error.error().message);
    // Refused here so that a damaged hash shows up as a bad record and not later as a changed
    // package.
    if (!is_hex64(*sha)) return std::unexpected("invalid value for `sha256`");
    r.version = std::move(*version);
    // The channel goes into the feed's address: an unknown one reads as "stable", as the settings do.
    r.channel = *channel == "beta" ? "beta" : "stable";
    r.staged_at = *at;
    // A record without this field counts as one whose installation has not failed.
    r.install_failed = failed->value_or(false);
    r.size = *size;
    r.sha256 = std::move(*sha);
    r.signature = std::move(*sig);
    r.install_error = install_error->value_or("");
    return r;
}

// Gives a record just when the package and its record are both there and agree in size; anything
// else reads as nothing staged. The content is not hashed here, so callers still need
// verify_staged or verified_copy before using the bytes.
std::optional<StagedUpdate> read_staged(const fs::path& data_dir) {
    struct stat st {};
    // lstat looks at the name itself, so a link in the package's place is refused and not
    // followed.
    if (::lstat(staged_bytes_path(data_dir).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto text = read_record_file(staged_meta_path(data_dir));
    if (!text) return std::nullopt;
    auto r = parse_staged(*text);
    if (!r || r->size != static_cast<std::uint64_t>(st.st_size)) return std::nullopt;
    return std::move(*r);
}

std::expected<void, std::error_code> write_staged_meta(const fs::path& data_dir, const StagedUpdate& record) {
    const auto target = staged_meta_path(data_dir);
    auto replaced = platform::replace_file(target, staged_json(record), {0600, target.filename().string() + ".tmp"});
    if (!replaced) return std::unexpected(replaced.error().error);
    return {};
}

// A folder that is already gone is no error, so clearing twice succeeds. The refusal note and an
// unfinished download go too.
std::expected<void, std::error_code> clear_staged(const fs::path& data_dir) {
    std::error_code ec;
    fs::remove_all(updates_dir(data_dir), ec);
    if (ec) return std::unexpected(ec);
    return {};
}

// Done as far as possible: the function returns nothing, and a note that cannot be written is
// simply not there for read_refused.
void write_refused(const fs::path& data_dir, const RefusedPackage& refused) {
    if (!private_dir(updates_dir(data_dir))) return;
    json::OJson j;
    j["version"] = refused.version;
    j["reason"] = refused.reason;
    j["signature"] = refused.signature;
    // Like every file of the data folder: a reader or a power cut sees the old record or the new one.
    (void)platform::replace_file(updates_dir(data_dir) / "refused.json", json::dump(j), {0600, "refused.json.tmp"});
}

// A note that is missing, too large or malformed reads as none. `signature` may be absent and then
// comes back empty, while `version` and `reason` are required.
std::optional<RefusedPackage> read_refused(const fs::path& data_dir) {
    auto text = read_record_file(updates_dir(data_dir) / "refused.json");
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed) return std::nullopt;
    auto obj = json::Object::of(*parsed, "refused");
    if (!obj) return std::nullopt;
    auto version = obj->req<std::string>("version");
    auto reason = obj->req<std::string>("reason");
    auto signature = obj->opt<std::string>("signature");
    if (!version || !reason || !signature) return std::nullopt;
    return RefusedPackage{std::move(*version), std::move(*reason), signature->value_or("")};
}

// Asks the open descriptor and not the path, so the answer stays right for this file even after
// its name is replaced. A failed query gives 0, the same as an empty file.
std::uint64_t PackageFile::size() const {
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::expected<PackageFile, std::error_code> open_staged_bytes(const fs::path& data_dir) {
    // O_NOFOLLOW makes a link fail. O_NONBLOCK keeps the open from waiting for a writer should a
    // named pipe stand there; the type test below then refuses it.
    PackageFile file(::open(staged_bytes_path(data_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) return std::unexpected(last_error());
    struct stat st {};
    // The type is read from the descriptor, so what is tested is the very file that is handed
    // back, whatever happens to the name in between.
    if (::fstat(file.get(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return file;
}

namespace {

// Size, SHA-256 and signature of what is read from `package`; each piece read goes to `copy` too when given.
std::expected<void, UpdaterError> verify_pieces(const PackageFile& package, const StagedUpdate& record,
                                                const minisign::PublicKey& key, int copy) {
    // Decoded before any reading, so a bad signature costs no pass over the package. It also
    // initialises libsodium before the hashing starts.
    auto sig = minisign::decode_signature(record.signature);
    if (!sig) return std::unexpected(sig.error());
    minisign::Verifier verifier(key, std::move(*sig));
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    std::uint64_t total = 0;
    std::array<char, 64 * 1024> buf;
    for (;;) {
        // pread takes its offset from `total` and leaves the descriptor's own position alone, so
        // one open package can be checked more than once. After an interrupted read `total` is
        // unchanged and the same piece is asked for again.
        ssize_t n = ::pread(package.get(), buf.data(), buf.size(), static_cast<off_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(UpdaterError{UpdaterCause::os, last_error().message(), {}, {}, errno});
        if (n == 0) break;
        const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
        // The copy receives the same buffer that is hashed below. It therefore holds exactly the
        // bytes that were checked, even if the staged file changes meanwhile.
        if (copy >= 0)
            if (auto ec = platform::write_all(copy, piece))
                return std::unexpected(UpdaterError{
                    UpdaterCause::german,
                    "Die Kopie zum Entpacken konnte nicht geschrieben werden: " + os_error_text(ec.value())});
        total += piece.size();
        crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        verifier.update(piece);
        // A file that grows while it is read is not the one staged.
        if (total > record.size) break;
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha, digest);
    // A short, long or altered file is told apart here from a signature problem. The record's hash
    // is no proof of origin, as it lies beside the package; that is left to the signature.
    if (total != record.size || hex(digest, sizeof digest) != record.sha256)
        return std::unexpected(
            UpdaterError{UpdaterCause::german, "Das abgelegte Paket ist unvollständig oder verändert"});
    // The recorded version stands in for the announced one, so a record that names another version
    // than the signed one is refused.
    return verifier.finish(record.version);
}

}  // namespace

std::expected<void, UpdaterError> verify_staged(const PackageFile& package, const StagedUpdate& record,
                                                const minisign::PublicKey& key) {
    // -1 stands for no copy.
    return verify_pieces(package, record, key, -1);
}

std::expected<PackageFile, UpdaterError> verified_copy(const PackageFile& package, const StagedUpdate& record,
                                                       const minisign::PublicKey& key, const fs::path& data_dir) {
    // Without a name nothing else opens it, and it goes with its descriptor, also after a kill.
    PackageFile copy(::open(updates_dir(data_dir).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // EOPNOTSUPP comes from a file system without unnamed files, EISDIR from a kernel that does
    // not know the flag. Other errors, such as a full disk, go straight to the report below.
    if (copy.get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        // A file system without such files: a named one in the private folder, its name gone at once.
        const auto named = updates_dir(data_dir) / "unpack.tmp";
        ::unlink(named.c_str());
        // O_EXCL insists on a new file, which is why a leftover of that name is removed first.
        copy = PackageFile(::open(named.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
        // The data stays reachable through the open descriptor after the name is gone.
        if (copy.get() >= 0) ::unlink(named.c_str());
    }
    if (copy.get() < 0)
        return std::unexpected(UpdaterError{
            UpdaterCause::german, "Die Kopie zum Entpacken konnte nicht angelegt werden: " + os_error_text(errno)});
    // The copy is filled while the check is still running, so it is handed out just after the
    // whole check has passed.
    if (auto verified = verify_pieces(package, record, key, copy.get()); !verified)
        return std::unexpected(verified.error());
    return copy;
}

std::expected<void, UpdaterError> verify_staged(const fs::path& data_dir, const StagedUpdate& record,
                                                const minisign::PublicKey& key) {
    // The opened package is not handed back, so the result speaks for the file as it was during
    // this call. A caller that goes on to read the bytes should open the package itself and use
    // the other overload or verified_copy.
    auto package = open_staged_bytes(data_dir);
    if (!package)
        return std::unexpected(
            UpdaterError{UpdaterCause::os, package.error().message(), {}, {}, package.error().value()});
    return verify_staged(*package, record, key);
}

struct PackageWriter::Hash {
    crypto_hash_sha256_state state;
};

// Takes over the descriptor: from here on the writer closes it, in commit or in the destructor.
PackageWriter::PackageWriter(fs::path data_dir, int fd)
    : data_dir_(std::move(data_dir)), fd_(fd), hash_(std::make_unique<Hash>()) {
    crypto_hash_sha256_init(&hash_->state);
}

// The source is left with -1, so its destructor neither closes the descriptor nor removes the
// temporary file that now belongs to the new writer.
PackageWriter::PackageWriter(PackageWriter&& o) noexcept
    : data_dir_(std::move(o.data_dir_)),
      fd_(std::exchange(o.fd_, -1)),
      size_(o.size_),
      hash_(std::move(o.hash_)),
      digest_(std::move(o.digest_)) {}

PackageWriter::~PackageWriter() {
    // An open descriptor means the package was not moved into place, so the unfinished file is
    // removed. After the rename in commit the value is -1 and nothing is touched.
    if (fd_ >= 0) {
        ::close(fd_);
        auto tmp = staged_bytes_path(data_dir_);
        tmp += ".tmp";
        ::unlink(tmp.c_str());
    }
}

std::expected<PackageWriter, std::error_code> PackageWriter::open(const fs::path& data_dir) {
    if (sodium_init() < 0) return std::unexpected(std::make_error_code(std::errc::not_supported));
    if (auto made = private_dir(updates_dir(data_dir)); !made) return std::unexpected(made.error());
    auto tmp = staged_bytes_path(data_dir);
    tmp += ".tmp";
    // The temporary name is fixed, so a data folder takes one writer at a time. O_TRUNC empties
    // what an interrupted download left behind.
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(last_error());
    // The mode given to open counts just for a file it creates; a leftover would keep its old
    // permissions without this.
    if (::fchmod(fd, 0600) != 0) {
        // Saved before close, which may set errno itself.
        auto err = last_error();
        ::close(fd);
        return std::unexpected(err);
    }
    return PackageWriter(data_dir, fd);
}

// Lies in the same folder as the final name, so the rename in commit stays within one file system.
// open and the destructor build the same name.
fs::path PackageWriter::temp_path() const {
    auto tmp = staged_bytes_path(data_dir_);
    tmp += ".tmp";
    return tmp;
}

// Size and hash move on before the bytes are written. After a failed write they may count more
// than the file holds, so the writer must then be dropped, not written to again or committed.
std::expected<void, std::error_code> PackageWriter::write(std::string_view bytes) {
    crypto_hash_sha256_update(&hash_->state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    size_ += bytes.size();
    return write_all(fd_, bytes);
}

std::string PackageWriter::sha256_hex() {
    // Finishing uses up the hash state, so the result is kept: a caller may ask for it and commit
    // can ask again. No write may follow the first call.
    if (!digest_) {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&hash_->state, digest);
        digest_ = hex(digest, sizeof digest);
    }
    return *digest_;
}

// Works once per writer: afterwards the descriptor is -1, and a second call fails at fsync. An
// error part way leaves either the older package with its record or a folder that read_staged
// takes for nothing staged.
std::expected<void, std::error_code> PackageWriter::commit(StagedUpdate record) {
    // Size and hash are those measured while writing; whatever the caller put into these fields is
    // overwritten.
    record.size = size_;
    record.sha256 = sha256_hex();
    // The data must be on disk before the rename, or a power cut could leave the final name on a
    // file with missing content.
    if (::fsync(fd_) != 0) return std::unexpected(last_error());
    const auto dir = updates_dir(data_dir_);
    // Without its record an older package counts as nothing staged while the new one takes its place.
    if (::unlink(staged_meta_path(data_dir_).c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    // Makes the record's removal durable before the package changes. Otherwise a power cut could
    // leave the old record beside the new package, and read_staged would accept the pair if their
    // sizes happened to match.
    if (auto synced = fsync_dir(dir); !synced) return synced;
    auto tmp = staged_bytes_path(data_dir_);
    tmp += ".tmp";
    // The rename replaces an older package in one step, so the final name holds the whole old file
    // or the whole new one.
    if (::rename(tmp.c_str(), staged_bytes_path(data_dir_).c_str()) != 0) return std::unexpected(last_error());
    ::close(std::exchange(fd_, -1));
    // The new name is made durable before a record points to it. A stop between here and the
    // record leaves a package without one, which read_staged ignores.
    if (auto synced = fsync_dir(dir); !synced) return synced;
    return write_staged_meta(data_dir_, record);
}

}  // namespace desktop::updater
