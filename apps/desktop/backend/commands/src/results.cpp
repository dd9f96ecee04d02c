/*
 * Shows the stored results to the page and lets the user act on them: list, detail, open the
 * folder, discard, or send skipped attachments again. The functions with a `core_` prefix do the
 * work on an `AppCore`; the handlers at the end turn their outcome into a JSON reply. Rows come
 * from the queue database, device names from the settings, and the files of a result lie in a
 * spool folder named after its UUID. Damaged JSON in a row leaves the fields drawn from it empty
 * and does not fail the view.
 */
#include "desktop/commands/results.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <system_error>
#include <utility>

#include "desktop/core/open_address.hpp"
#include "platform/file.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/store/fsutil.hpp"
#include "proxy_core/records/text.hpp"
#include "runtime/blocking.hpp"

namespace desktop {

namespace fs = std::filesystem;
using proxy_core::EventLevel;
using proxy_core::Queue;
using proxy_core::ResultRow;
using proxy_core::Uuid;
using proxy_core::json::Json;
using proxy_core::json::OJson;

namespace {

// The error code overload does not throw; a path that cannot be examined counts as not there.
bool is_existing_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Drops the parser's error on purpose: the callers treat unreadable text just like an absent value
// and fall back to an empty result.
std::optional<Json> parse_json(std::string_view text) {
    auto v = proxy_core::json::parse(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// All or nothing: if the second of three entries is not a valid measurement, the result is empty,
// not two values. The list view counts raw array entries and would still say 3 for that row.
std::vector<proxy_core::Measurement> read_values(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc || !doc->is_array()) return {};
    std::vector<proxy_core::Measurement> out;
    for (const auto& item : *doc) {
        auto m = proxy_core::Measurement::from_json(item);
        if (!m) return {};
        out.push_back(std::move(*m));
    }
    return out;
}

// Cuts each stored path down to its last part, so "a/b/scan.pdf" becomes "scan.pdf" and no
// directory reaches the page. An entry that is not a string empties the whole list.
std::vector<std::string> attachment_names(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc || !doc->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& item : *doc) {
        if (!item.is_string()) return {};
        const fs::path name = fs::path(item.get<std::string>()).filename();
        // A path such as "a/" has no file name, and "." or ".." names a directory. These are
        // passed over one by one, so the list can be shorter than the attachment count of the same
        // result.
        if (name.empty() || name == "." || name == "..") continue;
        out.push_back(proxy_core::lossy_utf8(name.string()));
    }
    return out;
}

std::string queue_text(const proxy_core::QueueError& e) { return e.message(); }

}  // namespace

// ---- views ----------------------------------------------------------------------------------------------------

OJson ResultView::to_json() const {
    // Optional fields are written as null instead of being left out, so the page finds the same
    // keys for each result.
    OJson out = OJson::object();
    out["result_id"] = result_id;
    out["tenant_id"] = or_null(tenant_id);
    out["device_id"] = device_id;
    out["device_name"] = device_name;
    out["created_at"] = created_at;
    out["uploaded_at"] = uploaded_at ? OJson(*uploaded_at) : OJson(nullptr);
    out["match_state"] = match_state;
    out["value_count"] = value_count;
    out["attachment_count"] = attachment_count;
    out["patient_label"] = or_null(patient_label);
    out["patient_geburtsdatum"] = or_null(patient_geburtsdatum);
    out["patient_ref"] = or_null(patient_ref);
    out["customer_label"] = or_null(customer_label);
    out["customer_url"] = or_null(customer_url);
    out["upload_error"] = or_null(upload_error);
    OJson skipped = OJson::array();
    for (const auto& f : skipped_files) skipped.push_back(f.to_json());
    out["skipped_files"] = std::move(skipped);
    out["wait_reason"] = or_null(wait_reason);
    return out;
}

OJson ResultDetail::to_json() const {
    OJson out = OJson::object();
    OJson vals = OJson::array();
    for (const auto& m : values) vals.push_back(m.to_json());
    out["values"] = std::move(vals);
    out["attachments"] = attachments;
    out["folder_available"] = folder_available;
    return out;
}

// Counts entries without looking at them; text that does not parse, or is no array, counts as 0.
// The clamp matters because a plain cast would wrap: 4294967296 entries would come out as 0.
std::uint32_t json_array_len(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc || !doc->is_array()) return 0;
    const auto n = doc->size();
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

// Takes the row by value so that its strings can be moved into the view. Whatever has to be
// computed from a field is computed before that field is moved away, so new code that reads the
// row belongs above the moves.
ResultView result_view(ResultRow row, const std::map<std::string, std::string>& device_names) {
    ResultView v;
    std::optional<proxy_core::PatientMatch> patient;
    if (row.patient_match_json)
        if (auto doc = parse_json(*row.patient_match_json))
            if (auto p = proxy_core::PatientMatch::from_json(*doc)) patient = std::move(*p);
    v.result_id = row.uuid.to_string();
    auto name = device_names.find(row.device_id);
    // A device that is missing from the map, because it was removed or the settings could not be
    // read, is shown by its id.
    v.device_name = name != device_names.end() ? name->second : row.device_id;
    v.match_state = std::string(proxy_core::to_text(row.match_state));
    v.value_count = json_array_len(row.values_json);
    v.attachment_count = json_array_len(row.attachments_json);
    // Label and birth date come from the same stored match and appear together or not at all. The
    // match state above is a column of its own and is set even when this text is missing or
    // unreadable.
    if (patient) {
        v.patient_label = fmt::format("{}, {}", patient->name, patient->vorname);
        v.patient_geburtsdatum = std::move(patient->geburtsdatum);
    }
    // Skipped files that cannot be read leave the list empty, as if none had been skipped.
    if (row.skipped_files_json)
        if (auto files = proxy_core::read_skipped_files(*row.skipped_files_json)) v.skipped_files = std::move(*files);
    // From here on the row is taken apart. The device id in particular had to serve the name
    // lookup first.
    v.tenant_id = std::move(row.tenant_id);
    v.device_id = std::move(row.device_id);
    v.created_at = row.created_at;
    v.uploaded_at = row.uploaded_at;
    v.patient_ref = std::move(row.patient_ref);
    v.customer_label = std::move(row.customer_label);
    // Kept by an older version, or by the engine's own match: shown only when the window would open it.
    if (row.customer_url) v.customer_url = record_address(*row.customer_url);
    v.upload_error = std::move(row.upload_error);
    // A reason for waiting makes sense only before the upload. One still stored in an uploaded row
    // is held back, so the page does not show a finished result as waiting.
    if (!row.uploaded_at) v.wait_reason = std::move(row.wait_reason);
    return v;
}

// Only the queue is essential here. If the settings cannot be loaded, the list is still returned,
// with device ids in place of names.
std::expected<std::vector<ResultView>, std::string> core_list_results(const AppCore& core, std::uint32_t limit) {
    auto rows = proxy_core::recent_results_readonly(core.queue_path, limit);
    if (!rows) {
        spdlog::error("Ergebnisse konnten nicht gelesen werden: {}", queue_text(rows.error()));
        return std::unexpected(queue_text(rows.error()));
    }
    std::map<std::string, std::string> names;
    if (auto loaded = core.settings_store->load(); !loaded) {
        spdlog::warn("Gerätenamen konnten nicht gelesen werden: {}", loaded.error().message());
    } else {
        // The first half of what the store loads is the device list; the second half holds the
        // settings.
        for (const auto& d : loaded->first) names[d.id] = d.name;
    }
    std::vector<ResultView> out;
    out.reserve(rows->size());
    for (auto& row : *rows) out.push_back(result_view(std::move(row), names));
    return out;
}

// The common way to one row for detail, folder and retry. The file is checked before the id, so
// without a queue file even a malformed id is answered with "not found".
std::expected<ResultRow, std::string> load_result_row(const AppCore& core, std::string_view result_id) {
    if (!platform::path_exists(core.queue_path)) return std::unexpected(std::string("Ergebnis nicht gefunden"));
    auto id = Uuid::parse(result_id);
    if (!id) return std::unexpected(std::string("Ungültige Ergebnis-ID"));
    auto queue = Queue::open(core.queue_path, core.spool_dir);
    if (!queue) {
        spdlog::error("Ergebnis: Warteschlange konnte nicht geöffnet werden: {}", queue_text(queue.error()));
        return std::unexpected(queue_text(queue.error()));
    }
    auto row = queue->get_result(*id);
    if (!row) return std::unexpected(queue_text(row.error()));
    // The lookup has two layers: the outer one says whether the read worked, the inner one whether
    // such a row exists. Both must be checked before the double dereference below.
    if (!*row) return std::unexpected(std::string("Ergebnis nicht gefunden"));
    return std::move(**row);
}

std::expected<ResultDetail, std::string> core_result_detail(const AppCore& core, std::string_view result_id) {
    auto row = load_result_row(core, result_id);
    if (!row) return std::unexpected(std::move(row.error()));
    ResultDetail d;
    d.values = read_values(row->values_json);
    d.attachments = attachment_names(row->attachments_json);
    // Only a yes or no goes to the page; the path itself is worked out again when the folder is
    // opened.
    d.folder_available = is_existing_dir(core.spool_dir / row->uuid.to_string());
    return d;
}

std::expected<fs::path, std::string> core_result_folder(const AppCore& core, std::string_view result_id) {
    auto row = load_result_row(core, result_id);
    if (!row) return std::unexpected(std::move(row.error()));
    // Named by the stored UUID's canonical text: the page's text may be braced, upper-case or a URN.
    fs::path dir = core.spool_dir / row->uuid.to_string();
    // A row can outlast its folder, so the folder is checked at the moment of the request, not
    // taken from an earlier detail view.
    if (!is_existing_dir(dir))
        return std::unexpected(std::string("Das Verzeichnis dieses Ergebnisses ist nicht mehr vorhanden"));
    return dir;
}

// Discards in two stages: the queue decides and gives up the row, then the files go. If the queue
// refuses, the function returns before any spool file has been touched.
std::expected<void, std::string> core_discard_result(const AppCore& core, std::string_view result_id) {
    if (!platform::path_exists(core.queue_path)) return std::unexpected(std::string("Ergebnis nicht gefunden"));
    auto id = Uuid::parse(result_id);
    if (!id) return std::unexpected(std::string("Ungültige Ergebnis-ID"));
    std::optional<std::vector<fs::path>> removed;
    // Kept outside the block because the folder name and the event still need the UUID, the device
    // and the tenant after the queue has dropped the result.
    ResultRow row;
    {
        // The block closes this queue object before the files are deleted.
        auto queue = Queue::open(core.queue_path, core.spool_dir);
        if (!queue) {
            spdlog::error("Verwerfen: Warteschlange konnte nicht geöffnet werden: {}", queue_text(queue.error()));
            return std::unexpected(queue_text(queue.error()));
        }
        auto read = queue->get_result(*id);
        if (!read) return std::unexpected(queue_text(read.error()));
        if (!*read) return std::unexpected(std::string("Ergebnis nicht gefunden"));
        row = std::move(**read);
        // Archived copies can be removed only with the help of the settings store. A core without
        // one still discards the result, just without that remover.
        auto discarded = core.settings_store
                             ? queue->discard_result(*id, proxy_core::archived_files_remover(*core.settings_store))
                             : queue->discard_result(*id);
        if (!discarded) {
            spdlog::error("Verwerfen fehlgeschlagen: {}", queue_text(discarded.error()));
            return std::unexpected(queue_text(discarded.error()));
        }
        // An empty answer means nothing was discarded. The row read just before tells the user
        // why: with an upload time it was already sent, otherwise it is gone.
        if (!*discarded)
            return std::unexpected(
                std::string(row.uploaded_at ? "Ergebnis ist bereits hochgeladen" : "Ergebnis liegt nicht mehr vor"));
        removed = std::move(*discarded);
    }
    for (const auto& file : *removed) proxy_core::remove_attachment(core.spool_dir, file);
    // The folder belongs to this result alone; it goes also when the stored list no longer names its files.
    proxy_core::remove_spool_dir(core.spool_dir, row.uuid.to_string());
    std::string message = fmt::format("Ergebnis verworfen (Gerät {})", row.device_id);
    // A result need not belong to an account; its event is then entered without a tenant.
    if (row.tenant_id) {
        core.events->push_for_tenant(*row.tenant_id, EventLevel::info, "result_discarded_manually", std::move(message));
    } else {
        core.events->push_entry(std::nullopt, EventLevel::info, "result_discarded_manually", std::move(message));
    }
    return {};
}

// Core and id are taken by value because the coroutine can outlive the caller's arguments. The
// engine slot is a reference and must stay alive until the task ends. The checks on the row come
// first, so the slot is locked only for a result that has something to send.
runtime::Task<std::expected<void, std::string>> core_retry_result_attachments(
    AppCore core, AsyncSlot<std::optional<proxy_core::engine::EngineHandle>>& engine, std::string result_id) {
    auto row = load_result_row(core, result_id);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!row->tenant_id) co_return std::unexpected(std::string("Ergebnis gehört zu keinem Account"));
    if (!proxy_core::has_retryable_skipped(*row))
        co_return std::unexpected(std::string("Für dieses Ergebnis steht kein Anhang zum erneuten Senden an"));
    bool accepted = false;
    {
        auto slot = co_await engine.lock();
        // `accepted` stays false both when no engine is running and when the engine turns the
        // upload down; the user gets the same text for either.
        if (slot->has_value()) accepted = (*slot)->queue_upload(*row->tenant_id, row->uuid);
    }
    if (!accepted) co_return std::unexpected(std::string("Der Account dieses Ergebnisses ist gerade nicht verbunden"));
    // Reached only once the engine has accepted the upload. It records that the upload was queued,
    // not that it arrived.
    core.events->push_entry(row->tenant_id, EventLevel::info, "result_attachments_retried",
                            "Nicht übernommene Anhänge eines Ergebnisses erneut geschickt");
    co_return std::expected<void, std::string>{};
}

// ---- handlers -------------------------------------------------------------------------------------------------

Reply list_results(const Ctx& ctx, std::uint32_t limit) {
    auto views = core_list_results(core(*ctx.state), limit);
    if (!views) return std::unexpected(std::move(views.error()));
    OJson out = OJson::array();
    for (const auto& v : *views) out.push_back(v.to_json());
    return out;
}

Reply get_result_detail(const Ctx& ctx, std::string result_id) {
    auto detail = core_result_detail(core(*ctx.state), result_id);
    if (!detail) return std::unexpected(std::move(detail.error()));
    return detail->to_json();
}

runtime::Task<Reply> open_result_folder(Ctx ctx, std::string result_id) {
    // Captures by reference, which holds because this coroutine waits for the call and its frame
    // keeps `ctx` and `result_id` alive. The database and directory access runs as blocking work,
    // away from the task that handles the command.
    auto find = [&] { return core_result_folder(core(*ctx.state), result_id); };
    auto dir = co_await runtime::spawn_blocking(std::move(find));
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    auto& opener = ctx.app->opener();
    // `dir` is likewise borrowed by the callback and lives in the frame until the opener reports
    // back.
    auto done = co_await opened([&](platform::OpenDone d) { opener.open_path(*dir, std::move(d)); });
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return OJson(nullptr);
}

Reply discard_result(const Ctx& ctx, std::string result_id) {
    auto done = core_discard_result(core(*ctx.state), result_id);
    if (!done) return std::unexpected(std::move(done.error()));
    return OJson(nullptr);
}

runtime::Task<Reply> retry_result_attachments(Ctx ctx, std::string result_id) {
    // `ctx` is held by value in this frame, so the state, and with it the engine slot passed by
    // reference, outlives the awaited task.
    auto done = co_await core_retry_result_attachments(core(*ctx.state), ctx.state->engine, std::move(result_id));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return OJson(nullptr);
}

Reply recent_events(const Ctx& ctx, std::uint32_t limit) {
    OJson out = OJson::array();
    // Reads the event list held by the core, with no failure to report; an empty list gives an
    // empty array.
    for (const auto& e : core(*ctx.state).events->recent(limit)) out.push_back(e.to_json());
    return out;
}

}  // namespace desktop
