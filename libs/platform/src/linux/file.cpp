/*
 * Reads, creates, replaces and moves files through Linux system calls, and returns failures as
 * error values. A descriptor sits in an Fd, which closes it on every early return, while paths
 * where a late write error matters close it explicitly. Replacement goes through a temporary file
 * in the target's folder: write, sync, close, rename, then sync the folder, and that order is what
 * keeps the old content intact until the new one is on disk. Checks on type, owner and size use
 * the opened descriptor, so they apply to the very object that is then used.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <utility>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Call it directly after the failed system call: any later call, even one that cleans up, may
// overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Random enough that two writers of the same file never pick one name; a clash is retried by the caller.
std::string random_hex() {
    unsigned char bytes[8];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until all 8 are there.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Without the kernel's randomness the counter and the process id still keep names apart within the host.
    if (got < sizeof bytes) {
        static std::atomic<std::uint64_t> counter{0};
        // The process id fills the upper half and separates processes; the counter separates calls
        // within one. This overwrites all 8 bytes, including those getrandom did deliver.
        const std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // High half first, so 0xa3 becomes "a3" and 8 bytes give 16 digits.
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

// Destroying it closes the descriptor but leaves the file on disk; replace_file_at removes the
// file by its name on failure.
struct Temporary {
    Fd fd;
    std::string name;
};

std::expected<Temporary, std::error_code> create_temporary(int dir, const std::string& name,
                                                           const ReplaceOptions& options) {
    // A fixed name is opened with O_TRUNC instead of O_EXCL, so a leftover from an earlier run is
    // emptied and reused. Two writers given the same temp_name would therefore share one file.
    if (!options.temp_name.empty()) {
        Fd fd(::openat(dir, options.temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       options.mode));
        if (!fd) return std::unexpected(last_error());
        return Temporary{std::move(fd), options.temp_name};
    }
    // O_EXCL makes the kernel refuse a name that exists, and only that refusal (EEXIST) earns a
    // new random name. Other errors would repeat with each name, so they end the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tmp = "." + name + "." + random_hex() + ".tmp";
        Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
        if (fd) return Temporary{std::move(fd), std::move(tmp)};
        if (errno != EEXIST) return std::unexpected(last_error());
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    // reset closes the descriptor held so far before taking the new one; the source is left at -1
    // and closes nothing later.
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() { return std::exchange(fd_, -1); }

// Drops any error from close; use close() where it matters. The descriptor passed in must not be
// the one already held, or it would be closed and then kept.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::error_code Fd::close() {
    if (fd_ < 0) return {};
    // Linux frees the descriptor even when close fails: it is never closed twice.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? std::error_code{} : last_error();
}

// write may take only part of the data: if it accepts 6 of 10 bytes, the next round starts at the
// remaining 4. After an error, what was already written stays in the file. Empty input makes no
// system call.
std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // No progress and no errno: treated as an error, since retrying could loop forever.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Follows symbolic links, so a dangling link counts as absent. A failed look-up, such as a folder
// that may not be searched, also gives false.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// Makes changes to the folder's entries, such as a new or renamed file, durable; syncing a file
// alone does not promise that for its name. An empty path means the current folder.
std::error_code sync_folder(const fs::path& dir) {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return last_error();
    if (::fsync(fd.get()) != 0) return last_error();
    return fd.close();
}

std::expected<Fd, std::error_code> open_folder(const fs::path& dir) { return open_folder_at(AT_FDCWD, dir.native()); }

std::expected<Fd, std::error_code> open_folder_at(int parent, const std::string& name) {
    // O_NOFOLLOW concerns the last component only: a link there fails, while links earlier in the
    // path are followed.
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(last_error());
    return fd;
}

std::expected<std::string, ReadError> read_all(int fd, std::size_t max_bytes) {
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        // One byte past the cap tells a file at the limit from a larger one.
        const std::size_t room = max_bytes - std::min(max_bytes, bytes.size()) + 1;
        // With a cap of 10 the first read asks for at most 11 bytes. A 10-byte file then leaves
        // room for 1, reads 0 and is returned; an 11-byte file exceeds the cap and is refused.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadError{ReadFault::system, last_error()});
        }
        // Only a zero read is the end; a short one just means another round.
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > max_bytes)
            return std::unexpected(ReadError{ReadFault::too_large, std::make_error_code(std::errc::file_too_large)});
    }
}

std::expected<std::string, ReadError> read_file(const fs::path& path, const ReadOptions& options) {
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO, which the type
    // check below then rejects.
    const int flags =
        O_RDONLY | O_CLOEXEC | (options.follow_link ? 0 : O_NOFOLLOW) | (options.regular_only ? O_NONBLOCK : 0);
    Fd fd(::open(path.c_str(), flags));
    if (!fd) return std::unexpected(ReadError{ReadFault::system, last_error()});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadError{ReadFault::system, last_error()});
    if (options.regular_only && !S_ISREG(st.st_mode))
        return std::unexpected(ReadError{ReadFault::system, std::make_error_code(std::errc::invalid_argument)});
    // Refuses a large file before reading it. The size is only a first look: read_all enforces the
    // cap again on what really arrives, which covers a growing file and non-regular ones.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > options.max_bytes)
        return std::unexpected(ReadError{ReadFault::too_large, std::make_error_code(std::errc::file_too_large)});
    return read_all(fd.get(), options.max_bytes);
}

std::error_code create_new_file(const fs::path& path, std::string_view bytes, const CreateOptions& options) {
    return create_new_file(
        path, [bytes](int fd) { return write_all(fd, bytes); }, options);
}

// `fill` writes through the borrowed descriptor and must not close it, as mode, sync and close are
// handled here. The first error wins and skips the later steps, except the close.
std::error_code create_new_file(const fs::path& path, const std::function<std::error_code(int)>& fill,
                                const CreateOptions& options) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!fd) return last_error();
    std::error_code ec;
    // open takes the umask off the mode: 0666 under umask 022 gives 0644. fchmod sets it exactly.
    if (options.exact_mode && ::fchmod(fd.get(), options.mode) != 0) ec = last_error();
    if (!ec) ec = fill(fd.get());
    if (!ec && options.sync && ::fsync(fd.get()) != 0) ec = last_error();
    if (auto closed = fd.close(); !ec) ec = closed;
    // O_EXCL proved that this call created the file, so the clean-up does not remove one that was
    // there before.
    if (ec) (void)::unlink(path.c_str());
    return ec;
}

// An existing folder is accepted, and `created` tells the caller which case it was. The mode
// comparison includes the setuid, setgid and sticky bits, so 02700 is also set to 0700.
std::expected<PrivateFolder, std::error_code> make_private_folder_at(int parent, const std::string& name,
                                                                     bool own_only) {
    PrivateFolder out;
    if (::mkdirat(parent, name.c_str(), 0700) == 0)
        out.created = true;
    else if (errno != EEXIST)
        return std::unexpected(last_error());
    // EEXIST says only that the name is taken; this open fails if it is a file or a symbolic link.
    auto folder = open_folder_at(parent, name);
    if (!folder) return std::unexpected(folder.error());
    out.fd = std::move(*folder);
    struct stat st {};
    if (::fstat(out.fd.get(), &st) != 0) return std::unexpected(last_error());
    if (own_only && st.st_uid != ::geteuid())
        return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    // mkdir takes the umask off 0700, and an older folder may be wider: it is to be exactly 0700.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(out.fd.get(), 0700) != 0) return std::unexpected(last_error());
    return out;
}

std::expected<PrivateFolder, std::error_code> make_private_folder(const fs::path& dir, bool own_only) {
    return make_private_folder_at(AT_FDCWD, dir.native(), own_only);
}

namespace {

// A rename that never replaces `to`: 0, or the errno (EEXIST when `to` is taken). A file system without exclusive
// renames (some network shares) gets the plain rename after a look: a writer in between may lose that name.
int rename_exclusive(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    struct stat st {};
    // lstat, not stat: a dangling link also occupies the name.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

// Asks options.name for candidate n until one is free. A companion is the path plus a suffix:
// moving "a.db" to "b.db" with suffix "-x" also moves "a.db-x" to "b.db-x". An empty candidate or
// no attempts left gives file_exists.
std::expected<fs::path, std::error_code> move_aside(const fs::path& file, const fs::path& dir,
                                                    const AsideOptions& options) {
    auto with = [](const fs::path& p, const std::string& suffix) { return fs::path(p.native() + suffix); };
    auto failed = [](int err) { return std::unexpected(std::error_code(err, std::system_category())); };
    for (unsigned n = 0; n < options.attempts; ++n) {
        const std::string name = options.name ? options.name(n) : std::string();
        if (name.empty()) break;
        const fs::path kept = dir / name;
        struct stat st {};
        bool taken = ::lstat(kept.c_str(), &st) == 0;
        for (const auto& suffix : options.companions) taken = taken || ::lstat(with(kept, suffix).c_str(), &st) == 0;
        if (taken) continue;
        // The companions first: the file's name must never meet another file's companion.
        for (const auto& suffix : options.companions) {
            const int err = rename_exclusive(with(file, suffix), with(kept, suffix));
            // A companion need not exist, so ENOENT is passed over; for the file itself, below, it
            // is a failure.
            if (err == 0 || err == ENOENT) continue;
            if (err != EEXIST) return failed(err);
            taken = true;
            break;
        }
        if (taken) continue;
        const int err = rename_exclusive(file, kept);
        if (err == 0) return kept;
        if (err != EEXIST) return failed(err);
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<void, ReplaceError> replace_file_at(int dir, const std::string& name, std::string_view bytes,
                                                  const ReplaceOptions& options) {
    auto tmp = create_temporary(dir, name, options);
    if (!tmp) return std::unexpected(ReplaceError{ReplaceStep::create, tmp.error()});
    // `ec` is evaluated before the call, so closing and unlinking here cannot change the errno
    // being reported.
    auto drop = [&](ReplaceStep step, std::error_code ec) {
        tmp->fd.reset();
        (void)::unlinkat(dir, tmp->name.c_str(), 0);
        return std::unexpected(ReplaceError{step, ec});
    };
    // fchmod: the mode asked for exactly, whatever the umask took off and whatever a reused leftover had.
    if (::fchmod(tmp->fd.get(), options.mode) != 0) return drop(ReplaceStep::create, last_error());
    if (auto ec = write_all(tmp->fd.get(), bytes)) return drop(ReplaceStep::write, ec);
    // Must precede the rename: otherwise a crash could leave the final name pointing at content
    // that never reached the disk.
    if (::fsync(tmp->fd.get()) != 0) return drop(ReplaceStep::sync, last_error());
    if (auto ec = tmp->fd.close()) return drop(ReplaceStep::sync, ec);
    if (::renameat(dir, tmp->name.c_str(), dir, name.c_str()) != 0) return drop(ReplaceStep::rename, last_error());
    // No drop here: the temporary name is gone and the new content is already in place, only its
    // durability is uncertain. `dir` must be a real folder descriptor, since fsync rejects
    // AT_FDCWD.
    if (::fsync(dir) != 0) return std::unexpected(ReplaceError{ReplaceStep::sync_folder, last_error()});
    return {};
}

std::expected<void, ReplaceError> replace_file(const fs::path& path, std::string_view bytes,
                                               const ReplaceOptions& options) {
    // A bare "a.txt" has an empty parent, hence ".". Links in the parent path are followed, but a
    // link at the final name is itself replaced by the rename.
    const fs::path parent = path.parent_path();
    Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(ReplaceError{ReplaceStep::create, last_error()});
    return replace_file_at(dir.get(), path.filename().string(), bytes, options);
}

}  // namespace platform
