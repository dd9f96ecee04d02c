/*
 * Watches a folder for files whose names match given patterns and reports a file as ready once its
 * size has held still and it opens, or as failed after three refused opens. watch() builds the
 * event, stop and wake-up channels, then starts a notification thread and a polling task. The
 * polling task makes the decisions; the thread merely cuts its waiting short, so watching goes on
 * by interval when the thread cannot start. Dropping the handle stops the task, whose end joins
 * the thread, and the registry forces the same at io_context shutdown.
 */
#include "proxy_core/watcher.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "platform/fs_notify.hpp"
#include "proxy_core/fsutil.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"

namespace fs = std::filesystem;

namespace proxy_core {

namespace detail {

// What the handle, the polling task and the runtime's shutdown share of one watch.
struct WatchShared {
    // Guards the three members below. start_notifications, stop_watch and end_thread may run on
    // different threads.
    std::mutex mutex;
    std::optional<runtime::OneshotSender<runtime::Unit>> stop;  // empty once the watch was told to stop
    std::optional<platform::FsNotifyStop> thread_stop;
    std::thread thread;  // the notification thread until it is joined

    // Sends no value: destroying the sender is the signal. The swap leaves `stop` empty, so a
    // second call finds nothing to drop and does nothing.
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
        // The stop request has to come before the join, which otherwise waits for a thread still
        // sitting in run().
        if (thread_stop) thread_stop->request();
        if (!thread.joinable()) return;
        // std::thread::join throws when a thread joins itself, and a std::thread destroyed while
        // joinable terminates the process, so detaching is the way out here.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();  // never its own join
        else thread.join();
    }
};

}  // namespace detail

namespace {

// The watches of one io_context. Its shutdown (the start of the io_context's destruction) stops them and joins
// their notification threads while the rest of the io_context still stands, so that none posts into it later.
class WatchRegistry final : public boost::asio::execution_context::service {
public:
    // Asio finds the service of a context by the address of this object, hence one static id for
    // the class.
    static inline boost::asio::execution_context::id id;
    explicit WatchRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

    // False once the io_context shuts down: the watch then starts no thread.
    bool add(const std::shared_ptr<detail::WatchShared>& watch) {
        std::lock_guard lock(mutex_);
        if (down_) return false;
        // Each add clears out the watches that have ended, so the list does not grow with every
        // watch ever started.
        std::erase_if(watches_, [](const auto& w) { return w.expired(); });
        watches_.push_back(watch);
        return true;
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<detail::WatchShared>> all;
        {
            // Setting the flag and taking the list under one lock leaves no gap: a concurrent
            // add() either lands in `all` and is stopped below, or gets false. The joins then run
            // without the lock.
            std::lock_guard lock(mutex_);
            down_ = true;
            all.swap(watches_);
        }
        for (const auto& weak : all) {
            // An expired entry belongs to a watch whose task and handle are both gone, so there is
            // nothing left to end.
            if (auto w = weak.lock()) {
                // The stop first: it takes the polling task's wait, so the thread's last wake-up posts nothing.
                w->stop_watch();
                w->end_thread();
            }
        }
    }

    std::mutex mutex_;
    bool down_ = false;
    // Weak, so that the registry does not keep a finished watch alive.
    std::vector<std::weak_ptr<detail::WatchShared>> watches_;
};

// The first call for an io_context creates its registry, later calls get the same one.
WatchRegistry& registry_of(const runtime::Executor& ex) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    // Services shut down newest first: registered after the timer service, the registry shuts down while
    // the polling task's timer can still be cancelled.
    { boost::asio::steady_timer first_timer(ex); }
    return boost::asio::use_service<WatchRegistry>(ctx);
}

constexpr std::size_t kEventCapacity = 64;
constexpr std::size_t kWakeCapacity = 16;
// Stands for a failed stat. st_size is signed, so no real file reaches this value, and a failed
// stat differs from any size seen before.
constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

// ---- UTF-8 and lower-casing ----

// Decodes `s`, replacing every invalid sequence by U+FFFD.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length; a stray continuation byte or 0xF8 and
        // above gives 0, which is invalid. Example: C3 A4 has C3 >> 5 == 6, so length 2 and start
        // value 3; the second byte makes it (3 << 6) | 0x24 = 0xE4.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // A sequence cut off by the end of the text is invalid too; this test also keeps s[i + k]
        // in range.
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        // Rejects overlong forms, surrogates and values past U+10FFFF. C0 AF, for instance,
        // decodes to 0x2F, which is below 0x80 and must not pass as a slash.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(U'\uFFFD');
            // Continuation bytes are skipped with the bad lead, so one broken sequence yields one
            // U+FFFD. E2 82 41 becomes U+FFFD followed by 'A'.
            ++i;  // resynchronise at the next byte
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Appends to `out` and does not check `cp`; callers pass values that come from decode_utf8. 0xE4
// takes the two-byte branch and gives C3 A4.
void encode_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// File names on Linux are arbitrary bytes. Decoding and encoding again turns them into valid
// UTF-8, and leaves text that was valid already unchanged.
std::string to_text(std::string_view bytes) {
    std::string out;
    for (char32_t cp : decode_utf8(bytes)) encode_utf8(cp, out);
    return out;
}

// Unicode lower-casing through glibc's C.UTF-8 tables (ASCII only if that locale is missing).
std::string lower(std::string_view text) {
    // Created on the first call and kept for the life of the process; a null result selects the
    // ASCII branch below.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : decode_utf8(text)) {
        char32_t l = cp;
        if (loc) l = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
        else if (cp >= U'A' && cp <= U'Z') l = cp + 32;
        encode_utf8(l, out);
    }
    return out;
}

// Matches bytewise with '*' as the sole wildcard; '?' and brackets are ordinary characters. Case
// is the caller's business: matches_pattern lowers both sides first. On a mismatch it goes back to
// the last star, which is enough because an earlier star never needs to take more. With "a.b.gdt"
// and "*.gdt" the star first takes "a", fails at 'b' against 'g', and then grows to "a.b".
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
            // Lets the star take one more byte and retries the pattern just behind it.
            i = star->second + 1;
            star->second = i;
            p = star->first + 1;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    // Name used up: what remains of the pattern may be stars alone, since they match nothing as
    // well.
    return p == pat.size();
}

// ---- file checks ----

struct Meta {
    // The defaults are what a failed stat returns: unknown size and no modification time.
    std::uint64_t size = kUnknownSize;
    std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
};

Meta read_meta(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return Meta{static_cast<std::uint64_t>(st.st_size),
                std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
}

// Any stat error counts as "gone", not just a missing file.
bool exists_meta(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Holds the file opened by the default open test until the event is sent.
class OpenedFile {
public:
    OpenedFile() = default;
    explicit OpenedFile(int fd) : fd_(fd) {}
    // The source is set to -1, so exactly one object closes the descriptor.
    OpenedFile(OpenedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    OpenedFile& operator=(OpenedFile&& o) noexcept {
        // The descriptor held before moves to `o` and is closed when that object is destroyed.
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~OpenedFile() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

// A configured check replaces the open entirely, and `opened` then stays empty. In the default
// case the descriptor is handed to the caller, and O_CLOEXEC keeps it out of programs the process
// starts.
std::error_code open_test(const fs::path& p, const OpenCheck& check, OpenedFile& opened) {
    if (check) return check(p);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::system_category());
    opened = OpenedFile(fd);
    return {};
}

// What the polling task remembers of one path between passes. `since` starts the interval now
// being measured, `stable_checks` counts intervals without a size change, and `reported` marks a
// file whose event has been issued.
struct Candidate {
    std::chrono::steady_clock::time_point since;
    std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
    std::uint64_t size = 0;
    bool reported = false;
    std::uint8_t stable_checks = 0;
    std::uint8_t open_failures = 0;
};

// Resets both counters and `reported`, so a replaced file goes through the whole waiting time
// again.
Candidate fresh(std::chrono::steady_clock::time_point now, const Meta& m) {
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
    // The moved-from object holds a null pointer and its destructor does nothing.
    ThreadStop(ThreadStop&& o) noexcept = default;
    // Assignment would drop the old pointer without ending its thread.
    ThreadStop& operator=(ThreadStop&&) = delete;
    ~ThreadStop() {
        if (shared_) shared_->end_thread();
    }

private:
    std::shared_ptr<detail::WatchShared> shared_;
};

// Looks at the folder itself, not at subfolders, so files put into "fehlgeschlagen" are not picked
// up again. An unreadable folder gives an empty list and the next pass tries anew.
std::vector<fs::path> list_candidates(const fs::path& dir, const std::vector<std::string>& patterns) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        spdlog::warn("Verzeichnis nicht lesbar: {}", ec.message());
        return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code tec;
        auto st = it->symlink_status(tec);  // links are not followed
        if (tec || st.type() != fs::file_type::regular) continue;
        auto name = it->path().filename().string();
        if (!matches_pattern(to_text(name), patterns)) continue;
        // The path keeps the raw bytes of the name; the repaired text served for matching alone
        // and might not name the file on disk.
        out.push_back(dir / it->path().filename());
    }
    return out;
}

// Moves a file that would not open into a subfolder beside it and returns the new path, or nullopt
// if the move failed and the file stayed put.
std::optional<fs::path> set_aside(const fs::path& file) {
    fs::path parent = file.parent_path();
    fs::path target = (parent.empty() ? fs::path(".") : parent) / "fehlgeschlagen";
    std::error_code ec;
    fs::create_directories(target, ec);  // a failure shows in the rename
    // On POSIX a rename replaces an existing target without asking, so the name has to be settled
    // beforehand.
    fs::path dest = unique_dest_in(target, file.filename().string());
    fs::rename(file, dest, ec);
    if (ec) {
        spdlog::warn("Verschieben nach fehlgeschlagen/ fehlgeschlagen: {}", ec.message());
        return std::nullopt;
    }
    return dest;
}

// Parameters are taken by value because the coroutine outlives the call to watch(). With an
// interval of 2 s, a file first seen at 0 s has one stable check at 2 s and two at 4 s, when it is
// opened. If that fails, the tries at 6 s and 8 s follow, and the third failure sets it aside.
runtime::Task<void> poll_task(WatchConfig cfg, runtime::Sender<WatchEvent> events,
                              runtime::Receiver<runtime::Unit> wakeups, runtime::OneshotReceiver<runtime::Unit> stop,
                              ThreadStop thread_stop_param) {
    // A local, so that it ends the thread when the body ends, before the events sender goes with the frame.
    const ThreadStop thread_stop = std::move(thread_stop_param);
    std::map<fs::path, Candidate> known;
    bool wake_open = true;
    for (;;) {
        // Catches a stop that came while the last pass was busy, before the folder is read again.
        if (stop.is_ready()) {
            spdlog::debug("Watcher gestoppt");
            co_return;
        }
        for (const auto& path : list_candidates(cfg.dir, cfg.patterns)) {
            Meta meta = read_meta(path);
            auto now = std::chrono::steady_clock::now();
            auto [it, inserted] = known.try_emplace(path, fresh(now, meta));
            Candidate& c = it->second;
            // A reported file is left alone until its size or modification time changes; then it
            // counts as a new file under the old name.
            if (c.reported) {
                if (meta.size == c.size && meta.mtime == c.mtime) continue;
                spdlog::debug("Datei ersetzt, neuer Kandidat: \"{}\"", path.string());
                c = fresh(now, meta);
                continue;
            }
            // Still being written: the stability count and the interval start over.
            if (meta.size != c.size) {
                c.size = meta.size;
                c.mtime = meta.mtime;
                c.stable_checks = 0;
                c.since = now;
                continue;
            }
            c.mtime = meta.mtime;
            // Wake-ups can trigger passes in quick succession. They must not count as stable
            // checks, so a full interval has to lie between two counts.
            if (now - c.since < cfg.poll_interval) continue;
            c.since = now;
            // Stops at 255, since wrapping to 0 would make a stable file look new.
            if (c.stable_checks < 255) ++c.stable_checks;
            if (c.stable_checks < 2) continue;

            // Lives to the end of this loop turn, so the descriptor stays open across the send.
            OpenedFile opened;
            std::error_code err = open_test(path, cfg.open_check, opened);
            if (!err) {
                c.reported = true;
                spdlog::debug("Ready: \"{}\"", path.string());
                WatchEvent ev = WatchReady{path};
                if (!co_await events.send(std::move(ev))) break;
                continue;
            }
            ++c.open_failures;
            spdlog::debug("Öffnen fehlgeschlagen ({}/3): \"{}\": {}", c.open_failures, path.string(), err.message());
            if (c.open_failures < 3) continue;
            c.reported = true;
            // The file is moved before the event goes out, so the receiver learns its new place,
            // or nullopt if it could not be moved. In that case `reported` prevents a second event
            // for it.
            WatchEvent ev = WatchFailed{path, err.message(), set_aside(path)};
            if (!co_await events.send(std::move(ev))) break;
        }
        // Forgets paths that no longer exist, so a later file of the same name starts from zero
        // and the map stays small.
        std::erase_if(known, [](const auto& kv) { return !exists_meta(kv.first); });

        // Once the wake-up channel is closed its receive would be ready at once and the loop would
        // spin, so the wait then leaves it out.
        if (wake_open) {
            auto r = co_await runtime::select(runtime::timer_case(cfg.poll_interval), wakeups.recv_case(),
                                              stop.recv_case());
            if (r.index() == 1) {
                if (std::get<1>(r)) spdlog::debug("Änderungsbenachrichtigung erhalten, Durchlauf folgt sofort");
                else wake_open = false;  // the notification thread has ended
            } else if (r.index() == 2) {
                co_return;
            }
        } else {
            auto r = co_await runtime::select(runtime::timer_case(cfg.poll_interval), stop.recv_case());
            if (r.index() == 1) co_return;
        }
    }
}

// Starts the thread that holds the change notification; its end closes the wake-up channel.
void start_notifications(detail::WatchShared& shared, const fs::path& dir, runtime::Sender<runtime::Unit> wake) {
    auto notifier = platform::FolderNotifier::create([wake](platform::FsChange change) mutable {
        // Other kinds of change bring no new content to check, and the regular pass covers them.
        if (change == platform::FsChange::Created || change == platform::FsChange::Modified) {
            runtime::Unit u;
            wake.try_send(std::move(u));  // full or closed: the next pass comes by the interval anyway
        }
    });
    if (!notifier) {
        spdlog::warn("Änderungsüberwachung konnte nicht gestartet werden: {}", notifier.error().message);
        return;
    }
    // Held until the thread is stored, so end_thread() sees the stopper and the thread together or
    // neither.
    std::lock_guard lock(shared.mutex);
    shared.thread_stop = notifier->stopper();
    try {
        // The notifier moves into the thread, which is why the stopper is taken first. `dir` is
        // copied because the caller's config is moved away while the thread runs.
        shared.thread = std::thread([n = std::move(*notifier), dir]() mutable {
            if (auto w = n.watch(dir); !w) {
                spdlog::warn("Änderungsüberwachung kann das Verzeichnis nicht beobachten: {}", w.error().message);
                return;
            }
            n.run();
            spdlog::debug("Benachrichtigungs-Thread endet");
        });
    } catch (const std::system_error& e) {
        // `thread` stays non-joinable, so end_thread() has nothing to wait for and polling goes on
        // by interval.
        spdlog::warn("Änderungsüberwachung konnte nicht gestartet werden: {}", e.what());
    }
}

}  // namespace

// Ignores case and needs one matching pattern; an empty pattern list matches nothing.
bool matches_pattern(std::string_view name, const std::vector<std::string>& patterns) {
    const std::string n = lower(name);
    for (const auto& raw : patterns) {
        const std::string p = lower(raw);
        // An empty name fits patterns made of stars alone, and the empty pattern.
        if (n.empty()) {
            if (p.find_first_not_of('*') == std::string::npos) return true;
            continue;
        }
        if (glob_match(n, p)) return true;
    }
    return false;
}

WatchHandle::WatchHandle(std::shared_ptr<detail::WatchShared> shared) : shared_(std::move(shared)) {}
WatchHandle::WatchHandle(WatchHandle&&) noexcept = default;
// The watch held until now is stopped first, as its last handle goes here.
WatchHandle& WatchHandle::operator=(WatchHandle&& o) noexcept {
    if (this != &o) {
        if (shared_) shared_->stop_watch();
        shared_ = std::move(o.shared_);
    }
    return *this;
}
// Signals the stop and returns without waiting; the polling task joins the thread when it ends. A
// moved-from handle stops nothing.
WatchHandle::~WatchHandle() {
    if (shared_) shared_->stop_watch();
}

std::pair<runtime::Receiver<WatchEvent>, WatchHandle> watch(const runtime::Executor& ex, WatchConfig config) {
    auto [events_tx, events_rx] = runtime::channel<WatchEvent>(kEventCapacity);
    auto [stop_tx, stop_rx] = runtime::oneshot<runtime::Unit>();
    auto [wake_tx, wake_rx] = runtime::channel<runtime::Unit>(kWakeCapacity);
    auto shared = std::make_shared<detail::WatchShared>();
    // Must be in place before add(): from then on a shutdown may call stop_watch(), which would
    // find nothing to drop.
    shared->stop.emplace(std::move(stop_tx));
    // `config.dir` is read here, before the config moves into the task. If the registry refuses,
    // the wake-up sender dies with this function and the task would wait by interval alone.
    if (registry_of(ex).add(shared)) start_notifications(*shared, config.dir, std::move(wake_tx));
    boost::asio::co_spawn(ex,
                          poll_task(std::move(config), std::move(events_tx), std::move(wake_rx), std::move(stop_rx),
                                    ThreadStop(shared)),
                          boost::asio::detached);
    return {std::move(events_rx), WatchHandle(std::move(shared))};
}

}  // namespace proxy_core
