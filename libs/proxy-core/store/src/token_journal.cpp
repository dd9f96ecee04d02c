/*
 * Stores successive payloads as numbered, checksummed records in a fixed-size file of two equal
 * regions, so that the newest whole record can be found again after an interrupted write. Reading
 * scans both regions and takes the chain end with the higher number. Writing needs a descriptor
 * first, from open_in_place when the existing file is fit to continue, or from create, which
 * replaces the file; append and reset refuse without one. The region, offset, next number and
 * high-water mark of written bytes are shared by these methods and move forward only with the
 * file.
 */
#include "token_journal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "sealed_file.hpp"

namespace proxy_core::detail {

namespace {

constexpr std::string_view kRecordMagic = "VTJ1";
constexpr std::size_t kJournalFileSize = 2 * JournalFile::kRegion;
constexpr std::size_t kJournalSumLen = 16;

// Call it straight after the failing system call, since any later call may overwrite errno.
std::string journal_errno_text() { return std::system_category().message(errno); }

// Lowest byte first, whatever the machine's own order: 300 in 4 bytes becomes 2C 01 00 00.
void journal_put_le(char* out, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint64_t journal_get_le(const char* in, std::size_t n) {
    std::uint64_t v = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended where char
    // is signed and set all the higher bits.
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

// Over the header's first 16 bytes and the payload.
std::array<unsigned char, kJournalSumLen> record_checksum(std::string_view head, std::string_view payload) {
    std::array<unsigned char, kJournalSumLen> out{};
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, out.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(head.data()), head.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    crypto_generichash_final(&st, out.data(), out.size());
    return out;
}

// Layout: magic at 0, payload length at 4, number at 8, checksum at 16, payload at kHeader. The
// checksum comes after the first three fields because it covers them. The length has only 4 bytes;
// create and append keep payloads within a region.
std::string journal_record(std::uint64_t seq, std::string_view payload) {
    std::string r(JournalFile::kHeader + payload.size(), '\0');
    std::memcpy(r.data(), kRecordMagic.data(), 4);
    journal_put_le(r.data() + 4, payload.size(), 4);
    journal_put_le(r.data() + 8, seq, 8);
    const auto sum = record_checksum(std::string_view(r.data(), 16), payload);
    std::memcpy(r.data() + 16, sum.data(), sum.size());
    std::memcpy(r.data() + JournalFile::kHeader, payload.data(), payload.size());
    return r;
}

// The payload is a view into the scanned bytes and must not outlive them.
struct JournalNewest {
    std::uint64_t seq = 0;
    std::string_view payload;
    bool found = false;
    std::size_t end = 0;  // behind the chain, within its region
};

// The region's chain from its start: records one number apart, each whole; a torn or stale record ends it.
JournalNewest scan_journal_region(std::string_view region) {
    JournalNewest last;
    std::size_t at = 0;
    while (at + JournalFile::kHeader <= region.size()) {
        const char* h = region.data() + at;
        if (std::string_view(h, 4) != kRecordMagic) break;
        const std::size_t len = journal_get_le(h + 4, 4);
        const std::uint64_t seq = journal_get_le(h + 8, 8);
        // The loop condition keeps this subtraction from wrapping. A zero length ends the chain,
        // and a damaged length cannot lead the checksum past the region.
        if (len == 0 || len > region.size() - at - JournalFile::kHeader) break;
        // The first record may have any number. If a reused region holds new records 9 and 10
        // followed by an old record 4, the scan stops at 10 although record 4 is whole.
        if (last.found && seq != last.seq + 1) break;
        const std::string_view payload(h + JournalFile::kHeader, len);
        const auto sum = record_checksum(std::string_view(h, 16), payload);
        if (sodium_memcmp(sum.data(), h + 16, sum.size()) != 0) break;
        last = JournalNewest{seq, payload, true, at + JournalFile::kHeader + len};
        at += JournalFile::kHeader + len;
    }
    return last;
}

// Closes on every early return. A copy would close the same descriptor twice; ownership is passed
// on by setting fd to -1.
struct JournalFd {
    int fd;
    ~JournalFd() {
        if (fd >= 0) ::close(fd);
    }
};

// pwrite may write less than asked, so the rest is retried from the advanced position: 60 of 100
// bytes at 500 leaves 40 at 560. On false, part of the bytes may already be in the file.
bool journal_write_at(int fd, std::string_view bytes, std::size_t at) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// The newest record of either region, and its region.
std::pair<JournalNewest, std::size_t> journal_newest(std::string_view all) {
    const JournalNewest a = scan_journal_region(all.substr(0, JournalFile::kRegion));
    // The size check matters because substr throws when its start lies behind the end, as with a
    // file shorter than one region.
    const JournalNewest b = all.size() > JournalFile::kRegion
                                ? scan_journal_region(all.substr(JournalFile::kRegion, JournalFile::kRegion))
                                : JournalNewest{};
    if (b.found && (!a.found || b.seq > a.seq)) return {b, 1};
    return {a, 0};
}

}  // namespace

// Yields nothing for a missing or empty file and for one without a whole record, and an error when
// the file cannot be read. Content not recognised as records is returned unchanged.
std::expected<std::optional<std::string>, std::string> JournalFile::read_newest(const std::filesystem::path& path) {
    JournalFd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(journal_errno_text());
    }
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return std::unexpected(journal_errno_text());
    // Larger than any journal ever was: not read at all.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > 2 * kJournalFileSize)
        return std::unexpected(std::string("keine Journal-Datei"));
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(in.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(journal_errno_text());
        // The file became shorter after fstat; only the bytes actually read are examined.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (bytes.empty()) return std::nullopt;
    // Zeros at the start: a file reset (perhaps not to its end when a kill came in between).
    const bool records = bytes.front() == '\0' || std::string_view(bytes).starts_with(kRecordMagic) ||
                         (bytes.size() > kRegion && std::string_view(bytes).substr(kRegion).starts_with(kRecordMagic));
    if (!records) return bytes;  // an older version's journal, or something else: the caller's key decides
    const std::string_view all(bytes);
    const auto [newest, region] = journal_newest(all);
    if (!newest.found) return std::nullopt;
    return std::string(newest.payload);
}

// False means the file is absent or unfit to continue and no descriptor is held; true means append
// may follow.
std::expected<bool, std::string> JournalFile::open_in_place() {
    close();
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? std::expected<bool, std::string>(false) : std::unexpected(journal_errno_text());
    JournalFd held{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(journal_errno_text());
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != kJournalFileSize) return false;
    std::string bytes(kJournalFileSize, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // Unlike in read_newest, a read error here only means the file is not continued.
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    // In place only when nothing but the newest chain is in it: a stale record behind it could otherwise
    // continue a chain of new ones.
    const auto [newest, region] = journal_newest(bytes);
    // With the newest chain in region 1, begin is kRegion, so region 0 must be all zeros. With no
    // record at all, begin and end are both 0 and the whole file must be zero.
    const std::size_t begin = region * kRegion, end = begin + newest.end;
    const auto zero = [&](std::size_t from, std::size_t to) {
        return std::all_of(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to),
                           [](char c) { return c == '\0'; });
    };
    if (!zero(0, begin) || !zero(end, kJournalFileSize)) return false;
    // Taking the descriptor out of the guard keeps it open past the return.
    fd_ = std::exchange(held.fd, -1);
    region_ = region;
    offset_ = newest.end;
    written_ = end;
    seq_ = newest.found ? newest.seq + 1 : 1;
    return true;
}

// An empty `first` makes a journal without records. The number is not restarted: with seq_ at 8,
// the first record gets 8 and the next append 9.
std::expected<void, std::string> JournalFile::create(std::string_view first) {
    close();
    if (first.size() > kRegion - kHeader) return std::unexpected(std::string("Eintrag zu groß"));
    std::string bytes(kJournalFileSize, '\0');
    std::size_t used = 0;
    if (!first.empty()) {
        const std::string r = journal_record(seq_, first);
        bytes.replace(0, r.size(), r);
        used = r.size();
    }
    if (auto ok = replace_file_synced(path_, bytes); !ok) return ok;
    // The replacement is a new file renamed into place, so it has to be opened afresh; a
    // descriptor from before would still refer to the old one.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(journal_errno_text());
    fd_ = fd;
    region_ = 0;
    offset_ = used;
    written_ = used;
    if (used > 0) ++seq_;
    return {};
}

// After another file is renamed over the path, the held descriptor still works but writes to a
// file no longer found there. Device and inode together reveal this.
bool JournalFile::still_at_path() const {
    if (fd_ < 0) return false;
    struct stat held {
    }, named{};
    if (::fstat(fd_, &held) != 0 || ::stat(path_.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
           static_cast<std::size_t>(named.st_size) == kJournalFileSize;
}

std::expected<void, std::string> JournalFile::append(std::string_view payload) {
    if (fd_ < 0) return std::unexpected(std::string("Journal nicht geöffnet"));
    const std::size_t size = kHeader + payload.size();
    if (size > kRegion) return std::unexpected(std::string("Eintrag zu groß"));
    // A record is never split: if it misses the end by one byte, it goes whole to the start of the
    // other region, overwriting what is there.
    if (offset_ + size > kRegion) {
        // The other region takes over; this one keeps the newest record until the new one is whole.
        region_ ^= 1;
        offset_ = 0;
    }
    const std::size_t at = region_ * kRegion + offset_;
    const std::string r = journal_record(seq_, payload);
    if (!journal_write_at(fd_, r, at) || ::fdatasync(fd_) != 0) return std::unexpected(journal_errno_text());
    // Reached only after the sync. A failed append leaves number and offset as they were, so the
    // next one writes over the incomplete record.
    ++seq_;
    offset_ += size;
    written_ = std::max(written_, at + size);
    return {};
}

// Zeroes everything up to the high-water mark, across both regions if the second was used. The
// number keeps counting, so later records stay above the erased ones.
std::expected<void, std::string> JournalFile::reset() {
    if (fd_ < 0) return std::unexpected(std::string("Journal nicht geöffnet"));
    if (written_ > 0) {
        const std::string zeros(written_, '\0');
        if (!journal_write_at(fd_, zeros, 0) || ::fdatasync(fd_) != 0) return std::unexpected(journal_errno_text());
    }
    region_ = 0;
    offset_ = 0;
    written_ = 0;
    return {};
}

// May be called repeatedly. Only the descriptor is dropped; seq_ stays, and create relies on it.
void JournalFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace proxy_core::detail
