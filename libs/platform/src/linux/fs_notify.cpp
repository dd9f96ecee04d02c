#include "platform/fs_notify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace platform {

namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

FsChange classify(std::uint32_t mask) {
    if (mask & (IN_CREATE | IN_MOVED_TO)) return FsChange::Created;
    if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM)) return FsChange::Modified;
    if (mask & IN_DELETE) return FsChange::Removed;
    return FsChange::Other;
}

}  // namespace

struct FsNotifyStop::Shared {
    int fd = -1;  // eventfd
    ~Shared() {
        if (fd >= 0) ::close(fd);
    }
};

void FsNotifyStop::request() const {
    std::uint64_t one = 1;
    // A full counter (never in practice) already means "stop requested".
    [[maybe_unused]] auto n = ::write(s_->fd, &one, sizeof one);
}

struct FolderNotifier::Impl {
    int inotify = -1;
    std::shared_ptr<FsNotifyStop::Shared> stop;
    Handler handler;
    std::filesystem::path dir;  // the folder asked for; empty before watch()
    int wd = -1;                // its watch while it is set

    // Sets the watch on `dir`, which may have come back since; errno on failure.
    bool add() {
        constexpr std::uint32_t mask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                       IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        wd = ::inotify_add_watch(inotify, dir.c_str(), mask);
        return wd >= 0;
    }
    ~Impl() {
        if (inotify >= 0) ::close(inotify);
    }
};

FolderNotifier::FolderNotifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderNotifier::FolderNotifier(FolderNotifier&&) noexcept = default;
FolderNotifier& FolderNotifier::operator=(FolderNotifier&&) noexcept = default;
FolderNotifier::~FolderNotifier() = default;

std::expected<FolderNotifier, FsNotifyError> FolderNotifier::create(Handler handler) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify < 0) return std::unexpected(FsNotifyError{errno_text(errno), errno});
    impl->stop = std::make_shared<FsNotifyStop::Shared>();
    impl->stop->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->stop->fd < 0) return std::unexpected(FsNotifyError{errno_text(errno), errno});
    return FolderNotifier(std::move(impl));
}

std::expected<void, FsNotifyError> FolderNotifier::watch(const std::filesystem::path& dir) {
    impl_->dir = dir;
    if (!impl_->add()) return std::unexpected(FsNotifyError{errno_text(errno), errno});
    return {};
}

FsNotifyStop FolderNotifier::stopper() const { return FsNotifyStop(impl_->stop); }

void FolderNotifier::run() {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
        // A folder that is not there (a share not mounted yet) is looked for again now and then; once it is
        // back, everything in it counts as changed.
        if (impl_->wd < 0 && !impl_->dir.empty() && impl_->add() && impl_->handler) impl_->handler(FsChange::Other, {});
        const int timeout = impl_->wd < 0 && !impl_->dir.empty() ? static_cast<int>(kRewatchInterval.count()) : -1;
        pollfd fds[2] = {{impl_->inotify, POLLIN, 0}, {impl_->stop->fd, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLERR | POLLNVAL)) return;
        for (;;) {
            ssize_t n = ::read(impl_->inotify, buf, sizeof buf);
            if (n <= 0) break;  // EAGAIN: drained
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + ev->len;
                if (ev->mask & IN_IGNORED) {
                    // The folder was deleted or unmounted: its watch is gone, and one on a folder made again
                    // under the name must be set anew.
                    if (ev->wd == impl_->wd) impl_->wd = -1;
                    continue;
                }
                FsChange kind = (ev->mask & IN_Q_OVERFLOW) ? FsChange::Other : classify(ev->mask);
                if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) kind = FsChange::Other;
                // A folder moved away is no longer the one under the name.
                if ((ev->mask & IN_MOVE_SELF) && ev->wd == impl_->wd) {
                    ::inotify_rm_watch(impl_->inotify, impl_->wd);
                    impl_->wd = -1;
                }
                // The kernel pads the name with NUL bytes.
                const std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
                if (impl_->handler) impl_->handler(kind, name);
            }
        }
    }
}

}  // namespace platform
