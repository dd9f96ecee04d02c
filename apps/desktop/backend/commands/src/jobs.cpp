/*
 * Serves the job queue to the page: recent jobs, overview counts, a private copy of a job's device
 * file, clearing of closed jobs and the archive folder. Lists, counts and single jobs are read
 * through read-only queries on the queue path; clearing is the one action that opens the queue
 * itself. The core functions return values or error texts, and the handlers turn these into
 * replies. Copying a file and preparing the archive folder run on the blocking pool, and the
 * result is then passed to the system's opener.
 */
#include "desktop/commands/jobs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "desktop/core/open_address.hpp"
#include "platform/error_text.hpp"
#include "platform/file.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/store/fsutil.hpp"
#include "proxy_core/records/protocol.hpp"
#include "runtime/blocking.hpp"

namespace desktop {

namespace fs = std::filesystem;
using proxy_core::EventLevel;
using proxy_core::JobPayload;
using proxy_core::JobRow;
using proxy_core::Queue;
using proxy_core::Uuid;
using proxy_core::json::OJson;

namespace {

// Length of the window for the "last 24h" counters, in seconds.
constexpr std::int64_t kDaySeconds = 86'400;

// ---- private copies of job files ----

using platform::Fd;

// The page reads the system's cause in German; its own words go to the log.
std::string os_text(std::error_code ec) {
    spdlog::warn("Auftragsdatei: {}", ec.message());
    return platform::german_error_text(ec);
}
// For plain errno values, which must be passed on before another system call can overwrite them.
std::string errno_text(int e) { return os_text(std::error_code(e, std::generic_category())); }

// The path serves the message only; below the top folder the file work goes through open folder
// handles and single names.
std::string dir_error(const fs::path& shown, std::string_view reason) {
    return fmt::format("Das Verzeichnis konnte nicht angelegt werden: {}: {}", shown.string(), reason);
}

// The folder `name` inside the open folder `parent`, made 0700 when missing. A symbolic link, anything that is
// no folder, or a folder of another user under that name is refused: patient data goes only where no one else
// can read or redirect it.
std::expected<Fd, std::string> private_folder(int parent, const std::string& name, const fs::path& shown) {
    auto dir = platform::make_private_folder_at(parent, name, true);
    if (!dir) {
        const int e = dir.error().value();
        // A symbolic link, something that is no folder and a folder of another user share one
        // fixed text, since the system's own wording would not tell the user what is wrong. Other
        // errors are translated and logged.
        if (e == ELOOP || e == ENOTDIR || e == EPERM)
            return std::unexpected(dir_error(shown, "kein eigenes Verzeichnis dieses Benutzers"));
        return std::unexpected(dir_error(shown, errno_text(e)));
    }
    return std::move(dir->fd);
}

// Writes the bytes beside `name` in the open folder and renames them over it: an existing file, or a link
// under that name, is replaced rather than written through.
std::expected<void, std::string> write_private_file(int dir, const std::string& name, const std::string& bytes,
                                                    const fs::path& shown) {
    // Mode 0600 lets only the owner read and write the copy, in line with the 0700 folders around
    // it.
    if (auto written = platform::replace_file_at(dir, name, bytes, {0600, {}}); !written)
        return std::unexpected(fmt::format("Die Datei konnte nicht geschrieben werden: {}: {}", shown.string(),
                                           errno_text(written.error().error.value())));
    return {};
}

// Used both when the stored file cannot be decoded and when its name cannot be used as a relative
// path.
constexpr std::string_view kDamaged = "Die Datei dieses Auftrags ist beschädigt";

}  // namespace

// ---- views ----------------------------------------------------------------------------------------------------

OJson JobView::to_json() const {
    // Keys with an empty optional are still set, so the page gets the same set of keys for every
    // job.
    OJson out = OJson::object();
    out["job_id"] = job_id;
    out["tenant_id"] = or_null(tenant_id);
    out["created_at"] = created_at;
    out["status"] = status;
    out["kind"] = kind;
    out["patient_name"] = or_null(patient_name);
    out["patient_geburtsdatum"] = or_null(patient_geburtsdatum);
    out["error"] = or_null(error);
    return out;
}

OJson AccountCounters::to_json() const {
    OJson out = OJson::object();
    out["tenant_id"] = tenant_id;
    out["open_jobs"] = open_jobs;
    out["pending_results"] = pending_results;
    return out;
}

OJson OverviewCounters::to_json() const {
    OJson out = OJson::object();
    out["open_jobs"] = open_jobs;
    out["pending_results"] = pending_results;
    out["jobs_last_24h"] = jobs_last_24h;
    out["failed_last_24h"] = failed_last_24h;
    // Built as an array from the start, so that without any accounts the page gets an empty list
    // and not null.
    OJson accounts = OJson::array();
    for (const auto& a : per_account) accounts.push_back(a.to_json());
    out["per_account"] = std::move(accounts);
    return out;
}

// Gives a view for any row, even one whose payload cannot be read, so one bad job does not spoil
// the whole list.
JobView job_view(const JobRow& row) {
    JobView v;
    v.job_id = row.uuid.to_string();
    v.tenant_id = row.tenant_id;
    v.created_at = row.created_at;
    v.status = std::string(proxy_core::to_wire(row.status));
    v.error = row.error;
    // Stays in place when the payload does not parse or holds neither of the two kinds below; the
    // patient fields are then left empty.
    v.kind = "invalid";
    // Points into payload, which therefore has to stay alive until the name and birth date are
    // copied out below.
    const proxy_core::Patient* patient = nullptr;
    auto payload = JobPayload::parse(row.payload_json);
    if (payload) {
        if (const auto* f = payload->gdt_file()) {
            v.kind = "gdt_file";
            patient = &f->patient;
        } else if (const auto* o = payload->exam_order()) {
            v.kind = "exam_order";
            patient = &o->patient;
        }
    }
    if (patient) {
        v.patient_name = fmt::format("{}, {}", patient->name, patient->vorname);
        v.patient_geburtsdatum = patient->geburtsdatum;
    }
    return v;
}

std::expected<std::vector<JobView>, std::string> core_recent_jobs(const AppCore& core, std::uint32_t limit) {
    // On failure the same message goes to the log and back to the caller.
    auto rows = proxy_core::recent_jobs_readonly(core.queue_path, limit);
    if (!rows) {
        spdlog::error("Aufträge konnten nicht gelesen werden: {}", rows.error().message());
        return std::unexpected(rows.error().message());
    }
    std::vector<JobView> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(job_view(row));
    return out;
}

// ---- job file -------------------------------------------------------------------------------------------------

std::expected<fs::path, std::string> core_job_file_copy(const AppCore& core, std::string_view job_id,
                                                        const fs::path& base) {
    // An id that does not parse is refused before the queue is touched.
    auto id = Uuid::parse(job_id);
    if (!id) return std::unexpected(std::string("Ungültige Auftrags-ID"));
    auto row = proxy_core::job_by_uuid_readonly(core.queue_path, *id);
    if (!row) {
        spdlog::error("Auftrag konnte nicht gelesen werden: {}", row.error().message());
        return std::unexpected(row.error().message());
    }
    // The result has two layers: the check above catches a failed read, this one a read that
    // worked but found no job with the id.
    if (!*row) return std::unexpected(std::string("Auftrag nicht gefunden"));
    auto payload = JobPayload::parse((*row)->payload_json);
    if (!payload) return std::unexpected(std::string("Der Auftrag ist nicht lesbar"));
    const auto* order = payload->gdt_file();
    if (!order) return std::unexpected(std::string("Dieser Auftrag enthält keine Gerätedatei"));
    auto decoded = proxy_core::decode_lab_request(order->file, "EXPORT.GDT");
    if (!decoded) return std::unexpected(std::string(kDamaged));
    // Both names refer into decoded, so the bytes are not copied again before they are written.
    const auto& [name, bytes] = *decoded;

    // The folder is named by the parsed id, never by the text the page sent.
    const std::string job_folder = id->to_string();
    // Splits the stored name into plain parts below the job's folder. "sub/./a.gdt" gives "sub"
    // and "a.gdt"; "../a.gdt" is refused, as are "/a.gdt" because of its root and "sub/" because
    // of the empty last part.
    std::vector<std::string> parts;
    for (const auto& part : fs::path(name)) {
        const std::string p = part.string();
        if (p == ".") continue;
        if (p.empty() || p == ".." || part.has_root_directory()) return std::unexpected(std::string(kDamaged));
        parts.push_back(p);
    }
    // An empty name, or one made of "." alone, leaves no part to use as the file name.
    if (parts.empty()) return std::unexpected(std::string(kDamaged));

    // The parent of base is created only when missing and is otherwise taken as it is, as it may
    // be the shared temp folder. The strict folder rules begin with base itself.
    const fs::path top = base.parent_path();
    if (std::error_code probe; !fs::is_directory(top, probe))
        if (auto ec = proxy_core::create_private_dirs(top)) return std::unexpected(dir_error(top, os_text(ec)));
    // O_DIRECTORY makes the open fail on anything that is no folder, and O_CLOEXEC keeps the
    // handle from programs started later.
    int raw = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return std::unexpected(dir_error(top, errno_text(errno)));
    // From here on the handle has an owner, so the early returns below need no close of their own.
    Fd dir(raw);
    fs::path shown = base;
    // Walks down one level at a time: each folder is opened relative to the handle of the one
    // above, so a path swapped in the meantime cannot lead the walk elsewhere. shown follows along
    // for messages and the final result.
    auto next = private_folder(dir.get(), base.filename().string(), shown);
    if (!next) return std::unexpected(std::move(next.error()));
    dir = std::move(*next);
    shown /= job_folder;
    next = private_folder(dir.get(), job_folder, shown);
    if (!next) return std::unexpected(std::move(next.error()));
    dir = std::move(*next);
    // Handles the folders within the name and stops before the last part, which is the file. For
    // "sub" and "a.gdt" it runs once, for "sub"; for a bare file name it does not run at all.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        shown /= parts[i];
        next = private_folder(dir.get(), parts[i], shown);
        if (!next) return std::unexpected(std::move(next.error()));
        dir = std::move(*next);
    }
    shown /= parts.back();
    if (auto written = write_private_file(dir.get(), parts.back(), bytes, shown); !written)
        return std::unexpected(std::move(written.error()));
    // The full path of the copy, which the handler gives to the opener.
    return shown;
}

// ---- clean-up and archive -------------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> core_clear_finished_jobs(const AppCore& core,
                                                                   const std::optional<std::string>& tenant_id) {
    // Without a queue file there is nothing to clear: the answer is zero, the queue is not opened
    // and no event is pushed.
    if (!platform::path_exists(core.queue_path)) return std::uint64_t{0};
    auto queue = Queue::open(core.queue_path, core.spool_dir);
    if (!queue) {
        spdlog::error("Leeren: Warteschlange konnte nicht geöffnet werden: {}", queue.error().message());
        return std::unexpected(queue.error().message());
    }
    const fs::path archive_dir = core.archive_dir;
    // Handed to the deletion so that a lab request can be put in the archive folder; the folder is
    // captured by value, so the callback does not depend on core.
    Queue::LabRequestArchiver archive = [archive_dir](std::string_view payload, std::int64_t created_at) {
        return proxy_core::archive_lab_request(payload, archive_dir, created_at);
    };
    auto summary = queue->delete_closed_jobs(tenant_id, archive);
    if (!summary) {
        spdlog::error("Abgeschlossene Aufträge konnten nicht gelöscht werden: {}", summary.error().message());
        return std::unexpected(summary.error().message());
    }
    // Pushed before the archive failures are looked at, because the deleted jobs are gone either
    // way. With 7 deleted and 2 archive failures, the event says 7 and the caller still gets an
    // error, the first one if it was recorded.
    core.events->push_entry(tenant_id, EventLevel::info, "jobs_cleared",
                            fmt::format("Abgeschlossene Aufträge gelöscht: {}", summary->deleted));
    if (summary->archive_failures > 0)
        return std::unexpected(summary->first_error.value_or("Archivierung fehlgeschlagen"));
    return summary->deleted;
}

std::expected<fs::path, std::string> core_archive_folder(const AppCore& core) {
    // Makes sure the folder exists before its path is handed out, so that opening it also works
    // before anything has been archived.
    const std::error_code ec = proxy_core::ensure_private_dir(core.archive_dir);
    if (ec) {
        spdlog::error("Archiv-Verzeichnis konnte nicht angelegt werden: {}", ec.message());
        return std::unexpected("Archiv-Verzeichnis konnte nicht angelegt werden: " + platform::german_error_text(ec));
    }
    return core.archive_dir;
}

// ---- counters -------------------------------------------------------------------------------------------------

std::expected<OverviewCounters, std::string> core_overview_counters(const AppCore& core, std::int64_t now) {
    // A clock before 1970 counts as 0, which also keeps the subtraction from overflowing. For now
    // = 1,000,000 the window starts at 913,600; for now = -5 it starts at -86,400.
    const std::int64_t since = now < 0 ? -kDaySeconds : now - kDaySeconds;
    // The ids alone: the poll has no use for the tokens, and the store keeps the ids while nothing changed.
    auto bindings = core.token_store->tenant_ids();
    if (!bindings) return std::unexpected(bindings.error().message);
    auto counts = proxy_core::overview_counts_readonly(core.queue_path, since, *bindings);
    if (!counts) return std::unexpected(counts.error().message());
    OverviewCounters out;
    out.jobs_last_24h = counts->jobs_since;
    out.failed_last_24h = counts->failed_since;
    out.open_jobs = counts->open_jobs;
    out.pending_results = counts->pending_results;
    // One entry per binding, in the order of the ids, even for a binding without jobs. The totals
    // above come from the query and are not summed up from these entries.
    for (const auto& tenant : *bindings) {
        AccountCounters a;
        a.tenant_id = tenant;
        a.pending_results = counts->pending_results_by_tenant[tenant];
        // A tenant missing from the map has no open jobs to report and keeps the field's initial
        // value.
        if (auto it = counts->open_jobs_by_tenant.find(tenant); it != counts->open_jobs_by_tenant.end())
            a.open_jobs = it->second;
        out.per_account.push_back(std::move(a));
    }
    return out;
}

// ---- handlers -------------------------------------------------------------------------------------------------

Reply recent_jobs(const Ctx& ctx, std::uint32_t limit) {
    auto jobs = core_recent_jobs(core(*ctx.state), limit);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    OJson out = OJson::array();
    for (const auto& j : *jobs) out.push_back(j.to_json());
    return out;
}

runtime::Task<Reply> reveal_job_file(Ctx ctx, std::string job_id) {
    // The copy is file work: on the blocking pool, never on a thread the engine's tasks wait for.
    auto copy = [&] { return core_job_file_copy(core(*ctx.state), job_id, ctx.app->temp_dir() / "vartel-connect"); };
    auto target = co_await runtime::spawn_blocking(std::move(copy));
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto& opener = ctx.app->opener();
    // Waits for the opener's callback, so a failure to show the file reaches the page as an error
    // and not as a silent success.
    auto shown = co_await opened([&](platform::OpenDone done) { opener.reveal(*target, std::move(done)); });
    if (!shown) co_return std::unexpected(std::move(shown.error()));
    co_return OJson(nullptr);
}

Reply clear_finished_jobs(const Ctx& ctx, std::optional<std::string> tenant_id) {
    // An error here does not mean that nothing was deleted: it is also returned when jobs were
    // cleared but some could not be archived.
    auto removed = core_clear_finished_jobs(core(*ctx.state), tenant_id);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return OJson(*removed);
}

runtime::Task<Reply> open_archive_folder(Ctx ctx) {
    // Creating the folder is file work too, so it runs on the blocking pool before the opener is
    // called.
    auto find = [&] { return core_archive_folder(core(*ctx.state)); };
    auto dir = co_await runtime::spawn_blocking(std::move(find));
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    auto& opener = ctx.app->opener();
    auto done = co_await opened([&](platform::OpenDone d) { opener.open_path(*dir, std::move(d)); });
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return OJson(nullptr);
}

runtime::Task<Reply> get_overview_counters(Ctx ctx) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Cut to whole seconds, the unit in which the window is worked out.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    auto counters = core_overview_counters(core(*ctx.state), now);
    if (!counters) co_return std::unexpected(std::move(counters.error()));
    co_return counters->to_json();
}

}  // namespace desktop
