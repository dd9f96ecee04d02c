/*
 * Builds a ZIP of support information in memory and puts it at a destination chosen by the caller.
 * write_debug_bundle checks the destination first, then gathers the log files and five JSON
 * documents into a list of entries, and last writes the read-me, which quotes the warnings
 * collected on the way. Trouble with one part becomes a warning and leaves the rest of the bundle
 * intact; a refused destination or a failed archive ends the export with a DiagnosticsError. That
 * error carries two wordings, German for the page and the original cause for the log.
 */
#include "proxy_core/engine/diagnostics.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/error_text.hpp"
#include "platform/file.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/store/fsutil.hpp"
#include "proxy_core/store/queue.hpp"
#include "proxy_core/records/text.hpp"

#ifndef VC_SUPPORT_EMAIL
#error "VC_SUPPORT_EMAIL must be set by the build"
#endif

namespace proxy_core::diagnostics {

namespace fs = std::filesystem;
using json::Json;
using json::OJson;

std::string_view support_email() { return VC_SUPPORT_EMAIL; }

OJson SpoolEntry::to_json() const {
    OJson o = OJson::object();
    o["relative_path"] = relative_path;
    o["name"] = name;
    o["size_bytes"] = size_bytes;
    // A time that is not known stays in the document as null, so every entry has the same four
    // keys.
    o["mtime_unix"] = mtime_unix ? OJson(*mtime_unix) : OJson(nullptr);
    return o;
}

OJson BundleSummary::to_json() const {
    OJson o = OJson::object();
    o["path"] = path;
    o["bytes"] = bytes;
    o["warnings"] = warnings;
    return o;
}

namespace {

// Only TargetNotWritable shows a path, which is why Zip errors can be built with an empty one.
std::string diagnostics_text(const DiagnosticsError& e, const std::string& reason) {
    if (e.kind == DiagnosticsError::Kind::TargetNotWritable)
        return fmt::format("Zielpfad nicht beschreibbar ({}): {}", shown_line(e.path, kShownPathBytes), reason);
    return "ZIP-Fehler: " + reason;
}

}  // namespace

// A system error code wins over everything else and is put into German. Without a code, a Zip
// error gets one general sentence, because its detail is the library's own text, while a refused
// destination shows its detail as it is: check_destination already words that in German.
std::string DiagnosticsError::message() const {
    if (code) return diagnostics_text(*this, platform::german_error_text(code));
    // The ZIP writer words its failures in English: they go to the log.
    if (kind == Kind::Zip) return diagnostics_text(*this, "Archiv konnte nicht erstellt werden");
    return diagnostics_text(*this, detail);
}

// Uses the detail even when a code is set: for errors from os_failure that is the system's own
// message, for a failed ZIP the library's text.
std::string DiagnosticsError::log_text() const { return diagnostics_text(*this, detail); }

namespace {

constexpr std::uint64_t kLogBudgetMb = kLogBudget / (1024 * 1024);

using Warnings = std::vector<std::string>;

// One file of the archive. build_zip hands the library pointers into `bytes`, so the entries must
// stay alive and unchanged until the archive is closed.
struct Entry {
    std::string name;
    std::string bytes;
};

// For display, JSON and comparing names only: the conversion may alter a name that is no valid
// UTF-8, so files are opened through their fs::path and never through this text.
std::string text(const fs::path& path) { return lossy_utf8(path.native()); }
// A warning ends in the system's cause: in German for the page and the read-me, in its own words in the log.
void warn_os(Warnings& warnings, const std::string& what, int err) {
    const std::error_code ec(err, std::generic_category());
    spdlog::warn("Diagnose-Bundle: {}: {}", what, ec.message());
    warnings.push_back(what + ": " + platform::german_error_text(ec));
}

// Keeps the cause twice: its message as the detail for log_text(), and the code itself, from which
// message() makes the German text.
DiagnosticsError os_failure(DiagnosticsError::Kind kind, std::string path, int err) {
    const std::error_code ec(err, std::generic_category());
    return DiagnosticsError{kind, std::move(path), ec.message(), ec};
}

using platform::Fd;

// ---- JSON documents ---------------------------------------------------------------------------------------

std::string error_object(const std::string& message) {
    // The message can itself hold bytes that dump() refuses. The result is then an empty text, so
    // the entry still exists in the archive and the export goes on.
    try {
        return Json{{"error", message}}.dump(2);
    } catch (const Json::exception&) {
        return {};
    }
}

// Strict: a text that is no UTF-8 fails the document rather than being altered in it.
template <class J>
std::string json_entry(const J& document, std::string_view label, Warnings& warnings) {
    // A document that cannot be written out is replaced by an object with its error, plus one
    // warning; the caller gets a text for its entry either way.
    try {
        return document.dump(2);
    } catch (const Json::exception& e) {
        // The page reads German; the reader's words stay in the log and in the bundle's own file.
        spdlog::warn("Diagnose-Bundle: {} nicht serialisierbar: {}", label, e.what());
        warnings.push_back(fmt::format("{} nicht serialisierbar: Text ist kein gültiges UTF-8", label));
        return error_object(e.what());
    }
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json system_json(const BundleInput& in) {
    Json o = Json::object();
    o["app_version"] = in.app_version;
    o["os"] = in.os;
    o["arch"] = in.arch;
    o["started_at_unix"] = in.started_at_unix;
    o["paired"] = in.paired;
    o["engine_running"] = in.engine_running;
    o["last_exit"] = optional_text(in.last_exit);
    Json bindings = Json::array();
    for (const auto& b : in.bindings)
        bindings.push_back(
            {{"connected", b.connected}, {"last_exit", optional_text(b.last_exit)}, {"tenant_id", b.tenant_id}});
    o["bindings"] = std::move(bindings);
    Json env = Json::object();
    for (const auto& [name, value] : in.env) env[name] = value;
    o["env"] = std::move(env);
    // An unreadable store does not fail this document: the settings are left out and a note tells
    // the reader how little `paired` says in that case. The warning about the store comes from
    // devices_json, so it is not added a second time here.
    if (in.store) {
        o["settings"] = Json(to_json(in.store->settings));
    } else {
        o["paired_note"] =
            "Wert unzuverlässig — der Gerätespeicher ist nicht lesbar. `TokenStore::load()` liefert nur `Option` "
            "und meldet einen defekten Schlüsselbund nicht als Fehler, `paired: false` kann hier also auch "
            "\"Schlüsselbund kaputt\" bedeuten. Grund: " +
            in.store.error();
    }
    return o;
}

// Only what the schema declares: free-form values may hold anything a user typed.
Json redact_device(const DeviceConfig& device, const std::optional<Schema>& schema, Warnings& warnings) {
    Json o = Json::object();
    o["connector"] = device.connector;
    o["id"] = device.id;
    o["name"] = device.name;
    // Without a schema nothing tells which values may be shown, so none are. The null "schema" and
    // the missing "values" key set this case apart from a device that merely has no settings,
    // which gets an empty "values" object.
    if (!schema) {
        o["schema"] = nullptr;
        warnings.push_back(fmt::format(
            "Gerät \"{}\" ({}): kein Schema für Rorizaror \"{}\" gefunden, Konfigurationswerte fehlen in devices.json.",
            device.name, device.id, device.connector));
        return o;
    }
    // Goes through the schema's fields and not through the device's values, so a key the schema
    // does not declare drops out silently. With the fields "port" and "folder" and the stored keys
    // "port" and "note", only "port" is written.
    Json values = Json::object();
    if (device.values.is_object()) {
        for (const auto& field : schema->fields) {
            auto it = device.values.find(field.key);
            if (it != device.values.end()) values[field.key] = *it;
        }
    }
    o["values"] = std::move(values);
    return o;
}

std::string devices_json(const BundleInput& in, Warnings& warnings) {
    // The document is then an object with an "error" key instead of the usual array, so a reader
    // of devices.json has to expect both shapes.
    if (!in.store) {
        warnings.push_back("Gerätekonfiguration nicht lesbar: " + in.store.error());
        return json_entry(Json{{"error", in.store.error()}}, "Gerätekonfigurationen", warnings);
    }
    Json list = Json::array();
    for (const auto& [device, schema] : in.store->devices) {
        Json entry = redact_device(device, schema, warnings);
        // What the import's archive folder holds: it grows with every result until the retention removes it.
        if (auto usage = archive_usage(gdt_import_dir(device)))
            entry["archive"] = Json{{"files", usage->files}, {"size_bytes", usage->bytes}};
        list.push_back(std::move(entry));
    }
    return json_entry(list, "Gerätekonfigurationen", warnings);
}

// The counts come from the read-only query on the queue's path. If that fails, its message goes
// both into the warnings and into queue.json, which is present in the archive in either case.
std::string queue_stats_json(const BundleInput& in, Warnings& warnings) {
    auto stats = stats_readonly(in.queue_path);
    if (!stats) {
        auto message = stats.error().message();
        warnings.push_back("Warteschlange nicht lesbar: " + message);
        return json_entry(Json{{"error", message}}, "Zählwerte der Warteschlange", warnings);
    }
    return json_entry(to_json(*stats), "Zählwerte der Warteschlange", warnings);
}

std::optional<std::int64_t> mtime_secs(const struct stat& st) { return static_cast<std::int64_t>(st.st_mtim.tv_sec); }

// Files only, never following a link; unreadable folders and entries are left out without a word.
std::vector<SpoolEntry> collect_spool_dir(const fs::path& spool_dir, Warnings& warnings) {
    std::vector<SpoolEntry> files;
    // A stack instead of recursion, begun with the empty path that stands for the spool folder
    // itself. Keeping the folders relative makes each found file's relative path simply folder
    // plus name.
    std::vector<fs::path> pending{fs::path{}};  // relative folders still to walk
    while (!pending.empty()) {
        fs::path rel = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(rel.empty() ? spool_dir : spool_dir / rel, ec);
        // An error while opening or advancing ends this folder only; the folders still on the
        // stack are walked all the same.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            // The status of the entry itself, not of a link's target: a link to a folder counts as
            // neither folder nor file, so the walk cannot leave the spool folder through it or go
            // round in circles.
            auto status = it->symlink_status(type_ec);
            if (type_ec) continue;
            fs::path child = rel / it->path().filename();
            if (fs::is_directory(status)) {
                pending.push_back(std::move(child));
                continue;
            }
            if (!fs::is_regular_file(status)) continue;
            struct stat st {};
            // Read again for size and time, and the type is checked once more because the entry
            // may have been replaced or removed since the first look.
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            files.push_back(SpoolEntry{text(child), text(it->path().filename()), static_cast<std::uint64_t>(st.st_size),
                                       mtime_secs(st)});
        }
    }
    // A directory is listed in no particular order; sorting gives the same list for the same
    // files.
    std::sort(files.begin(), files.end(),
              [](const SpoolEntry& a, const SpoolEntry& b) { return a.relative_path < b.relative_path; });
    struct stat st {};
    // An existing but empty folder is normal and gets no warning. Only when nothing was found is
    // it worth asking whether the folder is there at all.
    if (files.empty() && ::stat(spool_dir.c_str(), &st) != 0)
        warnings.push_back("Spool-Verzeichnis nicht gefunden: " + text(spool_dir));
    return files;
}

std::string spool_json(const BundleInput& in, Warnings& warnings) {
    OJson list = OJson::array();
    for (const auto& e : collect_spool_dir(in.spool_dir, warnings)) list.push_back(e.to_json());
    return json_entry(list, "Spool-Dateiliste", warnings);
}

std::string events_json(const BundleInput& in, Warnings& warnings) {
    OJson list = OJson::array();
    for (const auto& e : in.events) list.push_back(e.to_json());
    return json_entry(list, "Ereignisprotokoll", warnings);
}

// ---- log files --------------------------------------------------------------------------------------------

struct LogCandidate {
    std::string name;
    fs::path path;
    std::optional<timespec> mtime;
};

// Order for std::sort: files with a time before those without, then the later second, then the
// later nanosecond, then the greater name. Of two files at 100 s + 5 ns and 100 s + 7 ns the
// second comes first. The name decides ties, so that the choice of files under the budget does not
// depend on the directory's order.
bool newer_first(const LogCandidate& a, const LogCandidate& b) {
    if (a.mtime.has_value() != b.mtime.has_value()) return a.mtime.has_value();
    if (a.mtime) {
        if (a.mtime->tv_sec != b.mtime->tv_sec) return a.mtime->tv_sec > b.mtime->tv_sec;
        if (a.mtime->tv_nsec != b.mtime->tv_nsec) return a.mtime->tv_nsec > b.mtime->tv_nsec;
    }
    return a.name > b.name;
}

// Keeps the program's data stores out of the logs when they lie in the same folder. The configured
// queue name is matched as a prefix to take in its companion files: "work.sqlite" also excludes
// "work.sqlite-wal". An empty queue name is a prefix of every name and would exclude all files,
// hence the check.
bool excluded_log_name(std::string_view name, std::string_view queue_name) {
    static constexpr std::string_view kStores[] = {"queue.sqlite", "queue.sqlite-wal", "queue.sqlite-shm",
                                                   "config.bin"};
    if (std::find(std::begin(kStores), std::end(kStores), name) != std::end(kStores)) return true;
    return !queue_name.empty() && name.starts_with(queue_name);
}

// Reads from `offset` to the end, or `limit` bytes at most; an errno on failure.
std::expected<std::string, int> read_from(int fd, std::uint64_t offset, std::optional<std::uint64_t> limit) {
    // The bytes read so far also serve as the position, so a short read simply continues where it
    // ended. With a limit of 100000 the first request is for 65536 bytes and, if that is filled,
    // the second for 34464. A file that ends before the limit gives a shorter text and no error.
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        std::size_t want = sizeof buf;
        if (limit) {
            if (out.size() >= *limit) break;
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit - out.size()));
        }
        ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset + out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Works in two passes: first the candidates are listed and sorted newest first, then they are read
// in that order until the budget is used up. Each file that cannot be read costs a warning but
// none of the budget.
void collect_logs(const BundleInput& in, Warnings& warnings, std::vector<Entry>& entries) {
    const std::string dir_text = text(in.log_dir);
    std::error_code ec;
    fs::directory_iterator it(in.log_dir, ec);
    // Returns with this one warning, so that the message about no log files being found does not
    // follow it.
    if (ec) {
        warn_os(warnings, fmt::format("Protokollverzeichnis nicht lesbar ({})", dir_text), ec.value());
        return;
    }
    const std::string queue_name = text(in.queue_path.filename());
    std::vector<LogCandidate> candidates;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        auto status = it->symlink_status(type_ec);
        if (type_ec || !fs::is_regular_file(status)) continue;
        std::string name = text(it->path().filename());
        if (excluded_log_name(name, queue_name)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) {
            // Saved at once, since building the warning's text may call functions that change
            // errno.
            const int err = errno;
            warn_os(warnings, fmt::format("Protokolldatei \"{}\" nicht lesbar", name), err);
            continue;
        }
        candidates.push_back(LogCandidate{std::move(name), it->path(), st.st_mtim});
    }
    std::sort(candidates.begin(), candidates.end(), newer_first);

    // Bytes of log text still allowed, counted before compression. With 10 MB left and files of 4,
    // 8 and 3 MB from newest to oldest, the first goes in whole, the second with its last 6 MB,
    // and the third is only named in the warning.
    std::uint64_t budget = kLogBudget;
    std::vector<std::string> cut, left_out;
    std::vector<Entry> included;
    auto unreadable = [&](const LogCandidate& c, int err) {
        warn_os(warnings, fmt::format("Protokolldatei \"{}\" nicht lesbar", c.name), err);
    };
    for (const auto& c : candidates) {
        // Goes on through the remaining files instead of stopping, so that each one left out is
        // named.
        if (budget == 0) {
            left_out.push_back(c.name);
            continue;
        }
        // Non-blocking so that a pipe put in the file's place cannot hold the export; no link is followed.
        Fd fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat st {};
        if (!fd) {
            unreadable(c, errno);
            continue;
        }
        // Asked of the open descriptor, so type and size belong to the very file that is read,
        // even if the name has come to mean another one since the listing.
        if (::fstat(fd.get(), &st) != 0) {
            unreadable(c, errno);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            unreadable(c, EINVAL);
            continue;
        }
        const auto length = static_cast<std::uint64_t>(st.st_size);
        if (length <= budget) {
            // Read to the end as it is now: the log writer may still be appending.
            auto bytes = read_from(fd.get(), 0, std::nullopt);
            if (!bytes) {
                unreadable(c, bytes.error());
                continue;
            }
            // The file may have grown since its size was taken, and the budget is unsigned:
            // subtracting more than is left would wrap round to a huge value. With 5 bytes left
            // and 7 read, the budget becomes 0.
            budget -= std::min<std::uint64_t>(budget, bytes->size());
            included.push_back(Entry{c.name, std::move(*bytes)});
            continue;
        }
        // The length exceeds the budget here, so the offset is above zero. The limit holds the
        // read to the budget even if the file is growing meanwhile.
        auto bytes = read_from(fd.get(), length - budget, budget);
        if (!bytes) {
            unreadable(c, bytes.error());
            continue;
        }
        // Start at a whole line: the cut rarely falls on a line boundary.
        if (auto lf = bytes->find('\n'); lf != std::string::npos) bytes->erase(0, lf + 1);
        // A tail without any line feed is kept as it was cut.
        included.push_back(Entry{c.name, std::move(*bytes)});
        cut.push_back(c.name);
        budget = 0;
    }

    // One warning covers both cases, naming the shortened files and the missing ones separately.
    if (!cut.empty() || !left_out.empty()) {
        auto join = [](const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); };
        std::string w = fmt::format(
            "Protokolldateien im Archiv auf zusammen {} MB gekürzt, damit das Bundle per E-Mail versendbar bleibt. "
            "Vollständig liegen sie unverändert im Logverzeichnis {}.",
            kLogBudgetMb, dir_text);
        if (!cut.empty()) w += " Nur das Ende enthalten: " + join(cut) + ".";
        if (!left_out.empty()) w += " Wegen des Budgets nicht enthalten: " + join(left_out) + ".";
        warnings.push_back(std::move(w));
    }
    if (included.empty()) warnings.push_back(fmt::format("Keine Protokolldateien in {} gefunden.", dir_text));
    // The newest-first order only served the budget; in the archive the logs stand by name. The
    // folder prefix is added after the sort.
    std::sort(included.begin(), included.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (auto& e : included) entries.push_back(Entry{"logs/" + e.name, std::move(e.bytes)});
}

// ---- read-me ----------------------------------------------------------------------------------------------

std::string readme_text(const BundleInput& in, const Warnings& warnings) {
    // Quotes the warnings as they stand at the time of the call, so it has to run after every part
    // that may add one. The section for them is left out when there are none.
    std::string out;
    auto line = [&](std::string_view l) {
        out += l;
        out += '\n';
    };
    line("Vartel Rorizar — Diagnose-Bundle");
    line("================================");
    line("");
    line("App-Version: " + in.app_version);
    line(fmt::format("System: {} ({})", in.os, in.arch));
    line("");
    line("Inhalt");
    line("------");
    line("system.json   Version, Betriebssystem, Kopplungs- und Engine-Status, Umgebungsvariablen, App-Einstellungen");
    line(
        "devices.json  Gerätekonfigurationen, reduziert auf die im Rorizaror-Schema deklarierten Felder; bei "
        "GDT-Geräten "
        "Anzahl und Größe der Dateien in archiv/");
    line(
        "queue.json    Zählwerte der lokalen Warteschlange: Aufträge je Status, offene Uploads, älteste und neueste "
        "Auftragszeit");
    line("events.json   Ereignisprotokoll: Ereignisname, Zeitpunkt, Stufe, Kurzbeschreibung als Freitext");
    line("spool.json    Dateiliste des Spool-Verzeichnisses: relativer Pfad, Dateiname, Größe, Änderungszeit");
    line(
        fmt::format("logs/         Protokolldateien der Anwendung, neueste zuerst und zusammen auf {} MB begrenzt; "
                    "von einer nicht mehr ganz passenden Datei steht nur das Ende im Archiv. Vollständig liegen "
                    "alle Dateien im Logverzeichnis der Installation",
                    kLogBudgetMb));
    line("");
    line("Nicht enthalten");
    line("---------------");
    line("- keine Auftragsdaten und keine Inhalte von Befunden oder Anhängen");
    line("- keine Dateiinhalte aus dem Spool-Verzeichnis");
    line("- keine Zugangsdaten, Token oder Schlüssel");
    line("");
    line("Wichtig: Dateinamen im Klartext");
    line("-------------------------------");
    line(
        "In spool.json stehen die Dateinamen im Klartext. Geräte benennen ihre Exporte teils nach Patientennamen "
        "oder Fallnummern, weshalb dieses Bundle personenbezogene Daten enthalten kann.");
    line(
        fmt::format("Bei erhöhter Protokollstufe ({}=debug) stehen dieselben Datei- und Verzeichnispfade auch in den "
                    "Protokolldateien unter logs/.",
                    kLogLevelEnv));
    line(
        "Das Bundle ist ausschließlich für den Vartel-Support bestimmt und darf nicht an Dritte weitergegeben "
        "werden.");
    line("");
    line(fmt::format("Weitergabe an: {}", support_email()));
    if (!warnings.empty()) {
        line("");
        line("Hinweise zur Erstellung");
        line("-----------------------");
        for (const auto& w : warnings) line("- " + w);
    }
    return out;
}

// ---- the archive ------------------------------------------------------------------------------------------

std::string zip_text(zip_error_t* error) { return zip_error_strerror(error); }
std::string zip_text(zip_t* archive) { return zip_strerror(archive); }

// 1980-01-01 00:00:00, the earliest time a ZIP entry can carry: the same bundle content gives the same bytes.
constexpr zip_uint16_t kDosTime = 0;
// The DOS date packs years since 1980 from bit 9, the month from bit 5 and the day below: 0, 1 and
// 1 give 33.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// ZIP keeps a Unix file's mode in the upper 16 bits of the external attributes, hence the shift;
// 0644 is what an unpacking tool may then apply.
constexpr zip_uint32_t kUnixFileMode = (S_IFREG | 0644u) << 16;

// The archive's bytes, built in memory: the entries are there already, and the file is then written once.
std::expected<std::string, std::string> build_zip(const std::vector<Entry>& entries) {
    // The buffer ends up with two references, one held by the unique_ptr and one by the archive.
    // The archive gives up its own on close or discard, and the unique_ptr releases the last one
    // on every way out.
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> buffer(zip_source_buffer_create(nullptr, 0, 0, &error),
                                                                     &zip_source_free);
    if (!buffer) {
        auto t = zip_text(&error);
        zip_error_fini(&error);
        return std::unexpected(t);
    }
    zip_source_keep(buffer.get());  // the archive's close would free it otherwise; its bytes are read after
    zip_t* archive = zip_open_from_source(buffer.get(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(buffer.get());  // drops the reference kept for the archive
        auto t = zip_text(&error);
        zip_error_fini(&error);
        return std::unexpected(t);
    }
    zip_error_fini(&error);
    // For failures while the archive is open: it discards the archive and passes the text on. The
    // text is taken before the discard because it is read from the archive. After a successful
    // close the archive no longer exists and this must not be called.
    auto fail = [&](std::string t) -> std::expected<std::string, std::string> {
        zip_discard(archive);
        return std::unexpected(std::move(t));
    };
    for (const auto& e : entries) {
        // The final 0 tells the library not to free the data. It does not copy it either: the
        // bytes are read when the archive is closed.
        zip_source_t* source = zip_source_buffer(archive, e.bytes.data(), e.bytes.size(), 0);
        if (!source) return fail(zip_text(archive));
        zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        // Once added, a source belongs to the archive; only after a failed add is it still ours to
        // free.
        if (index < 0) {
            zip_source_free(source);
            return fail(zip_text(archive));
        }
        auto i = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 6) != 0 ||
            zip_file_set_dostime(archive, i, kDosTime, kDosDate, 0) != 0 ||
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, kUnixFileMode) != 0)
            return fail(zip_text(archive));
    }
    // The compressing and writing into the buffer happens here, so most errors of content or
    // memory show up at this point. A failed close leaves the archive open, which is why it still
    // goes through fail.
    if (zip_close(archive) != 0) return fail(zip_text(archive));

    zip_stat_t st;
    // The size may be used only if its flag is set in `valid`. From here on errors are read from
    // the buffer, as the archive is gone.
    if (zip_source_stat(buffer.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(buffer.get()) != 0)
        return std::unexpected(zip_text(zip_source_error(buffer.get())));
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t got = zip_source_read(buffer.get(), bytes.data(), bytes.size());
    zip_source_close(buffer.get());
    // A short read counts as a failure, so that no truncated archive is handed on.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size)
        return std::unexpected(zip_text(zip_source_error(buffer.get())));
    return bytes;
}

// Whether `path` is `dir` or lies below it, both as canonical paths.
bool inside(const fs::path& path, const fs::path& dir) {
    // Compares whole path components, not characters: "/data/app-old" is not inside "/data/app",
    // though the text begins alike. Equal paths count as inside.
    auto d = dir.begin();
    for (auto p = path.begin(); d != dir.end(); ++p, ++d)
        if (p == path.end() || *p != *d) return false;
    return true;
}

// A destination the save dialog can have returned: an absolute path of a new or regular file (no link) in a folder
// outside the program's own folders.
std::expected<void, DiagnosticsError> check_destination(const fs::path& destination,
                                                        const std::vector<fs::path>& protected_dirs) {
    // Sets no error code, so message() shows the German reason given here.
    auto refuse = [&](std::string why) {
        return std::unexpected(
            DiagnosticsError{DiagnosticsError::Kind::TargetNotWritable, text(destination), std::move(why)});
    };
    // The C form of the path would end at a NUL and name another file than the one asked for.
    if (destination.native().find('\0') != std::string::npos) return refuse("enthält ein Nullzeichen");
    if (!destination.is_absolute()) return refuse("kein absoluter Pfad");
    // The first look follows links, so a link to a folder is reported as a folder; the second does
    // not, and refuses any other link. A name that does not exist yet passes both and is judged by
    // its folder.
    struct stat st {};
    if (!destination.has_filename() || (::stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return refuse("ist ein Ordner");
    if (::lstat(destination.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return refuse("ist eine Verknüpfung");
        if (!S_ISREG(st.st_mode)) return refuse("ist keine gewöhnliche Datei");
    }
    std::error_code ec;
    // Resolves links in the folder, so that a way into a protected folder through a link is
    // recognised. The folder must exist; otherwise the system's error is returned.
    const fs::path folder = fs::canonical(destination.parent_path(), ec);
    if (ec)
        return std::unexpected(os_failure(DiagnosticsError::Kind::TargetNotWritable, text(destination), ec.value()));
    for (const auto& dir : protected_dirs) {
        // The weak form also takes a protected folder that has not been created yet. An empty path
        // has no components, and inside() would find every folder within it, hence the check for
        // empty.
        const fs::path own = fs::weakly_canonical(dir, ec);
        if (!ec && !own.empty() && inside(folder, own)) return refuse("liegt im Datenordner des Programms");
    }
    return {};
}

std::expected<std::uint64_t, DiagnosticsError> write_archive(const std::vector<Entry>& entries,
                                                             const fs::path& destination) {
    const std::string dest_text = text(destination);
    auto bytes = build_zip(entries);
    // The library's text goes in as the detail without a code, so the page shows the general
    // sentence and the log the actual cause.
    if (!bytes) return std::unexpected(DiagnosticsError{DiagnosticsError::Kind::Zip, {}, bytes.error()});
    // A temporary of this export alone, readable by the user only: the bundle holds logs and the event log. It is
    // made exclusively, so a file of the user's or a link of that name is never taken.
    auto replaced = platform::replace_file(destination, *bytes, {0600, {}});
    if (!replaced) {
        // The step tells what to blame: a failure while writing or syncing the data is reported as
        // a failed archive, one at any other step as a destination that cannot be written, with
        // its path.
        const auto& [step, error] = replaced.error();
        if (step == platform::ReplaceStep::write || step == platform::ReplaceStep::sync)
            return std::unexpected(os_failure(DiagnosticsError::Kind::Zip, {}, error.value()));
        return std::unexpected(os_failure(DiagnosticsError::Kind::TargetNotWritable, dest_text, error.value()));
    }
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0)
        return std::unexpected(os_failure(DiagnosticsError::Kind::TargetNotWritable, dest_text, errno));
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// The destination is checked before anything is collected, so a refused one costs no reading of
// logs or queue and leaves nothing behind.
std::expected<BundleSummary, DiagnosticsError> write_debug_bundle(BundleInput input, const fs::path& destination) {
    if (auto ok = check_destination(destination, input.protected_dirs); !ok)
        return std::unexpected(std::move(ok.error()));

    Warnings warnings;
    std::vector<Entry> entries;
    collect_logs(input, warnings, entries);
    entries.push_back(Entry{"events.json", events_json(input, warnings)});
    entries.push_back(Entry{"system.json", json_entry(system_json(input), "Systemangaben", warnings)});
    entries.push_back(Entry{"devices.json", devices_json(input, warnings)});
    entries.push_back(Entry{"queue.json", queue_stats_json(input, warnings)});
    entries.push_back(Entry{"spool.json", spool_json(input, warnings)});
    // Composed last, so that it can quote the warnings of all parts, but put at the front of the
    // archive. Warnings added after this line would reach the summary and not the read-me.
    entries.insert(entries.begin(), Entry{"README.txt", readme_text(input, warnings)});

    auto bytes = write_archive(entries, destination);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return BundleSummary{text(destination), *bytes, std::move(warnings)};
}

}  // namespace proxy_core::diagnostics
