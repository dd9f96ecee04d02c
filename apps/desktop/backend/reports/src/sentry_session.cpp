/*
 * Ties the session to the gate: enabling ends an open session, starts a new one and sends the held
 * events; disabling ends it and discards the held events and the crash file. shutdown ends the
 * session and closes the sender. The session's state changes under mutex_, and its envelopes are
 * queued after the lock is released.
 */
#include "desktop/reports/sentry_report.hpp"

#include "sentry_internal.hpp"
#include "sentry_sender.hpp"

namespace desktop::sentry_report {

// The opening and the end carry the same sid and start, which ties them together; `init` is true
// for the opening alone.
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

void Reporter::enable(bool enabled) {
    // Stored before the replay below: capture reads the gate and would put the events back into
    // held_ if it were still undecided.
    gate_.store(static_cast<std::uint8_t>(enabled ? Gate::enabled : Gate::disabled), std::memory_order_relaxed);
    std::vector<Event> taken;
    std::optional<std::pair<std::string, std::string>> ended;  // sid and start of the session that ends
    std::string sid, started;
    {
        std::lock_guard lock(mutex_);
        // Taken in both cases; when disabling, they vanish with the local vector.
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
    if (ended && sender_) enqueue(session_envelope(ended->first, ended->second, "exited", false, 0));
    if (enabled) {
        if (sender_) enqueue(session_envelope(sid, started, "ok", true, 0));
        // capture locks mutex_ itself, so this must run after the block above has released it.
        for (auto& e : taken) capture(std::move(e));
        send_held_crash();
    } else {
        std::optional<std::filesystem::path> crash;
        {
            std::lock_guard lock(mutex_);
            crash = crash_file_;
        }
        // With an error code, a failed removal does not throw.
        std::error_code ec;
        if (crash) std::filesystem::remove(*crash, ec);
    }
}

void Reporter::shutdown(std::chrono::milliseconds limit) {
    bool end_session = false;
    std::string sid, started;
    {
        std::lock_guard lock(mutex_);
        end_session = gate() == Gate::enabled && session_open_;
        // A second shutdown then queues no second end for the same session.
        session_open_ = false;
        sid = session_id_;
        started = session_started_;
        publish_crash_scope();
    }
    // Must come before close, after which push refuses every envelope.
    if (end_session) enqueue(session_envelope(sid, started, "exited", false, 0));
    if (sender_) sender_->close(limit);
    flush_drop_count();
}

}  // namespace desktop::sentry_report
