#include "desktop/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "desktop/shell/main_loop.hpp"
#include "platform/error_text.hpp"
#include "platform/file.hpp"

namespace desktop::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxHandover = 64 * 1024;

// German for the person who started the program; the system's own words go to the log.
std::string errno_text(const std::string& what) {
    const std::error_code ec(errno, std::generic_category());
    spdlog::warn("{}: {}", what, ec.message());
    return what + ": " + platform::german_error_text(ec);
}

// The socket's name says which data folder its program serves: programs of other folders listen beside it.
std::string socket_name(const fs::path& data_dir) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a, stable across builds
    for (unsigned char c : data_dir.lexically_normal().string()) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char name[32];
    std::snprintf(name, sizeof name, "socket-%016llx", static_cast<unsigned long long>(h));
    return name;
}

// The first of the runtime folder, the data folder and the system's temporary folder in which the socket's
// path fits an address: every start of the same data folder picks the same.
std::expected<fs::path, std::string> private_dir(const std::string& app_id, const fs::path& data_dir) {
    std::vector<fs::path> dirs;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/' && fs::is_directory(run))
        dirs.push_back(fs::path(run) / (app_id + ".instance"));
    if (!data_dir.empty()) dirs.push_back(data_dir / (app_id + ".instance"));
    // Shared by all users: the name says whose it is, and the checks below refuse one that is not ours.
    dirs.push_back(fs::path("/tmp") / (app_id + "-" + std::to_string(::getuid()) + ".instance"));
    fs::path dir;
    for (const auto& d : dirs) {
        if ((d / socket_name(data_dir)).string().size() < sizeof(sockaddr_un{}.sun_path)) {
            dir = d;
            break;
        }
    }
    if (dir.empty()) return std::unexpected(std::string("Kein Ordner für die Übergabe an dieses Programm"));
    const fs::path base = dir.parent_path();
    std::error_code ec;
    fs::create_directories(base, ec);
    if (auto made = platform::make_private_folder(dir, true); !made) {
        const int e = made.error().value();
        if (e == ELOOP || e == ENOTDIR || e == EPERM)
            return std::unexpected(dir.string() + " gehört nicht diesem Benutzer");
        errno = e;
        return std::unexpected(errno_text(dir.string()));
    }
    return dir;
}

bool fill_address(sockaddr_un& addr, const fs::path& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

std::string encode(const Handover& h) {
    std::string out = h.cwd;
    out += '\0';
    for (const auto& a : h.args) {
        out += a;
        out += '\0';
    }
    return out;
}

Handover decode(const std::string& data) {
    Handover h;
    std::size_t start = 0;
    bool first = true;
    while (start < data.size()) {
        std::size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        std::string part = data.substr(start, end - start);
        if (first)
            h.cwd = std::move(part);
        else
            h.args.push_back(std::move(part));
        first = false;
        start = end + 1;
    }
    return h;
}

// Waits for `fd` to become ready for `events` until the deadline; false on time-out or error.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

// The running instance: it holds the data folder's lock until it is destroyed (or the process dies) and, when
// its socket could be made, listens for later starts.
class Listener final : public SingleInstance {
public:
    Listener(int lock_fd, int listen_fd, fs::path socket, std::function<void(Handover)> on_second)
        : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_(std::move(socket)), on_second_(std::move(on_second)) {
        if (listen_fd_ < 0) return;
        if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }

    ~Listener() override {
        if (stop_[1] >= 0) {
            char c = 1;
            (void)!::write(stop_[1], &c, 1);
        }
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) ::unlink(socket_.c_str());
        for (int fd : {listen_fd_, stop_[0], stop_[1], lock_fd_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    fs::path socket_path() const override { return socket_; }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            int rc = ::poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || (fds[1].revents & POLLIN)) return;
            if (!(fds[0].revents & POLLIN)) continue;
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            handle(client);
            ::close(client);
        }
    }

    void handle(int client) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string data;
        char buf[4096];
        while (data.size() <= kMaxHandover && wait_fd(client, POLLIN, deadline)) {
            ssize_t n = ::read(client, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        if (data.size() > kMaxHandover) return;
        (void)!::write(client, "ok", 2);
        if (on_second_) invoke_on_main([fn = on_second_, h = decode(data)]() mutable { fn(std::move(h)); });
    }

    int lock_fd_, listen_fd_;
    fs::path socket_;
    std::function<void(Handover)> on_second_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// How long a start tries to hand over, all steps together, before it gives up and ends.
constexpr auto kHandoverTime = std::chrono::seconds(10);

enum class Ready { yes, timed_out, cancelled };

// Waits for `fd` to become ready for `events` until the deadline, or until `cancel` (when given) is readable.
Ready wait_or_cancel(int fd, short events, std::chrono::steady_clock::time_point deadline, int cancel) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Ready::timed_out;
        pollfd p[2] = {{fd, events, 0}, {cancel, POLLIN, 0}};
        int rc = ::poll(p, cancel >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (rc < 0 && errno != EINTR) return Ready::timed_out;
        if (rc <= 0) continue;
        if (cancel >= 0 && p[1].revents != 0) return Ready::cancelled;
        if (p[0].revents != 0) return Ready::yes;
    }
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Hands over to the running instance within one deadline whatever it does: it may still be starting (connecting
// is retried), be stopped with its queue of connections full (a blocking connect would wait for it for ever) or
// never answer. Nothing here blocks: every step waits in poll, and `cancel` readable ends the attempt.
std::expected<void, std::string> hand_over(const fs::path& socket, const Handover& mine, int cancel) {
    sockaddr_un addr{};
    if (!fill_address(addr, socket)) return std::unexpected(socket.string() + ": Pfad zu lang");
    const auto deadline = std::chrono::steady_clock::now() + kHandoverTime;
    const auto no_answer = [] {
        return std::unexpected(std::string("Das Programm läuft bereits, antwortet aber nicht"));
    };
    const auto cancelled = [] { return std::unexpected(std::string(kHandoverCancelled)); };
    const auto not_confirmed = [] {
        return std::unexpected(std::string("Das laufende Programm hat die Übergabe nicht bestätigt"));
    };
    const std::string data = encode(mine);
    for (;;) {
        Socket fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) return std::unexpected(errno_text("socket"));
        int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno == EINPROGRESS) {
            const Ready r = wait_or_cancel(fd.get(), POLLOUT, deadline, cancel);
            if (r == Ready::cancelled) return cancelled();
            if (r == Ready::timed_out) return no_answer();
            int err = 0;
            socklen_t len = sizeof err;
            rc = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
        }
        if (rc != 0) {
            // Not listening yet, or its queue is full (EAGAIN): again shortly, until the deadline.
            const auto pause = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            if (cancel < 0)
                std::this_thread::sleep_until(pause);
            else if (wait_or_cancel(cancel, POLLIN, pause, -1) == Ready::yes)
                return cancelled();
            if (std::chrono::steady_clock::now() >= deadline) return no_answer();
            continue;
        }
        std::size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ::send(fd.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return not_confirmed();
            const Ready r = wait_or_cancel(fd.get(), POLLOUT, deadline, cancel);
            if (r == Ready::cancelled) return cancelled();
            if (r == Ready::timed_out) return not_confirmed();
        }
        ::shutdown(fd.get(), SHUT_WR);
        char ack[2];
        std::size_t got = 0;
        while (got < sizeof ack) {
            const Ready r = wait_or_cancel(fd.get(), POLLIN, deadline, cancel);
            if (r == Ready::cancelled) return cancelled();
            if (r == Ready::timed_out) return not_confirmed();
            ssize_t n = ::read(fd.get(), ack + got, sizeof ack - got);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return not_confirmed();
            got += static_cast<std::size_t>(n);
        }
        return {};
    }
}

// Opens the socket of the running instance, a stale one of a crashed run replaced; -1 and the reason when not.
int listen_on(const fs::path& socket, std::string& why) {
    ::unlink(socket.c_str());
    sockaddr_un addr{};
    if (!fill_address(addr, socket)) {
        why = socket.string() + ": Pfad zu lang";
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        why = errno_text(socket.string());
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::expected<Claim, std::string> claim_single_instance(const std::string& app_id, const fs::path& data_dir,
                                                        const Handover& mine, std::function<void(Handover)> on_second,
                                                        int cancel_fd) {
    // The lock in the data folder decides who runs; the kernel drops it with the process, so a dead holder
    // never blocks. Close-on-exec: no child of ours keeps it.
    const fs::path lock = data_dir / kLockFile;
    int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        // Opened without following links: ELOOP says a link stands where the file should be.
        if (errno == ELOOP)
            return std::unexpected("Datenordner kann nicht gesperrt werden: " + lock.string() +
                                   ": Verweis statt Datei (symbolischer Link)");
        return std::unexpected("Datenordner kann nicht gesperrt werden: " + errno_text(lock.string()));
    }
    int rc;
    while ((rc = ::flock(lock_fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    const int err = rc != 0 ? errno : 0;
    auto dir = private_dir(app_id, data_dir);
    if (rc != 0) {
        ::close(lock_fd);
        errno = err;
        if (err != EWOULDBLOCK)
            return std::unexpected("Datenordner kann nicht gesperrt werden: " + errno_text(lock.string()));
        // Another program runs for this folder: it shows its window, or this start says why not and ends.
        Claim busy;
        if (!dir)
            busy.notice = dir.error();
        else if (auto ok = hand_over(*dir / socket_name(data_dir), mine, cancel_fd); !ok)
            busy.notice = ok.error();
        return busy;
    }
    // The lock is ours: without a socket later starts still end, they only cannot hand over.
    Claim running;
    const fs::path socket = dir ? *dir / socket_name(data_dir) : fs::path();
    std::string why = dir ? std::string() : dir.error();
    const int fd = dir ? listen_on(socket, why) : -1;
    if (fd < 0) running.notice = "Übergabe an dieses Programm nicht möglich: " + why;
    running.instance.reset(new Listener(lock_fd, fd, socket, std::move(on_second)));
    return running;
}

}  // namespace desktop::shell
