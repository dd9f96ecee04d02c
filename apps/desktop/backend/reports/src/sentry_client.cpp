/*
 * Builds a Reporter from its options and takes events and breadcrumbs as far as the sender's
 * queue. An event is filled from the shared scope, then the gate decides: enabled sends it
 * redacted, disabled discards it, undecided holds it redacted. Scope, breadcrumbs and held events
 * are guarded by mutex_; the drop log has its own drop_mutex_, because the sender's thread reports
 * drops too. A Reporter without a sender ignores events.
 */
#include "desktop/reports/sentry_report.hpp"

#include <sys/utsname.h>

#include <spdlog/spdlog.h>

#include <thread>

#include "desktop/reports/scrub.hpp"
#include "sentry_internal.hpp"
#include "sentry_sender.hpp"

namespace desktop::sentry_report {

namespace {

constexpr std::string_view kNotConfigured = "Fehlerberichte sind in diesem Bau nicht konfiguriert";
constexpr std::string_view kBadDsn = "Fehlerberichte sind falsch konfiguriert (ungültige DSN)";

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

}  // namespace

// A DSN that is empty, holds the placeholder or does not parse gives an error text and no
// Reporter.
std::expected<std::unique_ptr<Reporter>, std::string> Reporter::create(ClientOptions options) {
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
    // A failed client does not fail create: the sender then has none, each attempt returns false,
    // and the envelopes end as dropped.
    if (auto c = proxy_core::http::Client::create(http)) sender->client = std::move(*c);
    sender->sent = &r->sent_;
    sender->dropped = &r->dropped_;
    Reporter* owner = r.get();
    sender->on_drop = [owner](std::size_t n) { owner->note_dropped(n); };
    Sender* s = sender.get();
    // Started last, since the thread reads options, client and the counter pointers without a
    // lock. Moving the unique_ptr afterwards leaves the Sender at its address, so `s` stays valid.
    sender->thread = std::thread([s] { s->run(); });
    r->sender_ = std::move(sender);
    return r;
}

std::unique_ptr<Reporter> Reporter::without_client() { return std::unique_ptr<Reporter>(new Reporter()); }

Reporter::~Reporter() {
    // Joins the thread while the Reporter's members still exist: the sender writes to sent_ and
    // dropped_ and calls note_dropped through a bare pointer.
    if (sender_) sender_->close(std::chrono::milliseconds(0));
    flush_drop_count();
}

// Logs at most one line a minute and gathers the rest: with single drops at 0, 10 and 70 seconds,
// the first logs 1, the second nothing, the third 2.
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

// Logs what the minute limit held back, so that the last drops are not lost at the end.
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

void Reporter::enqueue(std::string envelope) {
    if (!sender_) return;
    if (!sender_->push(std::move(envelope))) {
        ++dropped_;
        note_dropped(1);
    }
}

std::string Reporter::event_envelope(const Event& event) const {
    OJson head{{"event_id", event.event_id}, {"sent_at", iso_now()}, {"dsn", dsn_ ? dsn_->text : ""}};
    // Serialized first because the item header states its length in bytes; the newline after it is
    // not counted.
    std::string payload = dump(event.to_json());
    OJson item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    return dump(head) + "\n" + dump(item) + "\n" + payload + "\n";
}
void Reporter::capture(Event event) {
    if (!sender_) return;  // no client in this build: nothing leaves, nothing is held
    if (event.event_id.empty()) event.event_id = random_hex(16);
    if (event.timestamp == 0) event.timestamp = now_seconds();
    if (!event.own_scope) {
        std::lock_guard lock(mutex_);
        if (event.release.empty()) event.release = options_.release;
        if (event.environment.empty()) event.environment = options_.environment;
        // A tag the event already carries wins over the scope's tag of the same name.
        for (const auto& [n, v] : scope_tags_) {
            bool present = false;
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
    // Held events keep the id, time and scope they got now; a later replay through capture fills
    // in only what is still empty. At kMaxHeld the new event is discarded and the earlier ones
    // stay.
    Event redacted = redact_event(std::move(event));
    std::lock_guard lock(mutex_);
    if (held_.size() < kMaxHeld) held_.push_back(std::move(redacted));
}

void Reporter::add_breadcrumb(Breadcrumb crumb) {
    if (gate() == Gate::disabled) return;
    if (crumb.timestamp == 0) crumb.timestamp = now_seconds();
    crumb = redact_breadcrumb(std::move(crumb));
    std::lock_guard lock(mutex_);
    breadcrumbs_.push_back(std::move(crumb));
    while (breadcrumbs_.size() > kMaxBreadcrumbs) breadcrumbs_.pop_front();
    publish_crash_scope();
}

}  // namespace desktop::sentry_report
