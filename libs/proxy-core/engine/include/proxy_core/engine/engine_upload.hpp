// The per-binding upload worker: each stored result of the binding is matched to a customer of the cloud (or
// left open for manual assignment), uploaded with its attachments, and its outcome written to the queue; plus the
// hand-over of pending results at loop start and after a reconnection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/engine/engine.hpp"
#include "proxy_core/cloud/upload.hpp"
#include "proxy_core/store/queue_lane.hpp"

namespace proxy_core::engine {

struct EngineCtx;  // the engine's own (engine_ctx.hpp)

// Customer lookups begun while a fresh result's row is committed, taken by the upload that follows the commit
// (the binding's, shared by the main loop and the worker).
class LookupsAhead;
std::shared_ptr<LookupsAhead> make_lookups_ahead();

// What one worker holds; every handle is shared with the run.
struct UploadWorkerParts {
    std::string tenant_id;
    std::chrono::steady_clock::duration sweep_interval = std::chrono::seconds(60);
    std::shared_ptr<Queue> queue;
    std::shared_ptr<QueueLane> lane;  // the run's: every call on `queue` goes through it
    std::shared_ptr<const Uploader> uploader;
    runtime::Notify status_notify;
    std::shared_ptr<EventBuffer> events;
    runtime::Notify sweep_now;               // the binding's: a sweep without waiting for the timer
    std::chrono::seconds retry_initial{60};  // after a failed upload; doubled after each further one
    std::chrono::seconds retry_max{3600};    // bound of that wait and of a cloud's Retry-After
    std::shared_ptr<LookupsAhead> ahead;     // none: every lookup waits for the row
};

// The wait before the next upload after `failures` failed ones in a row: `initial` doubled per further failure,
// at most `max`; a cloud's Retry-After is waited out as far as `max` allows.
std::chrono::seconds retry_delay(std::int64_t failures, std::chrono::seconds initial, std::chrono::seconds max,
                                 std::optional<std::int64_t> retry_after = std::nullopt);

// A name as staff compare names: case aside, umlauts as ae/oe/ue and ß as ss, blanks and hyphens left out.
std::string name_key(std::string_view name);
// A birth date as "YYYYMMDD" from "TTMMJJJJ" (GDT), "TT.MM.JJJJ" or "JJJJ-MM-TT" (a time after it aside);
// none for any other text.
std::optional<std::string> birth_date_key(std::string_view date);
// What the device's file says otherwise than `other` (whose: "Auftrag", "Kunde in der Cloud"), as a German
// note; none when surname and birth date agree or one side does not name them.
std::optional<std::string> patient_difference(const PatientMatch& device, std::string_view other_name,
                                              std::string_view other_birth, std::string_view whose);

// Sweeps send refused-for-now attachments of uploaded results again this many times, waiting one sweep interval
// before the first and doubling the wait after each; then they are given up like attachments refused for good.
inline constexpr unsigned kAttachmentRetries = 3;

// Takes result ids from the channel and sweeps the binding's pending results on a timer whose first tick is
// immediate, and whenever `sweep_now` is notified (a full channel, the link's return); uploads a few results at
// a time, those from the channel before those of a sweep, never one result twice at once. Ends when the channel
// is closed and empty and the uploads of its ids are done.
runtime::Task<void> upload_worker(UploadWorkerParts parts, runtime::Receiver<Uuid> ids);

// The customer found for a result that was still "pending": written with the outcome of its upload, in the
// same commit, instead of in a commit of its own before the upload.
struct FoundCustomer {
    std::string ref;
    std::optional<std::string> label, url;
};

// Uploads whose marks wait to be committed together (the worker's own, touched on its strand only).
struct UploadMarks {
    struct Mark {
        ResultRow row;
        std::optional<FoundCustomer> found;
        std::int64_t at = 0;
    };
    std::vector<Mark> pending;
    runtime::Notify ready;
    int lanes_ended = 0;
};

// A result's row as read from the queue, and when the read was handed in (the row is at least that fresh).
struct KnownRow {
    ResultRow row;
    std::chrono::steady_clock::time_point read_from{};
};

// Brings one result as far as it can go now; every outcome is written to the queue, the log or the event log.
// With `marks`, an upload's mark is left there for a later commit: true then, and the result counts as under way
// until it is committed. `known` is its row read just before, which then is not read again.
runtime::Task<bool> upload_one(const UploadWorkerParts& parts, Uuid result_id, UploadMarks* marks = nullptr,
                               std::optional<KnownRow> known = std::nullopt);

// On the main loop, before the commit of a fresh result's row: its customer lookup begins at once while the
// binding's link is up and its worker has nothing queued, so that the upload after the commit need not wait for
// one. The upload itself still follows the commit and checks the row as before; nothing is written ahead.
void look_up_ahead(EngineCtx& ctx, std::string_view tenant_id, const Uuid& result_id,
                   const std::optional<std::string>& patient_ref, const std::optional<std::string>& patient_svnr);

// Offers the id of every result of the binding that still waits for its upload to the binding's upload channel
// without waiting; a full channel leaves the rest to a sweep, at once while the link is up (request_sweep).
// Nothing when the binding has no runtime.
runtime::Task<void> enqueue_pending_uploads(EngineCtx& ctx, std::string tenant_id);

// After the binding's full upload channel refused an id, and when its link reports connected: while the link is
// connected the worker sweeps at once, so that a backlog does not wait for the sweep timer; while the cloud is out
// of reach the timer's sweep is enough.
void request_sweep(EngineCtx& ctx, std::string_view tenant_id);

// Records the refused attachments, logs and reports each, and deletes the ones refused for good (on the lane).
void report_skipped_attachments(const UploadWorkerParts& parts, const Uuid& result_id,
                                const std::vector<SkippedFile>& skipped);

// A 4xx that the cloud will give again for the same upload (not 404, 408 or 429).
bool is_rejection(std::uint16_t status);
// The cloud's "error" text of the body, else "HTTP {status}".
std::string rejection_reason(std::uint16_t status, std::string_view body);
// "Last, First", one of the names, else the company name.
std::optional<std::string> customer_label(const CustomerRecord& customer);
// Absent for an absent or blank text; the text unchanged otherwise.
std::optional<std::string> non_empty(const std::optional<std::string>& text);

}  // namespace proxy_core::engine
