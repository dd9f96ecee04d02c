/*
 * Keeps one tenant linked to the cloud by polling. CloudLink::start spawns poll_loop, which runs
 * one cycle after another and turns each result into a link event. Within a cycle one access token
 * passes through three steps in a fixed order: the hello if its payload changed, the sweep of
 * stored status reports, and the open job list, which is requested only if the sweep did not bring
 * a usable one. What must outlast a cycle (the last accepted hello, the back-offs of refused
 * reports, the connection state) lives in the frame of poll_loop. Queue access goes through the
 * task's lane, and a stop ends the loop between cycles or during a wait.
 */
#include "proxy_core/cloud/cloud_poll.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "proxy_core/cloud/device_auth.hpp"
#include "proxy_core/records/text.hpp"
#include "runtime/select.hpp"

// g++ 12 destroys aggregates brace-initialised inside a co_await expression twice: every value handed to an
// awaited call below is built in a named variable first.

namespace proxy_core {

namespace asio = boost::asio;
using runtime::Unit;

namespace {

using Kind = CycleOutcome::Kind;

// Without a stop signal this waits until the channel takes the event. With one, the send competes
// with the stop, and because the selection is biased and the stop is its first case, the stop wins
// when both are ready.
asio::awaitable<void> emit(PollTask& task, LinkEvent event) {
    TenantLinkEvent item(task.tenant_id, std::move(event));
    if (!task.stop_signal) {
        (void)co_await task.events.send(std::move(item));  // a closed channel drops it; the loop goes on
        co_return;
    }
    // A receiver that no longer takes events (an engine on its way out) must not keep a stopped loop waiting
    // for room: the stop wins and the event is dropped.
    auto stopped = task.stop_signal->recv_case();
    auto sent = task.events.send_case(std::move(item));
    (void)co_await runtime::select_biased(std::move(stopped), std::move(sent));
}

// For the event kinds that carry no data; E is default-built, so an alternative with required
// contents has to go through emit directly.
template <typename E>
asio::awaitable<void> emit_plain(PollTask& task) {
    LinkEvent event{E{}};
    co_await emit(task, std::move(event));
}

// A 4xx that the cloud gives again however often the report is sent; 401 (token), 403 (revoked or forbidden
// for now), 408 and 429 (the cloud's own load) may pass on a later try and keep the sweep failing instead.
bool refused_for_good(std::uint16_t status) {
    // For example 404 and 422 give true, so the report gets its own back-off, while 401, 429 and
    // 500 give false and are left to classify_post.
    return status >= 400 && status <= 499 && status != 401 && status != 403 && status != 408 && status != 429;
}

// Keeps the refused report back for its back-off; the first refusal of a report goes into the event log.
void refuse(PollTask& task, RefusedReports& refused, const PendingJobStatus& report, std::uint16_t status) {
    const std::string job = report.job_id.to_string();
    spdlog::warn("Status-Sweep: Statusmeldung von der Cloud abgelehnt: HTTP {} (job_id={}, status={})", status, job,
                 to_wire(report.status));
    // try_emplace leaves an existing entry untouched, so `first` tells a new refusal from a
    // repeated one and the back-off reached so far is kept.
    auto [it, first] = refused.by_id.try_emplace(report.id);
    auto& entry = it->second;
    const std::chrono::steady_clock::duration initial = task.initial_backoff;
    const std::chrono::steady_clock::duration max = task.max_backoff;
    // Comparing with half the maximum before doubling keeps the multiplication from overflowing.
    // With an initial value of 10 s and a maximum of 60 s the waits are 10, 20, 40 and 60 s: at 40
    // s the value is above 30 s and jumps straight to the maximum.
    entry.backoff = first ? std::min(initial, max) : (entry.backoff > max / 2 ? max : std::min(entry.backoff * 2, max));
    // Measured on the steady clock, as in sweep_job_status, so setting the system time neither
    // shortens nor prolongs the back-off.
    entry.due = std::chrono::steady_clock::now() + entry.backoff;
    if (first && task.event_log)
        task.event_log->push_for_tenant(
            task.tenant_id, EventLevel::warn, "job_status_refused",
            fmt::format("Die Cloud lehnt die Statusmeldung „{}“ zu Auftrag {} ab (HTTP {}); sie bleibt gespeichert "
                        "und wird später erneut gesendet",
                        to_wire(report.status), job, status));
}

http::Request json_request(http::Method method, const PollTask& task, std::string_view path, const std::string& token,
                           const json::OJson& body) {
    // Starts from the same base request as the GET in get_open_jobs, so address, token and timeout
    // are set in one way for both, and adds the serialised body.
    auto request = resource_request(method, task.base_url, path, token, task.request_timeout);
    request.body = http::JsonBody{json::dump(body)};
    return request;
}

}  // namespace

// ---- small steps ---------------------------------------------------------------------------------------

std::optional<HelloPayload> hello_for(HelloMap& hellos, const std::string& tenant_id) {
    // The payload is copied while the lock is held. The caller can therefore keep it across a
    // co_await, even if the map entry is replaced meanwhile, and the mutex is not held during a
    // wait.
    std::lock_guard lock(hellos.mutex);
    auto it = hellos.payloads.find(tenant_id);
    if (it == hellos.payloads.end()) return std::nullopt;
    return it->second;
}

std::chrono::steady_clock::duration poll_interval(PollTask& task) {
    // Read anew for each wait, so an interval changed in the stored payload applies from the next
    // wait on. Without a payload the wait is 1 s, and a stored 0 is raised to 1 s below.
    auto hello = hello_for(*task.hellos, task.tenant_id);
    if (!hello) return std::chrono::seconds(1);
    // Held to 2^32 s (136 years) so that the jittered wait stays within the timer's range.
    auto secs = std::clamp<std::uint64_t>(hello->poll_interval_seconds, 1, std::numeric_limits<std::uint32_t>::max());
    return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Spreads d evenly around its own value, with r from 0 up to but not including 1 choosing the
// place. For d = 10 s, jitter = 0.2 and r = 0.75, half is 1000 ms and low is 9000 ms, which gives
// 9000 + 2000 * 0.75 = 10500 ms. The calculation is in whole milliseconds; only a jitter of 0
// returns d with its full precision.
std::chrono::steady_clock::duration apply_jitter_at(std::chrono::steady_clock::duration d, double jitter, double r) {
    if (jitter == 0.0) return d;
    const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    const double half = jitter * ms * 0.5;
    const double low = ms - half;
    // The floor of 1 ms matters for a d of zero and for a jitter above 2, where `low` is negative
    // and the wait could otherwise be zero or less.
    const double result = std::max(low + 2.0 * half * r, 1.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(result));
}

// Takes its r from the system clock instead of a random generator, which is enough to keep waits
// from running in step. A clock set before the epoch leaves r at 0, the short end of the range.
std::chrono::steady_clock::duration apply_jitter(std::chrono::steady_clock::duration d, double jitter) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    double r = 0.0;
    if (since.count() >= 0) {
        // Only the part below one millisecond is used: 123456789 ns within the second leave
        // 456789, so r is 0.456789. The remainder is at most 999999, which keeps r below 1.
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
        r = static_cast<double>(nanos % 1'000'000) / 1'000'000.0;
    }
    return apply_jitter_at(d, jitter, r);
}

QueueLane& queue_lane(PollTask& task) {
    // Created on first use and then kept in the task, so all queue calls of this link go through
    // the same lane; a lane that is already set is used as it is.
    if (!task.lane) task.lane = QueueLane::create(task.queue);
    return *task.lane;
}

asio::awaitable<bool> has_open_jobs(PollTask& task) {
    std::vector<JobStatus> statuses(open_job_statuses.begin(), open_job_statuses.end());
    // The lambda refers to `statuses` and `task` by reference. Both stay valid because this
    // coroutine's frame is suspended, not gone, until the lane has answered.
    auto any = co_await queue_lane(task).run([&] { return task.queue->has_jobs(task.tenant_id, statuses); });
    if (!any) {
        spdlog::warn("Offene Aufträge nicht lesbar, leere Liste wird nachgeprüft: {}", any.error().message());
        // A failed read counts as "there are open jobs". The caller then checks an empty list with
        // one more request instead of acting on it.
        co_return true;
    }
    co_return *any;
}

std::vector<JobCreate> into_job_creates(std::vector<WireJob> jobs) {
    std::vector<JobCreate> out;
    out.reserve(jobs.size());
    // The order of the list is kept. The third member of JobCreate stays at its default here,
    // while take_open_jobs sets it to true for the entries it makes from unreadable jobs.
    for (auto& j : jobs) out.push_back(JobCreate{j.job_id, std::move(j.payload)});
    return out;
}

std::expected<JobListResponse, std::string> read_job_list(const http::Response& answer) {
    // Each job is held to the nesting limit on its own: one nested too deep is set aside like any unreadable job
    // instead of making the whole list unreadable.
    static constexpr std::string_view kJobs[] = {"data", "jobs"};
    // A well-formed body is read in place. Only an ill-formed one is copied, with its bad bytes
    // replaced by a mark, so that one broken text does not cost the whole list.
    const bool valid = is_valid_utf8(answer.body);
    const std::string marked = valid ? std::string() : lossy_utf8(answer.body, kIllFormedMark);
    // The view points into either the response body or `marked`, so both have to stay alive until
    // the last use of `body` below.
    const std::string_view body = valid ? std::string_view(answer.body) : std::string_view(marked);
    auto data = read_data_value(body, kJobs);
    if (!data) return std::unexpected(std::move(data.error()));
    auto list = JobListResponse::from_json(*data);
    if (!list) return std::unexpected(unparsable_text(body, std::nullopt));
    return std::move(*list);
}

std::vector<JobCreate> take_open_jobs(PollTask& task, JobListResponse list) {
    // Readable jobs come first, followed by an entry with an invalid payload for each unreadable
    // job whose id could still be read. A job without a usable id is only reported, since there is
    // nothing to match it with locally.
    std::vector<JobCreate> out = into_job_creates(std::move(list.jobs));
    for (auto& bad : list.unreadable) {
        // Shown as given, ill-formed bytes replaced, and cut: the id may be anything.
        const std::string shown = bad.job_id ? short_error_body(lossy_utf8(*bad.job_id)) : "(ohne Kennung)";
        // The set lives in the task, so a job that stays unreadable is warned about once and
        // afterwards appears only at debug level, not again with each poll. Jobs without any id
        // share one key, so only the first of them is warned about.
        const bool first = task.unreadable_noted.insert(bad.job_id.value_or(std::string())).second;
        if (first) {
            spdlog::warn("Cloud-Link: Auftrag {} nicht lesbar, übersprungen: {} (tenant_id={})", shown, bad.reason,
                         task.tenant_id);
            if (task.event_log)
                task.event_log->push_entry(
                    task.tenant_id, EventLevel::warn, "job_unreadable",
                    fmt::format("Auftrag {} der Cloud ist nicht lesbar und wird übersprungen: {}", shown, bad.german));
        } else {
            spdlog::debug("Cloud-Link: Auftrag {} weiterhin nicht lesbar (tenant_id={})", shown, task.tenant_id);
        }
        // Still open in the cloud: the reconciliation must not withdraw a local job of that id.
        if (bad.id) out.push_back(JobCreate{*bad.id, JobPayload{InvalidPayload{bad.german}}, true});
    }
    return out;
}

// ---- requests -----------------------------------------------------------------------------------------------

asio::awaitable<PostResult<std::optional<BindingIdentity>>> post_hello(PollTask& task, const http::Client& client,
                                                                       const std::string& token,
                                                                       const HelloPayload& payload) {
    // The result has three forms: an error if the hello was not accepted, an identity if the
    // answer could be read, and an empty optional in between.
    auto request = json_request(http::Method::Post, task, "hello", token, payload.to_json());
    auto sent = co_await send_request(client, std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto answer = classify_post(std::move(*sent));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto hello = read_data_envelope(*answer, &HelloResponse::from_json);
    // At this point the cloud has accepted the hello, so an unreadable body is no error.
    // send_hello reports Accepted, and the cycle does not send the same payload again just because
    // the identity is missing.
    if (!hello) {
        spdlog::warn("rorizar/hello-Antwort ohne verwertbare Auskunft: {}", hello.error());
        co_return std::optional<BindingIdentity>{};
    }
    co_return std::optional<BindingIdentity>(std::move(hello->identity));
}

// Translates the result of the request into what the cycle does next. After a 401 it fetches a new
// token but does not repeat the hello: NewToken lets the cycle go on, and as last_hello is not
// updated then, the next cycle sends the hello again.
asio::awaitable<HelloOutcome> send_hello(PollTask& task, const http::Client& client, const std::string& token,
                                         const HelloPayload& payload) {
    auto answer = co_await post_hello(task, client, token, payload);
    if (answer) {
        spdlog::info("Cloud-Link: rorizar/hello gesendet (devices={})", payload.devices.size());
        // An identity event goes out only if the company's uuid is present; without it the hello
        // still counts as accepted.
        if (*answer && (*answer)->company && (*answer)->company->uuid) {
            LinkEvent event{LinkEvent::Identity{std::move(**answer)}};
            co_await emit(task, std::move(event));
        }
        co_return HelloOutcome{HelloOutcome::Kind::Accepted, {}};
    }
    switch (answer.error().kind) {
        case PostError::Kind::Unauthorized: {
            spdlog::warn("Cloud-Link: rorizar/hello mit HTTP 401 abgelehnt → Token-Refresh");
            auto fresh = co_await task.tokens->force_refresh();
            if (fresh) co_return HelloOutcome{HelloOutcome::Kind::NewToken, std::move(*fresh)};
            // A terminal refresh error ends the link, because poll_loop stops on
            // ReonboardingRequired; any other error is tried again after the back-off.
            co_return HelloOutcome{
                fresh.error().is_terminal() ? HelloOutcome::Kind::ReonboardingRequired : HelloOutcome::Kind::Failed,
                {}};
        }
        case PostError::Kind::Revoked:
            co_return HelloOutcome{HelloOutcome::Kind::Revoked, {}};
        case PostError::Kind::Transient:
            break;
    }
    spdlog::warn("Cloud-Link: rorizar/hello fehlgeschlagen: {}", answer.error().logged());
    co_return HelloOutcome{HelloOutcome::Kind::Failed, {}};
}

asio::awaitable<PostResult<StatusAnswer>> post_job_status(PollTask& task, const http::Client& client,
                                                          const std::string& token, const PendingJobStatus& report) {
    // A lasting refusal comes back as a value with its HTTP status, a delivery as a value with
    // refused_status 0, and everything else as an error. The sweep depends on that 0 to tell the
    // first two apart.
    JobStatusPayload body{report.status};
    auto request = json_request(http::Method::Post, task, fmt::format("jobs/{}/status", report.job_id.to_string()),
                                token, body.to_json());
    auto sent = co_await send_request(client, std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Has to come before classify_post, which takes over the response. As a value and not an
    // error, the refusal concerns this report alone and the sweep can go on with other jobs.
    if (refused_for_good(sent->status)) co_return StatusAnswer{std::nullopt, sent->status};
    auto answer = classify_post(std::move(*sent));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return StatusAnswer{std::move(*answer), 0};
}

asio::awaitable<SweepOutcome> sweep_job_status(PollTask& task, const http::Client& client, std::string& token,
                                               RefusedReports& refused) {
    // Reports are sent one at a time in the order the queue returns them. A refusal holds back
    // only the job it belongs to, whereas token, revocation and transient errors end the whole
    // sweep. A refreshed token is written to the caller's `token`, so the rest of the cycle uses
    // it too.
    auto pending = co_await queue_lane(task).run([&] { return task.queue->job_status_pending(task.tenant_id); });
    if (!pending) {
        spdlog::warn("Status-Sweep: job_status_pending fehlgeschlagen: {}", pending.error().message());
        co_return SweepOutcome{};
    }
    // Reports removed otherwise (their job or binding went) are forgotten.
    std::erase_if(refused.by_id, [&](const auto& item) {
        return std::none_of(pending->begin(), pending->end(), [&](const auto& r) { return r.id == item.first; });
    });

    // Every answer carries the whole open list, and a later one replaces an earlier one: only the last answer is
    // read, once, after the sweep. Reading each would cost the square of the open jobs when many reports go out.
    std::optional<http::Response> last;
    bool refreshed = false;
    std::set<Uuid> held_back;  // jobs whose earlier report waits: their later reports keep their order
    const auto started = std::chrono::steady_clock::now();
    bool sent = false, reports_left = false;
    for (const auto& report : *pending) {
        // With A1, B1, A2 pending and A1 refused, B1 is still sent but A2 is skipped, so the cloud
        // does not get the later state of job A before the earlier one.
        if (held_back.contains(report.job_id)) continue;
        // The rest keeps its order in the outbox for the next cycle.
        if (sent && std::chrono::steady_clock::now() - started >= task.sweep_limit) {
            reports_left = true;
            break;
        }
        // A report still in its back-off is passed over without setting `sent`, but its job is
        // held back just as after a fresh refusal.
        if (auto it = refused.by_id.find(report.id);
            it != refused.by_id.end() && std::chrono::steady_clock::now() < it->second.due) {
            held_back.insert(report.job_id);
            continue;
        }
        sent = true;
        // Goes round a second time only after a 401 with a successful refresh; each other branch
        // leaves the loop or the sweep.
        for (;;) {
            auto answer = co_await post_job_status(task, client, token, report);
            if (answer && answer->refused_status != 0) {
                refuse(task, refused, report, answer->refused_status);
                held_back.insert(report.job_id);
                break;
            }
            if (answer) {
                // Overwrites the answer of the previous report, so the list read at the end
                // reflects the latest delivery.
                last = std::move(answer->answer);
                refused.by_id.erase(report.id);
                // Removed only after the cloud has taken the report. If the removal fails, the
                // report stays in the outbox and is sent again by a later sweep: it may arrive
                // twice, but it is not lost.
                auto remove = [&] { return task.queue->remove_job_status(report.id); };
                if (auto removed = co_await queue_lane(task).transaction(remove); !removed)
                    spdlog::warn("Zugestellte Statusmeldung konnte nicht entfernt werden: {}",
                                 removed.error().message());
                break;
            }
            switch (answer.error().kind) {
                case PostError::Kind::Unauthorized: {
                    // One refresh per sweep, not per report. A second 401, even for a later
                    // report, ends the sweep as failed, so a token the cloud keeps rejecting
                    // cannot cause endless refreshes.
                    if (refreshed) co_return SweepOutcome{};
                    refreshed = true;
                    auto fresh = co_await task.tokens->force_refresh();
                    if (!fresh)
                        co_return SweepOutcome{fresh.error().is_terminal() ? SweepOutcome::Kind::ReonboardingRequired
                                                                           : SweepOutcome::Kind::Failed,
                                               std::nullopt};
                    token = std::move(*fresh);
                    continue;  // the same report again, with the new token
                }
                case PostError::Kind::Revoked:
                    co_return SweepOutcome{SweepOutcome::Kind::Revoked, std::nullopt};
                // Ends the sweep at the first such failure instead of running into it again with
                // each remaining report. What was delivered before stays removed, and this report
                // stays first in line for its job.
                case PostError::Kind::Transient:
                    spdlog::warn("Status-Sweep: Zustellung fehlgeschlagen: {}", answer.error().logged());
                    co_return SweepOutcome{};
            }
        }
    }
    // An unreadable last answer brings no list: the cycle then asks for the open jobs.
    std::optional<std::vector<JobCreate>> kept;
    // If nothing was delivered there is no answer to read, and `kept` stays unset. That differs
    // from an empty list, which says that the cloud has no open jobs.
    if (last) {
        if (auto list = read_job_list(*last)) kept = take_open_jobs(task, std::move(*list));
    }
    co_return SweepOutcome{SweepOutcome::Kind::Done, std::move(kept), reports_left};
}

asio::awaitable<PostResult<std::vector<JobCreate>>> get_open_jobs(PollTask& task, const http::Client& client,
                                                                  const std::string& token) {
    auto request = resource_request(http::Method::Get, task.base_url, "jobs", token, task.request_timeout);
    auto sent = co_await send_request(client, std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto answer = classify_post(std::move(*sent));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto list = read_job_list(*answer);
    // An unreadable list fails the cycle as a transient error. Returned as an empty list it would
    // tell the receiver that no jobs are open.
    if (!list) co_return std::unexpected(PostError::transient(std::move(list.error())));
    co_return take_open_jobs(task, std::move(*list));
}

// ---- cycle and loop -----------------------------------------------------------------------------------------

asio::awaitable<CycleOutcome> run_poll_cycle(PollTask& task, const http::Client& client,
                                             std::optional<HelloPayload>& last_hello,
                                             runtime::OneshotReceiver<Unit>& stop, RefusedReports& refused) {
    // The cycle looks at the stop only here. Requests begun below run to their end, and poll_loop
    // notices the stop afterwards.
    if (stop.is_ready()) co_return CycleOutcome{Kind::Stopped, {}};

    // This one copy is compared, sent and stored as last_hello. A payload replaced in the map
    // during the cycle therefore still differs from last_hello in the next cycle and is sent then.
    auto payload = hello_for(*task.hellos, task.tenant_id);
    if (!payload) {
        spdlog::warn("Cloud-Link: kein hello-Payload für diese Bindung abgelegt (tenant_id={})", task.tenant_id);
        co_return CycleOutcome{};
    }

    auto access = co_await task.tokens->valid_access_token();
    if (!access) {
        if (access.error().is_terminal()) co_return CycleOutcome{Kind::ReonboardingRequired, {}};
        spdlog::warn("Cloud-Link: kein gültiges Access-Token: {}", access.error().text);
        co_return CycleOutcome{};
    }
    std::string token = std::move(*access);

    // True in the first cycle, after a change of the payload, and after a cycle in which the hello
    // was not accepted, because only Accepted stores the payload.
    if (!last_hello || *last_hello != *payload) {
        auto hello = co_await send_hello(task, client, token, *payload);
        switch (hello.kind) {
            case HelloOutcome::Kind::Accepted:
                last_hello = *payload;
                break;
            case HelloOutcome::Kind::NewToken:
                token = std::move(hello.token);
                break;
            case HelloOutcome::Kind::Revoked:
                co_return CycleOutcome{Kind::Revoked, {}};
            case HelloOutcome::Kind::ReonboardingRequired:
                co_return CycleOutcome{Kind::ReonboardingRequired, {}};
            case HelloOutcome::Kind::Failed:
                co_return CycleOutcome{};
        }
    }

    // Comes before the request for open jobs because the answer to the last delivered report can
    // supply the list and save that request.
    auto sweep = co_await sweep_job_status(task, client, token, refused);
    switch (sweep.kind) {
        case SweepOutcome::Kind::Done:
            break;
        case SweepOutcome::Kind::Revoked:
            co_return CycleOutcome{Kind::Revoked, {}};
        case SweepOutcome::Kind::ReonboardingRequired:
            co_return CycleOutcome{Kind::ReonboardingRequired, {}};
        case SweepOutcome::Kind::Failed:
            co_return CycleOutcome{};
    }

    std::optional<std::vector<JobCreate>> jobs = std::move(sweep.jobs);
    // A list with entries is used as it is. An empty one is believed only if the local queue has
    // no open jobs either; otherwise it is dropped and requested below, and that answer counts
    // even if it is empty again. The queue is asked only for an empty list.
    if (jobs && jobs->empty() && co_await has_open_jobs(task)) {
        spdlog::debug("Cloud-Link: leere Liste aus der Statusantwort wird nachgeprüft (tenant_id={})", task.tenant_id);
        jobs.reset();
    }
    if (!jobs) {
        auto open = co_await get_open_jobs(task, client, token);
        if (!open) {
            switch (open.error().kind) {
                // Unlike the sweep, this does not repeat the request at once: the cycle ends as
                // failed and the loop waits its back-off first.
                case PostError::Kind::Unauthorized: {
                    spdlog::warn("Cloud-Link: Abruf mit HTTP 401 abgelehnt → Token-Refresh");
                    auto fresh = co_await task.tokens->force_refresh();
                    if (!fresh && fresh.error().is_terminal()) co_return CycleOutcome{Kind::ReonboardingRequired, {}};
                    co_return CycleOutcome{};  // the next cycle takes the new token from the manager
                }
                case PostError::Kind::Revoked:
                    co_return CycleOutcome{Kind::Revoked, {}};
                case PostError::Kind::Transient:
                    spdlog::warn("Cloud-Link: Abruf fehlgeschlagen: {}", open.error().logged());
                    co_return CycleOutcome{};
            }
        }
        jobs = std::move(*open);
    }
    spdlog::debug("Cloud-Link: offene Liste abgerufen (tenant_id={}, jobs={})", task.tenant_id, jobs->size());
    co_return CycleOutcome{Kind::OpenJobs, std::move(*jobs), sweep.reports_left};
}

// Runs until it is stopped or the cloud ends the link. A stop leaves without an event, while
// Revoked and ReonboardingRequired are each reported as the loop's last event. A failed cycle does
// not end the loop, it only lengthens the next wait.
asio::awaitable<void> poll_loop(PollTask task, runtime::Notify poll_now, runtime::OneshotReceiver<Unit> stop) {
    // Set before the first emit, which without it would wait for room in the channel even when a
    // stop has been requested.
    task.stop_signal = &stop;  // both live in this frame
    const http::Client client = task.client ? *task.client : poll_client();
    std::optional<HelloPayload> last_hello;
    RefusedReports refused;
    // The state last reported to the receiver. A success followed by two failures gives Connected,
    // OpenJobs, Disconnected, ConnectFailed: Connected and Disconnected mark changes only, while
    // OpenJobs follows each successful cycle.
    bool connected = false;
    std::chrono::steady_clock::duration backoff = task.initial_backoff;
    const std::chrono::steady_clock::duration max_backoff = task.max_backoff;

    for (;;) {
        if (stop.is_ready()) co_return;
        auto outcome = co_await run_poll_cycle(task, client, last_hello, stop, refused);
        bool success = false;
        switch (outcome.kind) {
            case Kind::Stopped:
                co_return;
            case Kind::Revoked:
                co_await emit_plain<LinkEvent::Revoked>(task);
                co_return;
            case Kind::ReonboardingRequired:
                co_await emit_plain<LinkEvent::ReonboardingRequired>(task);
                co_return;
            case Kind::OpenJobs: {
                success = true;
                if (!connected) {
                    connected = true;
                    co_await emit_plain<LinkEvent::Connected>(task);
                }
                LinkEvent event{LinkEvent::OpenJobs{std::move(outcome.jobs)}};
                co_await emit(task, std::move(event));
                backoff = task.initial_backoff;
                // Skips the wait altogether, so the rest of the reports does not have to sit out
                // the poll interval. The stop is still checked at the head of the loop, and the
                // sweep limit keeps each round short enough for that.
                if (outcome.reports_left) {
                    spdlog::debug("Cloud-Link: weitere Statusmeldungen warten, nächster Abruf sofort (tenant_id={})",
                                  task.tenant_id);
                    continue;
                }
                break;
            }
            case Kind::Failed:
                if (connected) {
                    connected = false;
                    co_await emit_plain<LinkEvent::Disconnected>(task);
                } else {
                    co_await emit_plain<LinkEvent::ConnectFailed>(task);
                }
                break;
        }

        // After a success the interval from the hello payload applies, after a failure the current
        // back-off; both are jittered.
        const auto wait = apply_jitter(success ? poll_interval(task) : backoff, task.jitter);
        spdlog::debug("Cloud-Link: warte auf den nächsten Abruf (wait_ms={})",
                      std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
        if (task.on_wait) task.on_wait(wait);

        // After a failed cycle a queued status report does not end the wait: its wake-up stays pending.
        bool stopped = false, forced = false;
        runtime::TimerCase elapsed(wait);
        auto now = poll_now.notified_case();
        auto stop_case = stop.recv_case();
        if (success) {
            auto status = task.status_notify.notified_case();
            auto r =
                co_await runtime::select(std::move(elapsed), std::move(now), std::move(status), std::move(stop_case));
            // The index follows the order of the arguments: the status case in third place moves
            // the stop from 2 to 3, so cases and numbers have to change together. The timer and a
            // status wake-up need no flag, since both simply lead to the next cycle.
            forced = r.index() == 1;
            stopped = r.index() == 3;
        } else {
            auto r = co_await runtime::select(std::move(elapsed), std::move(now), std::move(stop_case));
            forced = r.index() == 1;
            stopped = r.index() == 2;
        }
        if (stopped) co_return;
        if (forced) spdlog::info("Cloud-Link: Abruf erzwungen");
        // Doubled after the wait, so the first failure waits the initial value. With 1 s and a
        // maximum of 5 s the waits before jitter are 1, 2, 4 and 5 s.
        if (!success) backoff = backoff > max_backoff / 2 ? max_backoff : std::min(backoff * 2, max_backoff);
    }
}

// Uses up the handle: it signals the stop and then waits for the loop, so on return the link sends
// no more events. A request in progress delays the return until it has finished.
asio::awaitable<void> CloudLinkHandle::stop() && {
    stop_.send(Unit{});
    (void)co_await ended_.recv();  // closed when the loop's task has ended
}

namespace {

template <typename Spawn>
CloudLinkHandle start_with(PollTask task, Spawn&& spawn) {
    // One oneshot carries the stop into the loop and the other reports its end to the handle. Loop
    // and handle both hold poll_now, whose wake-up the loop logs as a forced poll.
    runtime::Notify poll_now;
    auto [stop_tx, stop_rx] = runtime::oneshot<Unit>();
    auto [ended_tx, ended_rx] = runtime::oneshot<Unit>();
    // The lambda captures nothing and gets everything as parameters. Parameters are stored in the
    // coroutine's frame, whereas captures would belong to the lambda object, which is gone once
    // this function returns while the loop is still running.
    auto run = [](PollTask task, runtime::Notify poll_now, runtime::OneshotReceiver<Unit> stop,
                  runtime::OneshotSender<Unit> ended) -> asio::awaitable<void> {
        co_await poll_loop(std::move(task), std::move(poll_now), std::move(stop));
        // `ended` goes with this frame, which tells the handle that the loop is over.
        (void)ended;
    };
    spawn(run(std::move(task), poll_now, std::move(stop_rx), std::move(ended_tx)));
    return CloudLinkHandle(std::move(stop_tx), std::move(ended_rx), std::move(poll_now));
}

}  // namespace

// Nothing waits for the detached coroutine itself; its end shows only in the `ended` channel that
// the handle holds.
CloudLinkHandle CloudLink::start(PollTask task, runtime::Executor executor) {
    return start_with(std::move(task),
                      [&](asio::awaitable<void> loop) { asio::co_spawn(executor, std::move(loop), asio::detached); });
}

// The reference to `tasks` is used only during this call, because start_with calls `spawn` before
// it returns; the running loop does not hold it.
CloudLinkHandle CloudLink::start(PollTask task, runtime::TaskGroup& tasks) {
    return start_with(std::move(task), [&](asio::awaitable<void> loop) { tasks.spawn(std::move(loop)); });
}

}  // namespace proxy_core
