/*
 * Reports errors, sessions and crashes to a Sentry service. The free functions work on one
 * Reporter for the process: capture fills an event from the scope and redacts it, and the gate
 * decides whether it is queued, held or discarded, while a thread of its own posts the queue.
 * Crash handlers write a file from a scope text prepared beforehand; a later enable(true) reads,
 * deletes and reports it. Call init or init_with before install_crash_capture, because the crash
 * file is set on the Reporter in place at that moment and a replacement does not inherit it.
 */
#include "desktop/sentry_report.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include "desktop/scrub.hpp"
#include "proxy_core/http.hpp"
#include "proxy_core/variant.hpp"

namespace desktop::sentry_report {

using proxy_core::json::OJson;

namespace {

constexpr std::string_view kNotConfigured = "Fehlerberichte sind in diesem Bau nicht konfiguriert";
constexpr std::string_view kBadDsn = "Fehlerberichte sind falsch konfiguriert (ungültige DSN)";

// Returns two digits for each byte, so 16 bytes give the 32 digits of an event id. The static runs
// sodium_init once, before the first random bytes are drawn, even with several threads calling.
std::string random_hex(std::size_t bytes) {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    return out;
}

// A version 4 UUID: digit 12 holds the version, and digit 16 must be one of 8, 9, a or b. A '7'
// there has character code 55, 55 % 4 is 3, and so it becomes 'b'.
std::string uuid_text() {
    std::string h = random_hex(16);
    h[12] = '4';
    h[16] = "89ab"[static_cast<unsigned char>(h[16]) % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// UTC, as the "Z" says. gmtime_r fills the local tm, where gmtime would share one buffer between
// threads.
std::string iso_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Writes on a single line, which the envelopes rely on because a line break separates their parts.
// Invalid UTF-8 is replaced; the default handler would throw.
std::string dump(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }

std::string machine() {
    utsname u{};
    if (uname(&u) != 0) return "unknown";
    return u.machine;
}
std::string kernel_release() {
    utsname u{};
    if (uname(&u) != 0) return "";
    return u.release;
}

// Leaves out spaces, line breaks and "%": the key goes into a request header and the other parts
// into a URL, both without further escaping.
bool valid_key_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

}  // namespace

// ---- DSN --------------------------------------------------------------------------------------------------

std::optional<Dsn> parse_dsn(std::string_view text) {
    // Takes the text apart from left to right and gives up at the first part that does not fit.
    // After the scheme, "key:secret@host/sub/7" yields public_key "key", host "host", path "/sub"
    // and project_id "7", from which envelope_url builds the path "/sub/api/7/envelope/".
    Dsn d;
    d.text = std::string(text);
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    d.scheme = std::string(text.substr(0, scheme_end));
    if (d.scheme != "http" && d.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(scheme_end + 3);
    auto at = rest.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view user = rest.substr(0, at);
    auto colon = user.find(':');
    // Without a colon the position is npos and the whole user part is the key; with one, what
    // follows it is not used as a key.
    d.public_key = std::string(user.substr(0, colon));
    if (d.public_key.empty()) return std::nullopt;
    for (char c : d.public_key)
        if (!valid_key_char(c)) return std::nullopt;
    rest = rest.substr(at + 1);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    d.host = std::string(rest.substr(0, slash));
    if (d.host.empty()) return std::nullopt;
    // Colon and brackets are let through for a port and for IPv6 hosts.
    for (char c : d.host)
        if (!(valid_key_char(c) || c == '.' || c == ':' || c == '[' || c == ']')) return std::nullopt;
    std::string_view path = rest.substr(slash);  // "/…/project"
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    // The path starts with a slash, so this finds one. For "/7" it is at 0, which leaves path
    // empty and project_id "7".
    auto last = path.rfind('/');
    d.project_id = std::string(path.substr(last + 1));
    d.path = std::string(path.substr(0, last));
    if (d.project_id.empty()) return std::nullopt;
    for (char c : d.project_id)
        if (!valid_key_char(c)) return std::nullopt;
    for (char c : d.path)
        if (!(valid_key_char(c) || c == '/' || c == '.')) return std::nullopt;
    return d;
}

// Scheme and host, with the port if the DSN has one. An empty text means that there is no service
// to reach, be the DSN a placeholder or unreadable.
std::string report_origin(std::string_view dsn) {
    if (dsn.find("PLATZHALTER") != std::string_view::npos) return "";
    auto d = parse_dsn(dsn);
    return d ? d->scheme + "://" + d->host : "";
}


std::string Dsn::envelope_url() const { return scheme + "://" + host + path + "/api/" + project_id + "/envelope/"; }

// ---- sender -----------------------------------------------------------------------------------------------

// The thread that sends queued envelopes one after another over the project's HTTP client. Callers only append
// to the bounded queue; a failed envelope is tried again a bounded number of times, then dropped.
struct Reporter::Sender {
    ClientOptions options;
    Dsn dsn;
    // Empty when the HTTP client could not be made; each attempt then fails and the envelope ends
    // as a drop.
    std::optional<proxy_core::http::Client> client;
    std::mutex mutex;
    // Shared by the worker waiting for envelopes, its wait between attempts, and close waiting for
    // the queue to drain. Hence notify_all: notify_one could wake the wrong waiter.
    std::condition_variable wake;
    std::deque<std::string> queue;
    // True from taking an envelope off the queue until its outcome is counted. Without it close
    // would see an empty queue and take the last transfer for finished.
    bool busy = false;
    bool closing = false;  // no retry waits any longer
    bool stop = false;     // leave now, cancel what is in flight
    // Both counters belong to the Reporter that owns this sender; create sets them before the
    // thread starts.
    std::atomic<std::size_t>* sent = nullptr;
    std::atomic<std::size_t>* dropped = nullptr;
    std::function<void(std::size_t)> on_drop;  // counts the drop for the log, never under `mutex`
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    std::thread thread;

    // False when the queue is full or closing has begun. The envelope offered is the one lost,
    // those already queued stay; the caller counts the drop.
    bool push(std::string envelope) {
        {
            std::lock_guard lock(mutex);
            if (stop || closing) return false;
            if (queue.size() >= options.queue_capacity) return false;
            queue.push_back(std::move(envelope));
        }
        wake.notify_all();
        return true;
    }

    // One attempt; true when the service took it or refused it for good (4xx other than 429).
    bool attempt(const std::string& envelope) {
        if (!client) return false;
        auto request = proxy_core::http::Request::post(dsn.envelope_url());
        request.headers.emplace_back("X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=vartel-connect/" +
                                                          options.release + ", sentry_key=" + dsn.public_key);
        request.body = proxy_core::http::RawBody{"application/x-sentry-envelope", envelope};
        request.timeout = options.request_timeout;
        std::optional<proxy_core::http::Result> result;
        // The lambda is a named local because the coroutine reaches its captures through the
        // closure, which must therefore live until io.run() has returned. The request is a copy,
        // since send takes it over.
        auto task = [&, request]() mutable -> boost::asio::awaitable<void> {
            {
                std::lock_guard lock(mutex);
                if (stop) co_return;
            }
            result = co_await client->send(std::move(request));
        };
        // After a run has used up its work the context counts as stopped; without the restart the
        // next io.run() would return at once and send nothing.
        io.restart();
        boost::asio::co_spawn(io, task(), boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
        // A cancellation can throw out of the coroutine's entry, outside the task: it would end this thread and
        // the whole process. The attempt then counts as failed.
        try {
            io.run();
        } catch (const std::exception&) {
            result.reset();
        }
        if (!result || !*result) return false;
        auto status = (*result)->status;
        // Success and final refusal end the attempts; 429 and 5xx are passing states worth another
        // try.
        if (status >= 200 && status <= 299) return true;
        if (status == 429 || status >= 500) return false;
        return true;  // refused for good: sending it again changes nothing
    }

    // With max_attempts 3 and a delay of d, a failing envelope is tried, waits d, is tried, waits
    // 2d and is tried a last time, with no wait after it. The mutex is free during each attempt,
    // so callers can push while a transfer runs.
    void run() {
        for (;;) {
            std::string envelope;
            {
                std::unique_lock lock(mutex);
                // Both conditions are checked under the mutex, so a push or stop just before the
                // wait is not missed.
                wake.wait(lock, [&] { return stop || !queue.empty(); });
                if (stop) return;
                envelope = std::move(queue.front());
                queue.pop_front();
                busy = true;
            }
            bool done = false;
            auto delay = options.retry_delay;
            for (int i = 0; i < options.max_attempts && !done; ++i) {
                done = attempt(envelope);
                if (done) break;
                std::unique_lock lock(mutex);
                // Once closing has begun, an envelope gets no second attempt, but those still
                // queued each get their first until stop is set.
                if (stop || closing) break;
                if (i + 1 < options.max_attempts) {
                    // The predicate ignores new envelopes: a push wakes this wait without cutting
                    // the delay short.
                    wake.wait_for(lock, delay, [&] { return stop || closing; });
                    delay *= 2;
                }
            }
            if (done) {
                ++*sent;
            } else {
                ++*dropped;
                if (on_drop) on_drop(1);
            }
            {
                // Cleared after the outcome is counted, so close finds the counters settled when
                // it sees the sender idle.
                std::lock_guard lock(mutex);
                busy = false;
            }
            wake.notify_all();
        }
    }

    // Gives the worker up to `limit` to empty the queue, then stops it and counts what is left as
    // dropped. A limit of 0 goes on to the stop at once. A second call is harmless, as the thread
    // is already joined and the queue empty. It joins the worker and so must not run on it.
    void close(std::chrono::milliseconds limit) {
        {
            std::unique_lock lock(mutex);
            closing = true;
            wake.notify_all();
            wake.wait_for(lock, limit, [&] { return queue.empty() && !busy; });
            // Set under the mutex, so that the worker cannot check it, find it false and then
            // sleep through the notification.
            stop = true;
        }
        wake.notify_all();
        // Cancels a transfer still in flight; the task checks `stop` first, so one that has not begun does not.
        boost::asio::post(io, [this] { cancel.emit(boost::asio::cancellation_type::all); });
        if (thread.joinable()) thread.join();
        std::size_t left = 0;
        {
            std::lock_guard lock(mutex);
            // The worker has ended and push refuses by now, so this number is final.
            left = queue.size();
            *dropped += left;
            queue.clear();
        }
        if (left > 0 && on_drop) on_drop(left);
    }
};

// ---- Reporter ---------------------------------------------------------------------------------------------

std::expected<std::unique_ptr<Reporter>, std::string> Reporter::create(ClientOptions options) {
    // A build without a DSN or with the placeholder is told apart from one with a malformed DSN by
    // the text returned.
    if (options.dsn.empty() || options.dsn.find("PLATZHALTER") != std::string::npos)
        return std::unexpected(std::string(kNotConfigured));
    auto dsn = parse_dsn(options.dsn);
    if (!dsn) return std::unexpected(std::string(kBadDsn));
    std::unique_ptr<Reporter> r(new Reporter());
    r->dsn_ = *dsn;
    r->options_ = options;
    r->scope_tags_ = {{"os", "linux"}, {"arch", machine()}};
    r->contexts_ = OJson{{"os", OJson{{"name", "Linux"}, {"kernel_version", kernel_release()}}},
                         {"device", OJson{{"arch", machine()}}}};
    auto sender = std::make_unique<Sender>();
    sender->options = options;
    sender->dsn = *dsn;
    proxy_core::http::ClientOptions http;
    http.connect_timeout = options.connect_timeout;
    http.default_timeout = options.request_timeout;
    http.ca_file = options.ca_file;
    http.user_agent = "VartelConnect/" + options.release;
    // A failure here does not fail create: the sender runs without a client and its envelopes are
    // counted as dropped.
    if (auto c = proxy_core::http::Client::create(http)) sender->client = std::move(*c);
    sender->sent = &r->sent_;
    sender->dropped = &r->dropped_;
    // The plain pointer holds because the Reporter stays at its heap address when the unique_ptr
    // moves, and its destructor joins the thread first.
    Reporter* owner = r.get();
    sender->on_drop = [owner](std::size_t n) { owner->note_dropped(n); };
    Sender* s = sender.get();
    // Started after all fields of the sender are set, since the thread reads them without a lock.
    // Moving the unique_ptr afterwards does not move the Sender itself.
    sender->thread = std::thread([s] { s->run(); });
    r->sender_ = std::move(sender);
    return r;
}

// A Reporter whose sender_ is null: capture and enqueue return at once, while gate, breadcrumbs
// and crash scope go on working.
std::unique_ptr<Reporter> Reporter::without_client() { return std::unique_ptr<Reporter>(new Reporter()); }

// Closing can add drops, so the remaining count is logged after it. After an earlier shutdown both
// steps find nothing left to do.
Reporter::~Reporter() {
    if (sender_) sender_->close(std::chrono::milliseconds(0));
    flush_drop_count();
}

// Logs at most one line a minute and sums up in between. A drop at 0 s logs 1; drops at 10 s and
// 50 s are merely counted; one at 70 s logs 3. The line is written after the lock is released.
void Reporter::note_dropped(std::size_t count) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t report = 0;
    {
        std::lock_guard lock(drop_mutex_);
        unlogged_drops_ += count;
        if (last_drop_line_ && now - *last_drop_line_ < std::chrono::minutes(1)) return;
        last_drop_line_ = now;
        report = std::exchange(unlogged_drops_, 0);
    }
    spdlog::warn("Fehlerberichte verworfen: {} seit der letzten Meldung", report);
}

// Logs what note_dropped still holds back, without regard to the minute, since no later drop may
// come to carry the number.
void Reporter::flush_drop_count() {
    std::size_t report = 0;
    {
        std::lock_guard lock(drop_mutex_);
        report = std::exchange(unlogged_drops_, 0);
    }
    if (report > 0) spdlog::warn("Fehlerberichte verworfen: {} seit der letzten Meldung", report);
}

std::size_t Reporter::held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void Reporter::set_crash_file(std::filesystem::path file) {
    std::lock_guard lock(mutex_);
    crash_file_ = std::move(file);
}

// Does not look at the gate; callers decide beforehand whether something may be sent. Without a
// sender the envelope goes away uncounted, and a refused push counts as one drop.
void Reporter::enqueue(std::string envelope) {
    if (!sender_) return;
    if (!sender_->push(std::move(envelope))) {
        ++dropped_;
        note_dropped(1);
    }
}

// Three lines: head, item header and payload. "length" is the payload's size in bytes without the
// line break after it, so the payload must be dumped before the item header is built.
std::string Reporter::event_envelope(const Event& event) const {
    OJson head{{"event_id", event.event_id}, {"sent_at", iso_now()}, {"dsn", dsn_ ? dsn_->text : ""}};
    std::string payload = dump(event.to_json());
    OJson item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    return dump(head) + "\n" + dump(item) + "\n" + payload + "\n";
}

// Start and end of a session are tied together by `sid` and `started`, so the end must repeat both
// as they were first sent. `init` is true for the opening record alone.
std::string Reporter::session_envelope(const std::string& sid, const std::string& started, std::string_view status,
                                       bool init, int errors) const {
    OJson session{{"sid", sid},
                  {"init", init},
                  {"started", started},
                  {"timestamp", iso_now()},
                  {"status", std::string(status)},
                  {"errors", errors},
                  {"attrs", OJson{{"release", options_.release}, {"environment", options_.environment}}}};
    std::string payload = dump(session);
    OJson head{{"sent_at", iso_now()}, {"dsn", dsn_ ? dsn_->text : ""}};
    OJson item{{"type", "session"}, {"length", payload.size()}};
    return dump(head) + "\n" + dump(item) + "\n" + payload + "\n";
}

// Fills in what is missing, then asks the gate, then redacts. Events that enable releases from
// held_ come through here a second time; their id and time are set by then and stay as they were.
void Reporter::capture(Event event) {
    if (!sender_) return;  // no client in this build: nothing leaves, nothing is held
    if (event.event_id.empty()) event.event_id = random_hex(16);
    if (event.timestamp == 0) event.timestamp = now_seconds();
    // A crash of an earlier run carries its own scope. Filling its gaps from this run would credit
    // it with a release or breadcrumbs it did not have.
    if (!event.own_scope) {
        std::lock_guard lock(mutex_);
        if (event.release.empty()) event.release = options_.release;
        if (event.environment.empty()) event.environment = options_.environment;
        for (const auto& [n, v] : scope_tags_) {
            bool present = false;
            // A tag set on the event wins over the scope's tag of the same name.
            for (const auto& t : event.tags) present = present || t.first == n;
            if (!present) event.tags.emplace_back(n, v);
        }
        if (event.contexts.empty()) event.contexts = contexts_;
        if (event.breadcrumbs.empty()) event.breadcrumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
    }
    switch (gate()) {
    case Gate::enabled:
        enqueue(event_envelope(redact_event(std::move(event))));
        return;
    case Gate::disabled:
        return;
    case Gate::undecided:
        break;
    }
    // Redacted before it is held, so that no raw text waits in memory for the decision.
    Event redacted = redact_event(std::move(event));
    std::lock_guard lock(mutex_);
    // At kMaxHeld the newer event is let go and the earlier ones stay. It does not count as a
    // drop.
    if (held_.size() < kMaxHeld) held_.push_back(std::move(redacted));
}

// Breadcrumbs are also kept while the gate is undecided, so an event captured later has its
// history. Each is redacted before it is stored, because the stored ones also end up in the crash
// file.
void Reporter::add_breadcrumb(Breadcrumb crumb) {
    if (gate() == Gate::disabled) return;
    if (crumb.timestamp == 0) crumb.timestamp = now_seconds();
    crumb = redact_breadcrumb(std::move(crumb));
    std::lock_guard lock(mutex_);
    breadcrumbs_.push_back(std::move(crumb));
    while (breadcrumbs_.size() > kMaxBreadcrumbs) breadcrumbs_.pop_front();
    // Rebuilds the crash scope with each breadcrumb, while mutex_ is still held as
    // publish_crash_scope needs.
    publish_crash_scope();
}

// The gate is set first, so that the captures made below see the new state. Calling it again with
// true ends the running session and opens another under a new id.
void Reporter::enable(bool enabled) {
    gate_.store(static_cast<std::uint8_t>(enabled ? Gate::enabled : Gate::disabled), std::memory_order_relaxed);
    std::vector<Event> taken;
    std::optional<std::pair<std::string, std::string>> ended;  // sid and start of the session that ends
    std::string sid, started;
    {
        std::lock_guard lock(mutex_);
        // Empties held_ in both cases: on enabling the events are captured again below, on
        // disabling they are destroyed with `taken`.
        taken.swap(held_);
        if (session_open_) ended.emplace(session_id_, session_started_);
        session_open_ = enabled;
        if (enabled) {
            session_id_ = uuid_text();
            session_started_ = iso_now();
            sid = session_id_;
            started = session_started_;
        }
        publish_crash_scope();
    }
    // A session that was open is closed at the service on disabling too, as enqueue does not ask
    // the gate.
    if (ended && sender_) enqueue(session_envelope(ended->first, ended->second, "exited", false, 0));
    if (enabled) {
        if (sender_) enqueue(session_envelope(sid, started, "ok", true, 0));
        // Runs after the lock above is released, because capture takes mutex_ itself.
        for (auto& e : taken) capture(std::move(e));
        send_held_crash();
    } else {
        std::optional<std::filesystem::path> crash;
        {
            std::lock_guard lock(mutex_);
            crash = crash_file_;
        }
        // With reports disabled the crash file is deleted unread. The error code is ignored, as in
        // the usual case there is no such file.
        std::error_code ec;
        if (crash) std::filesystem::remove(*crash, ec);
    }
}

// The session's end must be queued before the sender closes, because push refuses from then on.
// session_open_ is cleared, so a second call sends no second end.
void Reporter::shutdown(std::chrono::milliseconds limit) {
    bool end_session = false;
    std::string sid, started;
    {
        std::lock_guard lock(mutex_);
        end_session = gate() == Gate::enabled && session_open_;
        session_open_ = false;
        sid = session_id_;
        started = session_started_;
        // Takes the session out of the crash scope: a crash from here on must not report a session
        // as crashed that has already ended.
        publish_crash_scope();
    }
    if (end_session) enqueue(session_envelope(sid, started, "exited", false, 0));
    if (sender_) sender_->close(limit);
    flush_drop_count();
}

// ---- crashes ----------------------------------------------------------------------------------------------

namespace {

// The scope of the running process as the crash handlers write it: two buffers, the one named by `current` is
// complete. Writers (under `writers`) fill the other and then name it; once a handler has begun (`frozen`) none
// starts, so the buffer it reads is never written under it.
constexpr std::size_t kScopeMax = 192 * 1024;
struct CrashScope {
    char text[2][kScopeMax];
    std::size_t length[2] = {0, 0};
    // -1 until the first scope is published; write_scope then writes the "scope" line with nothing
    // after it.
    std::atomic<int> current{-1};
    std::atomic<bool> frozen{false};
    std::mutex writers;
};
// Static storage, as a signal handler may not allocate memory.
CrashScope g_scope;

// Empty until install_crash_capture fills it, and the handlers write nothing while it is. It is a
// plain array, so the handler has the path ready without building a string.
char g_crash_path[4096];
// The first handler to write wins. A terminate ends in abort and thus in SIGABRT, whose handler
// would otherwise overwrite the exception with a bare signal.
volatile sig_atomic_t g_crash_written = 0;

void publish_scope_text(const std::string& text) {
    std::lock_guard lock(g_scope.writers);
    // A text that is too long leaves the previous scope in force.
    if (g_scope.frozen.load() || text.size() > kScopeMax) return;
    // Picks the buffer not in use: -1 and 1 lead to 0, 0 leads to 1.
    const int slot = g_scope.current.load() == 0 ? 1 : 0;
    std::memcpy(g_scope.text[slot], text.data(), text.size());
    g_scope.length[slot] = text.size();
    // Stored last and with release order, paired with the acquire in write_scope: a handler that
    // reads this slot also sees its text and length.
    g_scope.current.store(slot, std::memory_order_release);
}

void write_all(int fd, const char* s, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, s, n);
        // A short write goes on with the rest. An error or a 0 ends the attempt, since a crash
        // handler has no one to tell and must not loop.
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}
void write_text(int fd, const char* s) { write_all(fd, s, std::strlen(s)); }

// The clock's seconds as decimal digits, without the formatting functions a signal handler may not call.
void write_now(int fd) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    char digits[24];
    int n = 0;
    auto v = static_cast<unsigned long long>(ts.tv_sec < 0 ? 0 : ts.tv_sec);
    // Collects digits from the last to the first, so 170 gives '0', '7', '1' and is turned round
    // below. The do loop makes sure that 0 still writes one digit.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < 24);
    char out[25];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\n';
    write_all(fd, out, static_cast<std::size_t>(n) + 1);
}

// The scope after the lines of the crash itself.
void write_scope(int fd) {
    g_scope.frozen.store(true);
    const int slot = g_scope.current.load(std::memory_order_acquire);
    write_text(fd, "scope\n");
    if (slot == 0 || slot == 1) write_all(fd, g_scope.text[slot], g_scope.length[slot]);
}

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "SIGNAL";
    }
}

// Only async-signal-safe calls: open, write, clock_gettime, fsync, close, then the default action.
void on_fatal_signal(int sig) {
    if (!g_crash_written && g_crash_path[0]) {
        g_crash_written = 1;
        // The file holds the kind, the signal's name, the seconds, the line "scope" and the
        // scope's JSON; send_held_crash reads it in that order. Mode 0600 keeps it to the user.
        int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            write_text(fd, "signal\n");
            write_text(fd, signal_name(sig));
            write_text(fd, "\n");
            write_now(fd);
            write_scope(fd);
            ::fsync(fd);
            ::close(fd);
        }
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::string demangled(const char* name) {
    int status = 0;
    // The runtime allocates the result with malloc, hence the free below. On failure it is null
    // and the name is returned as it came.
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && out ? out : name;
    std::free(out);
    return text;
}

std::string hex_address(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return buf;
}

// The stack at the terminate handler, innermost first, without the handler and the runtime's frames above the
// thrower: "frame <address> <image address> <module>\t<function>" lines. Module names are file names alone.
std::string throw_site_lines() {
    void* ips[64];
    const int n = ::backtrace(ips, 64);
    std::string out;
    bool above_thrower = true;
    for (int i = 1; i < n; ++i) {
        Dl_info info{};
        // An address that belongs to no loaded image still gets its line, with an empty module, an
        // empty function and an image address of 0x0.
        const bool known = ::dladdr(ips[i], &info) != 0;
        std::string module = known && info.dli_fname ? std::filesystem::path(info.dli_fname).filename().string() : "";
        if (above_thrower && (module.starts_with("libstdc++") || module.starts_with("libgcc_s"))) continue;
        above_thrower = false;
        std::string function = known && info.dli_sname ? demangled(info.dli_sname) : "";
        for (auto* s : {&module, &function})
            std::replace_if(s->begin(), s->end(), [](char c) { return c == '\n' || c == '\t' || c == '\r'; }, ' ');
        out += "frame " + hex_address(ips[i]) + " " + hex_address(known ? info.dli_fbase : nullptr) + " " + module +
               "\t" + function + "\n";
    }
    return out;
}

// The exception's type and where it was thrown; its text stays in the process (it can name a file or a patient).
void on_terminate() {
    if (!g_crash_written && g_crash_path[0]) {
        g_crash_written = 1;
        std::string type = "std::terminate";
        // Null when terminate was called without an exception in flight; the type then stays
        // "std::terminate". Rethrowing is how the handler gets at the type of an unknown
        // exception.
        if (auto e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                type = demangled(typeid(ex).name());
            } catch (...) {
                type = "unknown exception";
            }
        }
        std::replace_if(type.begin(), type.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        const std::string frames = throw_site_lines();
        int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Same layout as the signal file, with the type in place of the signal's name and the
            // frame lines before "scope".
            const std::string head = "exception\n" + type + "\n";
            write_all(fd, head.data(), head.size());
            write_now(fd);
            write_all(fd, frames.data(), frames.size());
            write_scope(fd);
            ::fsync(fd);
            ::close(fd);
        }
    }
    // Leads into on_fatal_signal, which finds g_crash_written set, leaves the file alone and ends
    // the process by the default action.
    std::abort();
}

// The way back from level_text for breadcrumbs read from the crash file; an unknown name counts as
// error.
Level level_named(std::string_view text) {
    for (Level l : {Level::debug, Level::info, Level::warning, Level::error, Level::fatal})
        if (level_text(l) == text) return l;
    return Level::error;
}

}  // namespace

// Until this is called publish_crash_scope returns at once, so a process without crash handlers
// does not pay for a scope with each breadcrumb.
void Reporter::keep_crash_scope() {
    std::lock_guard lock(mutex_);
    keeps_crash_scope_ = true;
    publish_crash_scope();
}

// The caller holds mutex_, because tags, contexts, session and breadcrumbs are read here without a
// lock. Must run again after a change to any of them, as the crash handlers see just the last
// published text.
void Reporter::publish_crash_scope() {
    if (!keeps_crash_scope_) return;
    OJson tags = OJson::object();
    for (const auto& [n, v] : scope_tags_) tags[n] = v;
    OJson scope{{"release", options_.release},
                {"environment", options_.environment},
                {"contexts", contexts_},
                {"tags", std::move(tags)}};
    if (session_open_) scope["session"] = OJson{{"sid", session_id_}, {"started", session_started_}};
    // The newest breadcrumbs that fit.
    Event crumbs;
    // A bare event serves as the formatter, so the breadcrumbs get the same JSON shape as in a
    // report.
    crumbs.breadcrumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
    // Removes the oldest breadcrumb until the text fits into kScopeMax. It ends at the latest with
    // none left; publish_scope_text then decides by size whether the text is taken.
    for (;;) {
        OJson all = crumbs.to_json();
        scope["breadcrumbs"] = all.contains("breadcrumbs") ? all["breadcrumbs"]["values"] : OJson::array();
        std::string text = dump(scope);
        if (text.size() <= kScopeMax || crumbs.breadcrumbs.empty()) {
            publish_scope_text(text);
            return;
        }
        crumbs.breadcrumbs.erase(crumbs.breadcrumbs.begin());
    }
}

// Turns the file of a crashed run into a fatal event and a session end. Its caller has set the
// gate to enabled, so capture queues the event instead of holding it.
void Reporter::send_held_crash() {
    std::optional<std::filesystem::path> file;
    {
        std::lock_guard lock(mutex_);
        file = crash_file_;
    }
    if (!file) return;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return;
    std::string kind, type, when, line;
    std::getline(in, kind);
    std::getline(in, type);
    std::getline(in, when);
    OJson frames = OJson::array();
    // Frame lines run up to "scope". A signal file has none, so the loop then stops at its first
    // line.
    while (std::getline(in, line) && line != "scope") {
        if (!line.starts_with("frame ")) continue;
        std::istringstream fields(line.substr(6));
        std::string address, image, rest;
        fields >> address >> image;
        // For "frame 0x5010 0x5000 app\tmain" the two addresses are read first and " app\tmain"
        // remains. Without the leading space the tab is at 3, giving package "app" and function
        // "main".
        std::getline(fields, rest);
        if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        const auto tab = rest.find('\t');
        OJson f{{"instruction_addr", address}, {"image_addr", image}};
        if (std::string module = rest.substr(0, tab); !module.empty()) f["package"] = module;
        if (tab != std::string::npos && tab + 1 < rest.size()) f["function"] = rest.substr(tab + 1);
        frames.push_back(std::move(f));
    }
    std::ostringstream rest;
    // An empty remainder leaves the text empty, which the parser below turns into an empty scope.
    rest << in.rdbuf();
    in.close();
    std::error_code ec;
    // Removed before its content is used, so a file that makes the steps below fail is not met
    // again at the next start.
    std::filesystem::remove(*file, ec);
    if (kind != "signal" && kind != "exception") return;
    // The service lists frames innermost last.
    std::reverse(frames.begin(), frames.end());
    // Parses without exceptions: a scope cut off by the crash gives a discarded value, and the
    // report goes out with the crash lines alone.
    OJson scope = proxy_core::json::OJson::parse(rest.str(), nullptr, false);
    if (!scope.is_object()) scope = OJson::object();

    Event e;
    e.own_scope = true;
    e.level = Level::fatal;
    e.message = kind == "signal" ? "Absturz (" + type + ")" : "Unbehandelte Ausnahme";
    e.exceptions.push_back(ExceptionInfo{type, std::nullopt, std::nullopt, std::move(frames)});
    // Groups crashes by signal or exception type instead of by message.
    e.fingerprint = {"panic", type};
    // Text that is no number gives 0; the timestamp is then left alone.
    if (auto t = std::strtoll(when.c_str(), nullptr, 10); t > 0) e.timestamp = static_cast<double>(t);
    e.release = scope.value("release", "");
    e.environment = scope.value("environment", "");
    if (scope.contains("contexts") && scope["contexts"].is_object()) e.contexts = scope["contexts"];
    if (scope.contains("tags") && scope["tags"].is_object())
        for (const auto& [n, v] : scope["tags"].items())
            if (v.is_string()) e.set_tag(n, v.get<std::string>());
    // Set after the stored tags, so that it replaces a "code" among them. event_observer skips
    // entries with this code.
    e.set_tag("code", "panic");
    if (scope.contains("breadcrumbs") && scope["breadcrumbs"].is_array()) {
        for (const auto& b : scope["breadcrumbs"]) {
            if (!b.is_object()) continue;
            Breadcrumb c;
            // Missing fields get defaults, so a partial breadcrumb is still reported. Data is not
            // read back, because redaction had emptied it before the scope was written.
            c.timestamp = b.value("timestamp", 0.0);
            c.type = b.value("type", "default");
            c.category = b.value("category", "");
            c.level = level_named(b.value("level", "error"));
            if (b.contains("message") && b["message"].is_string()) c.message = b["message"].get<std::string>();
            e.breadcrumbs.push_back(std::move(c));
        }
    }
    capture(std::move(e));
    // The crashed run's session ends here, as crashed, with its own start.
    if (scope.contains("session") && scope["session"].is_object()) {
        const auto& s = scope["session"];
        // Without an id there is no session to end, as when the run crashed with reports not
        // enabled.
        if (s.value("sid", "").size() > 0)
            enqueue(session_envelope(s.value("sid", ""), s.value("started", ""), "crashed", false, 1));
    }
}

// ---- the process's client ---------------------------------------------------------------------------------

namespace {

// Guards the pointer, not the Reporter's work, which has locks of its own.
std::mutex g_mutex;
std::shared_ptr<Reporter> g_reporter;

// Returns a shared owner, so a Reporter that install replaces meanwhile stays alive until the call
// on it is over. Before init a client-less one is made, which lets gate and breadcrumbs work
// early.
std::shared_ptr<Reporter> reporter() {
    std::lock_guard lock(g_mutex);
    if (!g_reporter) g_reporter = Reporter::without_client();
    return g_reporter;
}

// Puts a Reporter in place in both cases; on failure it is one without a client and the text says
// why. Held events, session and gate of the old one do not carry over.
std::optional<std::string> install(std::expected<std::unique_ptr<Reporter>, std::string> made) {
    std::shared_ptr<Reporter> next;
    std::optional<std::string> status;
    if (made) {
        next = std::move(*made);
    } else {
        next = Reporter::without_client();
        status = made.error();
    }
    std::shared_ptr<Reporter> old;
    {
        std::lock_guard lock(g_mutex);
        old = std::exchange(g_reporter, next);
    }
    // Outside g_mutex, because shutdown joins the sender thread and other callers of reporter()
    // would wait for it.
    if (old) old->shutdown(std::chrono::milliseconds(0));
    return status;
}

}  // namespace

// A missing DSN becomes an empty one, which create answers with the text for "not configured".
std::optional<std::string> init(std::string_view release) {
    ClientOptions options;
    options.dsn = build_dsn().value_or("");
    options.release = std::string(release);
    options.environment = proxy_core::environment();
    return install(Reporter::create(std::move(options)));
}

std::optional<std::string> init_with(ClientOptions options) { return install(Reporter::create(std::move(options))); }

void enable(bool enabled) { reporter()->enable(enabled); }
void capture(Event event) { reporter()->capture(std::move(event)); }
Gate gate() { return reporter()->gate(); }

void add_breadcrumb(Level level, std::string_view category, std::string_view message) {
    Breadcrumb b;
    b.type = "log";
    b.level = level;
    b.category = std::string(category);
    b.message = std::string(message);
    reporter()->add_breadcrumb(std::move(b));
}

// The process waits about a second for queued reports, then cancels what is still in flight.
void shutdown() { reporter()->shutdown(std::chrono::seconds(1)); }

void install_crash_capture(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    auto file = dir / "crash-report";
    std::string text = file.string();
    // A path that does not fit, its final zero included, leaves the process without crash capture:
    // no handler is installed.
    if (text.size() >= sizeof g_crash_path) return;
    std::memcpy(g_crash_path, text.c_str(), text.size() + 1);
    // The file is only named here; a report left by an earlier run is read or deleted when enable
    // is called.
    reporter()->set_crash_file(file);
    reporter()->keep_crash_scope();
    // Loads the unwinder now: the first backtrace allocates, which the terminate handler should not need.
    void* warm[4];
    (void)::backtrace(warm, 4);
    // The handler needs a stack of its own to report a stack overflow.
    static std::vector<char> alt(1 << 16);
    // The alternate stack applies to the thread that calls this function. Its memory is static
    // because it must outlast the call.
    stack_t ss{};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // SA_ONSTACK moves the handler to that stack. SA_RESETHAND restores the default action on
    // entry, so a repeat of the signal inside the handler ends the process instead of starting
    // over.
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
    std::set_terminate(on_terminate);
}

// ---- reports from the event log ---------------------------------------------------------------------------

bool message_may_be_reported(std::string_view code) {
    // Error codes whose message is a fixed text or a failure text of the program itself (paths in it are
    // scrubbed). Codes about results, jobs and bindings carry patient names from device files or texts of the
    // cloud, and any code not listed here is reported by its code alone.
    static constexpr std::string_view kOwnTexts[] = {
        "engine_restart_failed", "engine_start_failed",  "token_save_failed",     "binding_save_failed",
        "update_install_failed", "update_check_failed",  "update_download_failed", "update_stage_failed",
        "sentry_not_configured", "log_file_unavailable", "secret_store_write_failed",
    };
    for (auto c : kOwnTexts)
        if (c == code) return true;
    // A code that is new to the program stays without its message until it is added to the list.
    return false;
}

namespace {

struct TenantTags {
    std::optional<std::string> company_uuid;
    std::optional<std::int64_t> connected_device_id;
};

// Keeps each tenant's tags with the time they were read. An empty optional is a result too: it
// spares reading the settings again for a tenant that was not found.
struct TenantCache {
    std::mutex mutex;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::optional<TenantTags>>> entries;
};

}  // namespace

std::function<void(const proxy_core::EventEntry&)> event_observer(std::shared_ptr<proxy_core::SettingsStore> store,
                                                                 Capture capture_fn, GateReader gate_fn,
                                                                 SteadyClock clock) {
    // Empty functions are replaced by the process's own capture, gate and clock; a caller can pass
    // others to run the observer apart from them.
    if (!capture_fn) capture_fn = [](Event e) { capture(std::move(e)); };
    if (!gate_fn) gate_fn = [] { return gate(); };
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    // Shared, because std::function copies its target and all copies should use one cache.
    auto cache = std::make_shared<TenantCache>();
    return [store, capture_fn, gate_fn, clock, cache](const proxy_core::EventEntry& entry) {
        if (entry.level != proxy_core::EventLevel::error) return;
        if (entry.code == "panic") return;
        if (gate_fn() == Gate::disabled) return;
        std::optional<TenantTags> tags;
        if (entry.tenant_id) {
            const auto now = clock();
            bool cached = false;
            {
                std::lock_guard lock(cache->mutex);
                auto it = cache->entries.find(*entry.tenant_id);
                // An entry read at 0 s still serves at 59 s and is read anew at 60 s, so changed
                // settings show up in reports within a minute.
                if (it != cache->entries.end() && now - it->second.first < std::chrono::seconds(60)) {
                    tags = it->second.second;
                    cached = true;
                }
            }
            if (!cached) {
                if (store) {
                    // Read without the cache lock, so a slow read does not hold up other tenants.
                    // Two threads may read the same tenant at once; the later result stands.
                    if (auto doc = store->read()) {
                        for (const auto& t : doc->tenants) {
                            if (t.tenant_id == *entry.tenant_id) {
                                tags = TenantTags{t.company_uuid, t.device_id};
                                break;
                            }
                        }
                    }
                }
                std::lock_guard lock(cache->mutex);
                // Stored with the time from before the read, and also when the read failed or
                // found no tenant.
                cache->entries[*entry.tenant_id] = {now, tags};
            }
        }
        Event e;
        e.level = Level::error;
        // For a code not on the list, the code itself takes the place of the message.
        e.message = message_may_be_reported(entry.code) ? entry.message : entry.code;
        // One group per code, whatever the message or tenant.
        e.fingerprint = {entry.code};
        e.set_tag("code", entry.code);
        if (entry.tenant_id) e.set_tag("tenant_id", *entry.tenant_id);
        if (tags && tags->company_uuid) e.set_tag("company_uuid", *tags->company_uuid);
        if (tags && tags->connected_device_id)
            e.set_tag("connected_device_id", std::to_string(*tags->connected_device_id));
        capture_fn(std::move(e));
    };
}

}  // namespace desktop::sentry_report
