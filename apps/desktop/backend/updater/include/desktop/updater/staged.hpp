// The staged update on disk: the verified package "updates/staged.bin" and its record "updates/staged.json"
// in the data directory. A package is put in place by rename after its record was removed, and the record is
// written last, so a crash at any moment leaves either a complete record-and-package pair or nothing staged.
// The files are 0600 in a 0700 folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "desktop/updater/minisign.hpp"
#include "platform/file.hpp"

namespace desktop::updater {

struct StagedUpdate {
    std::string version;
    std::string channel;  // "stable" or "beta"
    std::uint64_t staged_at = 0;
    bool install_failed = false;
    std::uint64_t size = 0;     // of staged.bin
    std::string sha256;         // of staged.bin, lower-case hex
    std::string signature;      // Base64 of the minisign signature file the package was verified with
    std::string install_error;  // German, why the last install failed and what to do; empty: none known
    bool operator==(const StagedUpdate&) const = default;
};

// The compact record: version, channel, staged_at, install_failed, size, sha256, signature, and install_error
// when there is one.
std::string staged_json(const StagedUpdate& record);
// Strict reading; anything unusable (a channel other than "stable"/"beta" too) is an error text.
std::expected<StagedUpdate, std::string> parse_staged(std::string_view text);

std::filesystem::path updates_dir(const std::filesystem::path& data_dir);
std::filesystem::path staged_bytes_path(const std::filesystem::path& data_dir);
std::filesystem::path staged_meta_path(const std::filesystem::path& data_dir);

// The record, when staged.bin is a regular file of the recorded size and the record reads; else nothing.
std::optional<StagedUpdate> read_staged(const std::filesystem::path& data_dir);
// Writes the record beside staged.bin through a temporary file (fsync, rename, fsync of the folder).
std::expected<void, std::error_code> write_staged_meta(const std::filesystem::path& data_dir,
                                                       const StagedUpdate& record);
// Removes "updates" with everything in it; a missing folder is success.
std::expected<void, std::error_code> clear_staged(const std::filesystem::path& data_dir);

// A package refused for good (its headers, its signature, the version it is signed for): its version, why, and
// the signature the feed named for it, in "updates/refused.json", so that the same package is not fetched again
// (a new signature is a new package). Written in place; a failure to write is of no consequence.
struct RefusedPackage {
    std::string version;
    std::string reason;
    std::string signature;  // empty: any package of the version
    bool operator==(const RefusedPackage&) const = default;
};
void write_refused(const std::filesystem::path& data_dir, const RefusedPackage& refused);
std::optional<RefusedPackage> read_refused(const std::filesystem::path& data_dir);

// An open package: the one descriptor a start verifies, scans and unpacks, so that a file renamed over
// staged.bin meanwhile is never read.
class PackageFile {
public:
    PackageFile() = default;
    explicit PackageFile(int fd) : fd_(fd) {}
    int get() const { return fd_.get(); }
    std::uint64_t size() const;  // as it is now

private:
    platform::Fd fd_;
};

// staged.bin opened without following a link; it must be a regular file.
std::expected<PackageFile, std::error_code> open_staged_bytes(const std::filesystem::path& data_dir);

// Size, SHA-256 and signature of the package against the record, read in pieces from the descriptor (from its
// start, not moving its offset); the verifier's text when it does not hold.
std::expected<void, UpdaterError> verify_staged(const PackageFile& package, const StagedUpdate& record,
                                                const minisign::PublicKey& key);
// The same check, writing each piece it verifies into a private copy (a file without a name in "updates"): a
// write into staged.bin after the check never reaches what is unpacked from the copy. The copy is the answer.
std::expected<PackageFile, UpdaterError> verified_copy(const PackageFile& package, const StagedUpdate& record,
                                                       const minisign::PublicKey& key,
                                                       const std::filesystem::path& data_dir);
// The same for staged.bin, opened once for the check.
std::expected<void, UpdaterError> verify_staged(const std::filesystem::path& data_dir, const StagedUpdate& record,
                                                const minisign::PublicKey& key);

// One package on its way into place: written to "staged.bin.tmp" while it arrives, hashed as it goes.
class PackageWriter {
public:
    // Creates the folder (0700) and the temporary file (0600).
    static std::expected<PackageWriter, std::error_code> open(const std::filesystem::path& data_dir);
    PackageWriter(PackageWriter&&) noexcept;
    PackageWriter& operator=(PackageWriter&&) = delete;
    ~PackageWriter();  // removes the temporary file unless committed

    std::expected<void, std::error_code> write(std::string_view bytes);
    std::uint64_t size() const { return size_; }
    std::filesystem::path temp_path() const;
    int fd() const { return fd_; }  // readable too: the scan reads what was written through it
    std::string sha256_hex();       // once, after the last write

    // fsync, remove the old record, rename to staged.bin, then the record (size and hash filled in here).
    std::expected<void, std::error_code> commit(StagedUpdate record);

private:
    PackageWriter(std::filesystem::path data_dir, int fd);
    struct Hash;
    std::filesystem::path data_dir_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::unique_ptr<Hash> hash_;
    std::optional<std::string> digest_;
};

}  // namespace desktop::updater
