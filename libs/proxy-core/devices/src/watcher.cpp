#include "proxy_core/devices/watcher.hpp"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <set>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "platform/file_writers.hpp"
#include "platform/fs_notify.hpp"
#include "platform/utf8.hpp"
#include "proxy_core/store/fsutil.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"

namespace fs = std::filesystem;

namespace proxy_core {

namespace detail {

// What the handle, the polling task and the runtime's shutdown share of one watch.
struct WatchShared {
    std::mutex mutex;
    std::optional<runtime::OneshotSender<runtime::Unit>> stop;  // empty once the watch was told to stop
    std::optional<platform::FsNotifyStop> thread_stop;
    std::thread thread;  // the notification thread until it is joined
    // Names of reported files to count anew (WatchRecount), taken by the polling task at its next look.
    std::mutex again_mutex;
    std::set<std::string> again;

    void stop_watch() {
        std::optional<runtime::OneshotSender<runtime::Unit>> sender;
        {
            std::lock_guard lock(mutex);
            sender.swap(stop);
        }
        // Dropped outside the lock: this wakes the polling task.
    }

    // Safe to call more than once and from several threads; the notification thread never takes `mutex`.
    void end_thread() {
        std::lock_guard lock(mutex);
        if (thread_stop) thread_stop->request();
        if (!thread.joinable()) return;
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();  // never its own join
        else
            thread.join();
    }
};

}  // namespace detail

namespace {

// The watches of one io_context. Its shutdown (the start of the io_context's destruction) stops them and joins
// their notification threads while the rest of the io_context still stands, so that none posts into it later.
class WatchRegistry final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit WatchRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

    // False once the io_context shuts down: the watch then starts no thread.
    bool add(const std::shared_ptr<detail::WatchShared>& watch) {
        std::lock_guard lock(mutex_);
        if (down_) return false;
        std::erase_if(watches_, [](const auto& w) { return w.expired(); });
        watches_.push_back(watch);
        return true;
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<detail::WatchShared>> all;
        {
            std::lock_guard lock(mutex_);
            down_ = true;
            all.swap(watches_);
        }
        for (const auto& weak : all) {
            if (auto w = weak.lock()) {
                // The stop first: it takes the polling task's wait, so the thread's last wake-up posts nothing.
                w->stop_watch();
                w->end_thread();
            }
        }
    }

    std::mutex mutex_;
    bool down_ = false;
    std::vector<std::weak_ptr<detail::WatchShared>> watches_;
};

WatchRegistry& registry_of(const runtime::Executor& ex) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    // Services shut down newest first: registered after the timer service, the registry shuts down while
    // the polling task's timer can still be cancelled.
    { boost::asio::steady_timer first_timer(ex); }
    return boost::asio::use_service<WatchRegistry>(ctx);
}

constexpr std::size_t kEventCapacity = 64;
// One message waits at most: a burst of notifications brings one early pass forward.
constexpr std::size_t kWakeCapacity = 1;
constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

// ---- lower-casing ----

// Unicode lower-casing through glibc's C.UTF-8 tables (ASCII only if that locale is missing).
std::string lower(std::string_view text) {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Most names are ASCII: lower-cased in place, without decoding.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = platform::decode_utf8(text, i);
        i += c.length;
        const char32_t cp = c.valid ? c.code_point : U'\uFFFD';
        char32_t l = cp;
        if (loc)
            l = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
        else if (cp >= U'A' && cp <= U'Z')
            l = cp + 32;
        platform::append_utf8(out, l);
    }
    return out;
}

bool glob_match(std::string_view name, std::string_view pat) {
    std::size_t i = 0, p = 0;
    std::optional<std::pair<std::size_t, std::size_t>> star;  // pattern position of the star, name position
    while (i < name.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = {p, i};
            ++p;
        } else if (p < pat.size() && pat[p] == name[i]) {
            ++p;
            ++i;
        } else if (star) {
            i = star->second + 1;
            star->second = i;
            p = star->first + 1;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

// ---- file checks ----

using Clock = std::chrono::steady_clock;

// A deadline `d` after `t`, held at the clock's end for the longest intervals.
Clock::time_point later(Clock::time_point t, Clock::duration d) {
    return t > Clock::time_point::max() - d ? Clock::time_point::max() : t + d;
}

struct Meta {
    std::uint64_t size = kUnknownSize;
    std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
};

Meta meta_of(const struct stat& st) {
    return Meta{static_cast<std::uint64_t>(st.st_size),
                std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
}

bool exists_meta(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Holds the file opened by the default open test until the event is sent.
class OpenedFile {
public:
    OpenedFile() = default;
    explicit OpenedFile(int fd) : fd_(fd) {}
    OpenedFile(OpenedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    OpenedFile& operator=(OpenedFile&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~OpenedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

std::error_code open_test(const fs::path& p, const OpenCheck& check, OpenedFile& opened) {
    if (check) return check(p);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::system_category());
    opened = OpenedFile(fd);
    return {};
}

struct Candidate {
    Clock::time_point since;  // the last check that saw the size change, or the last counted check
    std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
    std::uint64_t size = 0;
    bool reported = false;
    std::uint8_t stable_checks = 0;  // counted checks with the size unchanged, at most 255
    std::uint8_t open_failures = 0;
    std::optional<Clock::time_point> held_since;  // first counted check that found a writer holding it open
    std::uint64_t seen = 0;                       // the last full pass that listed it
    std::uint8_t recounts = 0;                    // times it was counted anew on request, at most 7
};

Candidate fresh(Clock::time_point now, const Meta& m) {
    Candidate c;
    c.since = now;
    c.mtime = m.mtime;
    c.size = m.size;
    return c;
}

// Ends the notification thread when the polling task ends, however it ends, and before the events channel
// closes.
class ThreadStop {
public:
    explicit ThreadStop(std::shared_ptr<detail::WatchShared> shared) : shared_(std::move(shared)) {}
    ThreadStop(ThreadStop&& o) noexcept = default;
    ThreadStop& operator=(ThreadStop&&) = delete;
    ~ThreadStop() {
        if (shared_) shared_->end_thread();
    }
    detail::WatchShared& shared() const { return *shared_; }

private:
    std::shared_ptr<detail::WatchShared> shared_;
};

// Patterns lower-cased once, so that a pass over many names lower-cases each name only.
bool matches_lowered(std::string_view name, const std::vector<std::string>& lowered) {
    const std::string n = lower(name);  // also replaces invalid UTF-8 by U+FFFD
    for (const auto& p : lowered) {
        if (n.empty()) {
            if (p.find_first_not_of('*') == std::string::npos) return true;
            continue;
        }
        if (glob_match(n, p)) return true;
    }
    return false;
}

// One listing of the folder: the regular files (links are not followed) whose names match, with their metadata,
// in the order of the listing. Read through the folder's descriptor, so that no path is walked per file.
std::vector<std::pair<std::string, Meta>> list_candidates(const fs::path& dir, const std::vector<std::string>& lowered,
                                                          std::error_code& failure) {
    std::vector<std::pair<std::string, Meta>> out;
    failure.clear();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        failure = std::error_code(errno, std::system_category());
        spdlog::warn("Verzeichnis nicht lesbar: {}", failure.message());
        return out;
    }
    const int fd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        const bool have_stat = e->d_type == DT_UNKNOWN;
        if (have_stat && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (have_stat ? !S_ISREG(st.st_mode) : e->d_type != DT_REG) continue;
        if (!matches_lowered(name, lowered)) continue;
        if (!have_stat && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            out.emplace_back(name, Meta{});  // unreadable metadata
            continue;
        }
        out.emplace_back(name, meta_of(st));
    }
    ::closedir(d);
    return out;
}

std::optional<fs::path> set_aside(const fs::path& file) {
    fs::path parent = file.parent_path();
    fs::path target = (parent.empty() ? fs::path(".") : parent) / "fehlgeschlagen";
    std::error_code ec;
    fs::create_directories(target, ec);  // a failure shows in the rename
    auto dest = move_into(file, target);
    if (!dest) {
        spdlog::warn("Verschieben nach fehlgeschlagen/ fehlgeschlagen: {}", dest.error().message());
        return std::nullopt;
    }
    return *dest;
}

// Names of the folder's entries that changed since the polling task last took them, from the notification
// thread.
struct Changes {
    std::mutex mutex;
    std::set<std::string> names;
    std::set<std::string> removed;  // those of `names` that a notification reported as deleted
    bool everything = false;        // notifications were lost or too many names came: look at the whole folder
};

constexpr std::size_t kMaxChangedNames = 1024;

// The polling task's records, by entry name. A file is ready once its size held over two counted checks: the
// first a full interval after the check that saw it change, the second an interval after the first.
class Candidates {
public:
    explicit Candidates(const WatchConfig& cfg) : cfg_(cfg) {
        for (const auto& p : cfg.patterns) lowered_.push_back(lower(p));
    }

    const std::vector<std::string>& lowered_patterns() const { return lowered_; }

    // One check of a regular file whose metadata was just read; the event to send, if any (`opened` keeps the
    // file opened by the open test until then). A full pass passes its number to mark the file as listed.
    std::optional<WatchEvent> check(const std::string& name, const Meta& meta, OpenedFile& opened,
                                    std::uint64_t pass = 0) {
        const auto now = Clock::now();
        if (meta.size == kUnknownSize) {  // unreadable: forgotten, like a file that went away
            forget(name);
            return std::nullopt;
        }
        auto [it, inserted] = known_.try_emplace(name, fresh(now, meta));
        Candidate& c = it->second;
        if (pass) c.seen = pass;
        if (cfg_.gone_only) return std::nullopt;  // known, so that its going is seen; never counted
        if (inserted) {
            counting_.insert(name);
            return std::nullopt;
        }
        const fs::path path = cfg_.dir / name;
        if (c.reported) {
            if (meta.size == c.size && meta.mtime == c.mtime) return std::nullopt;
            spdlog::debug("Datei ersetzt, neuer Kandidat: \"{}\"", path.string());
            c = fresh(now, meta);
            c.seen = pass;
            counting_.insert(name);
            return std::nullopt;
        }
        counting_.insert(name);
        if (meta.size != c.size) {
            c.size = meta.size;
            c.mtime = meta.mtime;
            c.since = now;
            return std::nullopt;
        }
        c.mtime = meta.mtime;  // a changed modification time alone does not restart the count
        if (now - c.since < cfg_.poll_interval) return std::nullopt;
        c.since = now;
        if (c.stable_checks < 255) ++c.stable_checks;
        if (c.stable_checks < 2) return std::nullopt;

        std::error_code err = open_test(path, cfg_.open_check, opened);
        if (!err && held_open(c, path, opened, now)) return std::nullopt;
        if (!err) {
            c.reported = true;
            counting_.erase(name);
            spdlog::debug("Ready: \"{}\"", path.string());
            return WatchReady{path};
        }
        ++c.open_failures;
        spdlog::debug("Öffnen fehlgeschlagen ({}/3): \"{}\": {}", c.open_failures, path.string(), err.message());
        if (c.open_failures < 3) return std::nullopt;  // again at the next counted check
        c.reported = true;
        counting_.erase(name);
        return WatchFailed{path, err.message(), set_aside(path), err};
    }

    // After a full pass: forgets the records of files that went away, whose names it returns. One the listing
    // missed although it is there (created while listing, or no longer a regular file) keeps its record; a due
    // check looks at it.
    std::vector<std::string> end_full_pass(std::uint64_t pass) {
        std::vector<std::string> gone;
        std::erase_if(known_, [&](const auto& kv) {
            if (kv.second.seen == pass || exists_meta(cfg_.dir / kv.first)) return false;
            counting_.erase(kv.first);
            gone.push_back(kv.first);
            return true;
        });
        return gone;
    }

    // A reported file whose result could not be kept: counted anew after a pause of 2^(k-1) - 1 intervals at
    // its k-th time (k at most 7), so that it is reported again 2^(k-1) intervals from now. A watch for files
    // that go away takes the name as known instead: a file put there and taken again between two passes is
    // seen to go even without change notifications.
    void recount(const std::string& name) {
        if (cfg_.gone_only) {
            if (name.find('/') == std::string::npos && !name.empty())
                known_.try_emplace(name, fresh(Clock::now(), Meta{0, std::nullopt}));
            return;
        }
        auto it = known_.find(name);
        if (it == known_.end() || !it->second.reported) return;
        Candidate& c = it->second;
        if (c.recounts < 7) ++c.recounts;
        Clock::time_point since = Clock::now();
        for (int i = 1; i < (1 << (c.recounts - 1)); ++i) since = later(since, cfg_.poll_interval);
        c.since = since;
        c.reported = false;
        c.stable_checks = 1;  // unchanged since it was reported: the next counted check reports it
        c.open_failures = 0;
        c.held_since.reset();
        counting_.insert(name);
        spdlog::debug("Datei wird erneut gemeldet: \"{}\"", (cfg_.dir / name).string());
    }

    // Whether there was a record of it.
    bool forget(const std::string& name) {
        counting_.erase(name);
        return known_.erase(name) > 0;
    }
    void uncount(const std::string& name) { counting_.erase(name); }

    // The files whose next check is due at `now`.
    std::vector<std::string> due(Clock::time_point now) const {
        std::vector<std::string> out;
        for (const auto& n : counting_)
            if (later(known_.at(n).since, cfg_.poll_interval) <= now) out.push_back(n);
        return out;
    }

    // The earliest due check, or `bound` when none comes before it.
    Clock::time_point next_due(Clock::time_point bound) const {
        for (const auto& n : counting_) bound = std::min(bound, later(known_.at(n).since, cfg_.poll_interval));
        return bound;
    }

private:
    // A writer that pauses keeps its file open: not ready while a process holds it open for writing, for at most
    // `held_limit` (a device program that never closes its file still gets its results read).
    bool held_open(Candidate& c, const fs::path& path, const OpenedFile& opened, Clock::time_point now) {
        if (opened.get() < 0 || platform::open_for_writing(opened.get()) != platform::Writers::Some) {
            c.held_since.reset();
            return false;
        }
        if (!c.held_since) {
            c.held_since = now;
            spdlog::debug("Datei ist noch zum Schreiben geöffnet, wartet: \"{}\"", path.string());
        }
        if (now - *c.held_since < cfg_.held_limit) return true;
        spdlog::warn("Datei ist seit langem zum Schreiben geöffnet, wird trotzdem gemeldet: \"{}\"", path.string());
        return false;
    }

    const WatchConfig& cfg_;
    std::vector<std::string> lowered_;
    std::unordered_map<std::string, Candidate> known_;
    std::unordered_set<std::string> counting_;  // not yet reported: a check is due one interval after `since`
};

// Looks at single files without listing the folder: those named by notifications and those due for a check.
// Only regular files (links are not followed) whose names match are candidates. `gone` receives the names that
// are no longer there: known ones, and those a notification reported deleted (a file that came and went between
// two looks, or one the watch had not seen yet).
std::vector<std::pair<std::string, Meta>> look_at(Candidates& cands, const fs::path& dir,
                                                  const std::set<std::string>& changed,
                                                  const std::set<std::string>& removed,
                                                  const std::vector<std::string>& due, std::vector<std::string>& gone) {
    std::set<std::string> names(due.begin(), due.end());
    for (const auto& name : changed)
        if (name.find('/') == std::string::npos && matches_lowered(name, cands.lowered_patterns())) names.insert(name);
    std::vector<std::pair<std::string, Meta>> out;
    for (const auto& name : names) {
        struct stat st {};
        if (::lstat((dir / name).c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                if (cands.forget(name) || removed.contains(name)) gone.push_back(name);
            } else {
                cands.uncount(name);  // the next full pass decides
            }
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            cands.uncount(name);
            continue;
        }
        out.emplace_back(name, meta_of(st));
    }
    return out;
}

runtime::Task<void> poll_task(WatchConfig cfg, runtime::Sender<WatchEvent> events,
                              runtime::Receiver<runtime::Unit> wakeups, runtime::OneshotReceiver<runtime::Unit> stop,
                              std::shared_ptr<Changes> changes, ThreadStop thread_stop_param) {
    // A local, so that it ends the thread when the body ends, before the events sender goes with the frame.
    const ThreadStop thread_stop = std::move(thread_stop_param);
    Candidates cands(cfg);
    bool wake_open = true;
    bool folder_failed = false;
    std::uint64_t pass = 0;
    Clock::time_point next_full = Clock::now();
    for (;;) {
        if (stop.is_ready()) {
            spdlog::debug("Watcher gestoppt");
            co_return;
        }
        std::set<std::string> names;
        std::set<std::string> removed;
        bool everything = false;
        {
            std::lock_guard lock(changes->mutex);
            names.swap(changes->names);
            removed.swap(changes->removed);
            everything = std::exchange(changes->everything, false);
        }
        {
            detail::WatchShared& shared = thread_stop.shared();
            std::set<std::string> again;
            {
                std::lock_guard lock(shared.again_mutex);
                again.swap(shared.again);
            }
            for (const auto& name : again) cands.recount(name);
        }
        // The grid pass lists the folder; between grid passes, notifications and due checks look at single files.
        const bool full = everything || Clock::now() >= next_full;
        if (full) ++pass;
        std::vector<std::string> gone;
        std::error_code unlisted;
        const auto files = full ? list_candidates(cfg.dir, cands.lowered_patterns(), unlisted)
                                : look_at(cands, cfg.dir, names, removed, cands.due(Clock::now()), gone);
        if (full && cfg.on_folder && static_cast<bool>(unlisted) != folder_failed) {
            folder_failed = static_cast<bool>(unlisted);
            cfg.on_folder(folder_failed ? std::optional<std::error_code>(unlisted) : std::nullopt);
        }
        bool receiver_gone = false;
        for (const auto& [name, meta] : files) {
            OpenedFile opened;
            std::optional<WatchEvent> ev = cands.check(name, meta, opened, full ? pass : 0);
            if (ev && !co_await events.send(std::move(*ev))) {
                receiver_gone = true;  // the pass ends
                break;
            }
        }
        if (full) {
            gone = cands.end_full_pass(pass);
            next_full = later(Clock::now(), cfg.poll_interval);
        }
        if (cfg.gone_only && !receiver_gone)
            for (const auto& name : gone) {
                WatchEvent ev = WatchGone{cfg.dir / name};
                if (!co_await events.send(std::move(ev))) break;
            }

        const auto wait = cands.next_due(next_full) - Clock::now();
        if (wake_open) {
            auto r = co_await runtime::select(runtime::timer_case(wait), wakeups.recv_case(), stop.recv_case());
            if (r.index() == 1) {
                if (std::get<1>(r))
                    spdlog::debug("Änderungsbenachrichtigung erhalten, Durchlauf folgt sofort");
                else
                    wake_open = false;  // the notification thread has ended: no wake-up, the wait goes on
            } else if (r.index() == 2) {
                co_return;
            }
        } else {
            auto r = co_await runtime::select(runtime::timer_case(wait), stop.recv_case());
            if (r.index() == 1) co_return;
        }
    }
}

// Starts the thread that holds the change notification; its end closes the wake-up channel.
void start_notifications(detail::WatchShared& shared, const fs::path& dir, runtime::Sender<runtime::Unit> wake,
                         std::shared_ptr<Changes> changes, bool removals,
                         std::function<void(const std::string&)> polling_only) {
    auto notifier = platform::FolderNotifier::create(
        [wake, changes, removals](platform::FsChange change, std::string_view name) mutable {
            // A watch for ready files leaves a removal to its next full pass.
            if (change == platform::FsChange::Removed && !removals) return;
            {
                std::lock_guard lock(changes->mutex);
                if (change == platform::FsChange::Other) {
                    changes->everything = true;  // lost events, or the folder itself changed
                } else if (name.empty()) {
                    return;  // the folder's own metadata
                } else if (changes->names.size() < kMaxChangedNames) {
                    changes->names.emplace(name);
                    if (change == platform::FsChange::Removed) changes->removed.emplace(name);
                } else {
                    changes->everything = true;
                }
            }
            runtime::Unit u;
            // One message waits at most: a burst of notifications brings one early pass forward.
            wake.try_send(std::move(u));
        });
    if (!notifier) {
        spdlog::warn("Änderungsüberwachung konnte nicht gestartet werden: {}", notifier.error().message);
        if (polling_only) polling_only("die Änderungsüberwachung des Systems ist erschöpft");
        return;
    }
    std::lock_guard lock(shared.mutex);
    shared.thread_stop = notifier->stopper();
    try {
        shared.thread = std::thread([n = std::move(*notifier), dir, polling_only = std::move(polling_only)]() mutable {
            // Named so that an on-call engineer (and the tests) can tell it from the runtime's threads.
            pthread_setname_np(pthread_self(), kNotifyThreadName);
            // A folder missing now (a share mounted later) is watched once it is there.
            if (auto w = n.watch(dir); !w) {
                spdlog::warn("Änderungsüberwachung kann das Verzeichnis nicht beobachten: {}", w.error().message);
                // Used-up watches, not a missing folder: only the passes see changes from now on.
                if (polling_only && (w.error().code == ENOSPC || w.error().code == ENOMEM))
                    polling_only("die Grenze der Änderungsüberwachung des Systems ist erreicht");
            }
            n.run();
            spdlog::debug("Benachrichtigungs-Thread endet");
        });
    } catch (const std::system_error& e) {
        spdlog::warn("Änderungsüberwachung konnte nicht gestartet werden: {}", e.what());
    }
}

}  // namespace

bool matches_pattern(std::string_view name, const std::vector<std::string>& patterns) {
    std::vector<std::string> lowered;
    for (const auto& p : patterns) lowered.push_back(lower(p));
    return matches_lowered(name, lowered);
}

WatchHandle::WatchHandle(std::shared_ptr<detail::WatchShared> shared) : shared_(std::move(shared)) {}
WatchHandle::WatchHandle(WatchHandle&&) noexcept = default;
WatchHandle& WatchHandle::operator=(WatchHandle&& o) noexcept {
    if (this != &o) {
        if (shared_) shared_->stop_watch();
        shared_ = std::move(o.shared_);
    }
    return *this;
}
WatchHandle::~WatchHandle() {
    if (shared_) shared_->stop_watch();
}
WatchRecount WatchHandle::recount() const { return WatchRecount(shared_); }

void WatchRecount::again(const fs::path& path) const {
    auto shared = shared_.lock();
    if (!shared) return;
    std::lock_guard lock(shared->again_mutex);
    shared->again.insert(path.filename().string());
}

std::pair<runtime::Receiver<WatchEvent>, WatchHandle> watch(const runtime::Executor& ex, WatchConfig config) {
    auto [events_tx, events_rx] = runtime::channel<WatchEvent>(kEventCapacity);
    auto [stop_tx, stop_rx] = runtime::oneshot<runtime::Unit>();
    auto [wake_tx, wake_rx] = runtime::channel<runtime::Unit>(kWakeCapacity);
    auto shared = std::make_shared<detail::WatchShared>();
    shared->stop.emplace(std::move(stop_tx));
    auto changes = std::make_shared<Changes>();
    if (registry_of(ex).add(shared))
        start_notifications(*shared, config.dir, std::move(wake_tx), changes, config.gone_only, config.on_polling_only);
    boost::asio::co_spawn(ex,
                          poll_task(std::move(config), std::move(events_tx), std::move(wake_rx), std::move(stop_rx),
                                    std::move(changes), ThreadStop(shared)),
                          boost::asio::detached);
    return {std::move(events_rx), WatchHandle(std::move(shared))};
}

}  // namespace proxy_core
