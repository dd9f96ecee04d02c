// The per-binding poll loop of the cloud link: hello when its content changed, the status outbox delivered in
// order (a report refused for good holds back only its own job), the open-job list, link events to the relay engine,
// and waits spread by jitter or growing after failures. Part of the module `cloud`; the request building blocks are in
// cloud.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy_core/cloud/cloud.hpp"
#include "proxy_core/store/events.hpp"
#include "proxy_core/cloud/token_manager.hpp"
#include "proxy_core/records/protocol.hpp"
#include "proxy_core/store/queue.hpp"
#include "proxy_core/store/queue_lane.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task_group.hpp"

namespace proxy_core {

struct LinkEvent {
    struct Connected {};
    struct Disconnected {};
    struct ConnectFailed {};
    struct OpenJobs {
        std::vector<JobCreate> jobs;
    };
    struct Identity {
        BindingIdentity identity;
    };
    struct Revoked {};
    struct ReonboardingRequired {};

    std::variant<Connected, Disconnected, ConnectFailed, OpenJobs, Identity, Revoked, ReonboardingRequired> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T& as() const {
        return std::get<T>(value);
    }
};

// (tenant id, event), as the poll loops send them to the relay engine's main loop.
using TenantLinkEvent = std::pair<std::string, LinkEvent>;

// The hello payload of every binding, written by the relay engine and only read by the loops.
struct HelloMap {
    std::mutex mutex;
    std::map<std::string, HelloPayload> payloads;
};

struct PollTask {
    explicit PollTask(runtime::Sender<TenantLinkEvent> events) : events(std::move(events)) {}

    std::string tenant_id;
    std::string base_url;
    double jitter = 0.3;
    std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds initial_backoff{std::chrono::seconds(1)};
    std::chrono::milliseconds max_backoff{std::chrono::seconds(60)};
    // A sweep that has sent reports for this long ends after the report under way; the next cycle follows at
    // once with the rest. The list of its last answer reaches the engine meanwhile: new jobs do not wait until
    // thousands of reports have gone out.
    std::chrono::milliseconds sweep_limit{std::chrono::seconds(1)};
    std::shared_ptr<TokenManager> tokens;
    std::shared_ptr<HelloMap> hellos;
    std::shared_ptr<Queue> queue;
    // The run's writer, through which the loop calls `queue`; none: the loop makes a lane of its own.
    std::shared_ptr<QueueLane> lane;
    runtime::Sender<TenantLinkEvent> events;
    runtime::Notify status_notify;
    // The user-visible event log; none: no entries (the log lines are written all the same).
    std::shared_ptr<EventBuffer> event_log;

    // Jobs of the cloud's lists that could not be read and are already in the event log (by the id as given),
    // kept by the loop: one entry per job and run.
    std::set<std::string> unreadable_noted;

    // The running loop's stop receiver, set by the loop itself so that an event send races the stop.
    runtime::OneshotReceiver<runtime::Unit>* stop_signal = nullptr;

    // Seams for tests: the HTTP client (none: the shared poll_client()) and an observer of every wait.
    std::optional<http::Client> client;
    std::function<void(std::chrono::steady_clock::duration)> on_wait;
};

struct CycleOutcome {
    enum class Kind { Stopped, Revoked, ReonboardingRequired, OpenJobs, Failed };
    Kind kind = Kind::Failed;
    std::vector<JobCreate> jobs;  // OpenJobs only
    bool reports_left = false;    // OpenJobs only: the sweep ended at its time limit, reports wait
};

// The status reports that the cloud refused for good (a 4xx other than 401, 403, 408 and 429, as for a job
// deleted in the cloud), by outbox id, kept by the loop between cycles. Such a
// report is sent again only after its own back-off (from `initial_backoff` doubling up to `max_backoff`) and
// holds back only the later reports of its job.
struct RefusedReports {
    struct Entry {
        std::chrono::steady_clock::time_point due;
        std::chrono::steady_clock::duration backoff{};
    };
    std::map<std::int64_t, Entry> by_id;
};

// Stops and wakes one running loop.
class CloudLinkHandle {
public:
    CloudLinkHandle(runtime::OneshotSender<runtime::Unit> stop, runtime::OneshotReceiver<runtime::Unit> ended,
                    runtime::Notify poll_now)
        : poll_now(std::move(poll_now)), stop_(std::move(stop)), ended_(std::move(ended)) {}

    // Sends the stop signal and waits until the loop has ended (a cycle under way is finished first).
    boost::asio::awaitable<void> stop() &&;

    runtime::Notify poll_now;  // one wake-up: an immediate cycle

private:
    runtime::OneshotSender<runtime::Unit> stop_;
    runtime::OneshotReceiver<runtime::Unit> ended_;  // closed when the loop's task ends
};

struct CloudLink {
    // Spawns the loop on `executor`; its first cycle begins at once.
    static CloudLinkHandle start(PollTask task, runtime::Executor executor);
    // The same, the loop being one task of `tasks`: cancelling the group ends it, a request under way included.
    static CloudLinkHandle start(PollTask task, runtime::TaskGroup& tasks);
};

// The loop itself; runs until stopped, revoked or re-pairing is required.
boost::asio::awaitable<void> poll_loop(PollTask task, runtime::Notify poll_now,
                                       runtime::OneshotReceiver<runtime::Unit> stop);
boost::asio::awaitable<CycleOutcome> run_poll_cycle(PollTask& task, const http::Client& client,
                                                    std::optional<HelloPayload>& last_hello,
                                                    runtime::OneshotReceiver<runtime::Unit>& stop,
                                                    RefusedReports& refused);

struct HelloOutcome {
    enum class Kind { Accepted, NewToken, Revoked, ReonboardingRequired, Failed };
    Kind kind = Kind::Failed;
    std::string token;  // NewToken only
};
boost::asio::awaitable<HelloOutcome> send_hello(PollTask& task, const http::Client& client, const std::string& token,
                                                const HelloPayload& payload);
// The answer's identity when the answer could be read (none when not); or the classified failure.
boost::asio::awaitable<PostResult<std::optional<BindingIdentity>>> post_hello(PollTask& task,
                                                                              const http::Client& client,
                                                                              const std::string& token,
                                                                              const HelloPayload& payload);

struct SweepOutcome {
    enum class Kind { Done, Revoked, ReonboardingRequired, Failed };
    Kind kind = Kind::Failed;
    std::optional<std::vector<JobCreate>> jobs;  // Done only: the list of the last status answer, when readable
    bool reports_left = false;                   // Done only: ended at the task's sweep_limit
};
boost::asio::awaitable<SweepOutcome> sweep_job_status(PollTask& task, const http::Client& client, std::string& token,
                                                      RefusedReports& refused);
// The answer to one report: taken (the 2xx answer, its job list not yet read), or refused for good.
struct StatusAnswer {
    std::optional<http::Response> answer;
    std::uint16_t refused_status = 0;  // non-zero: refused for good with this HTTP status
};
boost::asio::awaitable<PostResult<StatusAnswer>> post_job_status(PollTask& task, const http::Client& client,
                                                                 const std::string& token,
                                                                 const PendingJobStatus& report);
boost::asio::awaitable<PostResult<std::vector<JobCreate>>> get_open_jobs(PollTask& task, const http::Client& client,
                                                                         const std::string& token);

std::optional<HelloPayload> hello_for(HelloMap& hellos, const std::string& tenant_id);
std::chrono::steady_clock::duration poll_interval(PollTask& task);
// The duration spread by ±jitter/2, the randomness taken from the clock's sub-millisecond digits; at least 1 ms.
std::chrono::steady_clock::duration apply_jitter(std::chrono::steady_clock::duration d, double jitter);
// apply_jitter with the fraction r in [0, 1) given.
std::chrono::steady_clock::duration apply_jitter_at(std::chrono::steady_clock::duration d, double jitter, double r);
boost::asio::awaitable<bool> has_open_jobs(PollTask& task);
std::vector<JobCreate> into_job_creates(std::vector<WireJob> jobs);
// Reads the job list of an answer; ill-formed UTF-8 makes only the jobs that hold it unreadable.
std::expected<JobListResponse, std::string> read_job_list(const http::Response& answer);
// The list's jobs for the engine, the unreadable ones marked as such; each unreadable job is logged and, once
// per loop, entered into the event log with its id.
std::vector<JobCreate> take_open_jobs(PollTask& task, JobListResponse list);

}  // namespace proxy_core
