// Opt-in error reports: the one client of the process (an envelope sender for the Sentry protocol with a bounded
// queue and its own thread), the consent gate that holds reports back until the user decides, breadcrumbs from
// the log, reports from the event log's errors, and crashes written at once and sent at the next start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/reports/report_event.hpp"
#include "desktop/core/report_address.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/store/events.hpp"

namespace desktop::sentry_report {

// The parts of a DSN "{scheme}://{key}[:{secret}]@{host}[:{port}][/{path}]/{project}".
struct Dsn {
    std::string scheme;
    std::string public_key;
    std::string host;  // with the port, when given
    std::string path;  // "" or "/a/b"
    std::string project_id;
    std::string text;  // the DSN as given

    std::string envelope_url() const;
};
std::optional<Dsn> parse_dsn(std::string_view text);
// "{scheme}://{host}[:{port}]" of a DSN, the origin its reports go to; "" for a placeholder or a malformed one.
std::string report_origin(std::string_view dsn);

enum class Gate : std::uint8_t { undecided = 0, enabled = 1, disabled = 2 };

inline constexpr std::size_t kMaxHeld = 32;
inline constexpr std::size_t kMaxBreadcrumbs = 100;

struct ClientOptions {
    std::string dsn;
    std::string release;
    std::string environment = "prod";
    std::optional<std::filesystem::path> ca_file;  // tests: the only CA to trust
    std::size_t queue_capacity = 64;               // envelopes waiting to be sent; more are dropped
    int max_attempts = 3;                          // per envelope, then it is dropped with one log line
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
    std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds retry_delay{std::chrono::seconds(1)};  // doubled for each further attempt
};

// One client with its gate, held reports, breadcrumbs and sender thread. The process has one (below); tests
// make their own.
class Reporter {
public:
    // A client sending to `options.dsn`; the German status text when the DSN is a placeholder or malformed.
    static std::expected<std::unique_ptr<Reporter>, std::string> create(ClientOptions options);
    // No client: the gate works, reports are dropped.
    static std::unique_ptr<Reporter> without_client();
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    Gate gate() const { return static_cast<Gate>(gate_.load(std::memory_order_relaxed)); }
    void enable(bool enabled);
    // Completes the report (id, time, release, scope tags, contexts, breadcrumbs) and passes the gate: sent,
    // held back (redacted, at most 32) or dropped. Never blocks on the network.
    void capture(Event event);
    void add_breadcrumb(Breadcrumb crumb);
    // Ends the session and waits at most `limit` for queued envelopes; the sender thread is gone afterwards.
    void shutdown(std::chrono::milliseconds limit = std::chrono::seconds(1));

    std::size_t held() const;
    // Where a crash of this process is written and read from at the next start.
    void set_crash_file(std::filesystem::path file);
    // Keeps this client's scope (release, environment, contexts, tags, breadcrumbs, session) ready for the crash
    // handlers, which write it with the crash without taking a lock: the process's client only.
    void keep_crash_scope();
    // Envelopes sent, dropped (queue full or attempts used up); for tests and the log.
    std::size_t sent() const { return sent_.load(); }
    std::size_t dropped() const { return dropped_.load(); }

    struct Sender;

private:
    Reporter() = default;
    void send_held_crash();
    void enqueue(std::string envelope);
    // Counts a dropped envelope; one log line a minute at most tells how many since the last one.
    void note_dropped(std::size_t count);
    void flush_drop_count();
    std::string event_envelope(const Event& event) const;
    std::string session_envelope(const std::string& sid, const std::string& started, std::string_view status, bool init,
                                 int errors) const;
    void publish_crash_scope();  // under mutex_

    std::atomic<std::uint8_t> gate_{0};
    mutable std::mutex mutex_;
    std::vector<Event> held_;
    std::deque<Breadcrumb> breadcrumbs_;
    std::vector<std::pair<std::string, std::string>> scope_tags_;
    proxy_core::json::OJson contexts_ = proxy_core::json::OJson::object();
    std::optional<Dsn> dsn_;
    ClientOptions options_;
    std::string session_id_;
    std::string session_started_;  // RFC 3339, when the open session began
    bool session_open_ = false;
    bool keeps_crash_scope_ = false;
    std::mutex drop_mutex_;
    std::size_t unlogged_drops_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_drop_line_;
    std::optional<std::filesystem::path> crash_file_;
    std::unique_ptr<Sender> sender_;
    std::atomic<std::size_t> sent_{0}, dropped_{0};
};

// ---- the process's client --------------------------------------------------------------------------------

// Creates the client once, before the window, with the DSN of this build; a German status text when reports
// cannot run in this build ("Fehlerberichte sind in diesem Bau nicht konfiguriert").
std::optional<std::string> init(std::string_view release);
// The same with options of the caller's (a DSN of its own).
std::optional<std::string> init_with(ClientOptions options);
void enable(bool enabled);
void capture(Event event);
// A log line of level warning or error, kept as a breadcrumb of later reports.
void add_breadcrumb(Level level, std::string_view category, std::string_view message);
// Ends reporting at exit, waiting at most 1 s for queued reports.
void shutdown();
Gate gate();
// Writes a report at once when the process dies of a fatal signal or an uncaught exception; it is sent (or
// dropped) when the next start applies the user's choice. `dir` is created 0700.
void install_crash_capture(const std::filesystem::path& dir);

// ---- reports from the event log --------------------------------------------------------------------------

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using Capture = std::function<void(Event)>;
using GateReader = std::function<Gate()>;

// The observer that turns each error entry of the event log into a report (tags of the binding from the
// settings, cached per tenant for 60 s). Defaults: the process's client and gate, the steady clock.
std::function<void(const proxy_core::EventEntry&)> event_observer(std::shared_ptr<proxy_core::SettingsStore> store,
                                                                  Capture capture = {}, GateReader gate = {},
                                                                  SteadyClock clock = {});

// Event codes whose message is a text of the program's own (no patient, practice or cloud text in it); every
// other code is reported by its code alone.
bool message_may_be_reported(std::string_view code);

}  // namespace desktop::sentry_report
