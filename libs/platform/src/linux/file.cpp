#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Random enough that two writers of the same file never pick one name; a clash is retried by the caller.
std::string random_hex() {
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Without the kernel's randomness the counter and the process id still keep names apart within the host.
    if (got < sizeof bytes) {
        static std::atomic<std::uint64_t> counter{0};
        const std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

struct Temporary {
    Fd fd;
    std::string name;
};

std::expected<Temporary, std::error_code> create_temporary(int dir, const std::string& name,
                                                           const ReplaceOptions& options) {
    if (!options.temp_name.empty()) {
        Fd fd(::openat(dir, options.temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       options.mode));
        if (!fd) return std::unexpected(last_error());
        return Temporary{std::move(fd), options.temp_name};
    }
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
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() { return std::exchange(fd_, -1); }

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

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

std::error_code sync_folder(const fs::path& dir) {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return last_error();
    if (::fsync(fd.get()) != 0) return last_error();
    return fd.close();
}

std::expected<Fd, std::error_code> open_folder(const fs::path& dir) { return open_folder_at(AT_FDCWD, dir.native()); }

std::expected<Fd, std::error_code> open_folder_at(int parent, const std::string& name) {
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(last_error());
    return fd;
}

std::expected<void, ReplaceError> replace_file_at(int dir, const std::string& name, std::string_view bytes,
                                                  const ReplaceOptions& options) {
    auto tmp = create_temporary(dir, name, options);
    if (!tmp) return std::unexpected(ReplaceError{ReplaceStep::create, tmp.error()});
    auto drop = [&](ReplaceStep step, std::error_code ec) {
        tmp->fd.reset();
        (void)::unlinkat(dir, tmp->name.c_str(), 0);
        return std::unexpected(ReplaceError{step, ec});
    };
    // fchmod: the mode asked for exactly, whatever the umask took off and whatever a reused leftover had.
    if (::fchmod(tmp->fd.get(), options.mode) != 0) return drop(ReplaceStep::create, last_error());
    if (auto ec = write_all(tmp->fd.get(), bytes)) return drop(ReplaceStep::write, ec);
    if (::fsync(tmp->fd.get()) != 0) return drop(ReplaceStep::sync, last_error());
    if (auto ec = tmp->fd.close()) return drop(ReplaceStep::sync, ec);
    if (::renameat(dir, tmp->name.c_str(), dir, name.c_str()) != 0) return drop(ReplaceStep::rename, last_error());
    if (::fsync(dir) != 0) return std::unexpected(ReplaceError{ReplaceStep::sync_folder, last_error()});
    return {};
}

std::expected<void, ReplaceError> replace_file(const fs::path& path, std::string_view bytes,
                                               const ReplaceOptions& options) {
    const fs::path parent = path.parent_path();
    Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(ReplaceError{ReplaceStep::create, last_error()});
    return replace_file_at(dir.get(), path.filename().string(), bytes, options);
}

}  // namespace platform
