#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "gdt/parser.hpp"
#include "gdt_detail.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/store/fsutil.hpp"
#include "proxy_core/records/saturating.hpp"
#include "proxy_core/records/text.hpp"
#include "runtime/blocking.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/task_group.hpp"

namespace proxy_core {
namespace fs = std::filesystem;

namespace gdt_detail {

bool reference_acceptable(std::string_view reference) {
    if (reference.empty()) return false;
    fs::path p{std::string(reference)};
    if (p.has_root_name() || p.has_root_directory()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

}  // namespace gdt_detail

using namespace gdt_detail;

namespace {

// A source inside the import folder, reached without symbolic links.
enum class Source { Ok, Missing, Refused };

Source check_source(const fs::path& source, const fs::path& import_dir) {
    struct stat st {};
    // lstat looks at a link itself, so a dangling link is refused like any other.
    if (::lstat(source.c_str(), &st) != 0) return Source::Missing;
    if (S_ISLNK(st.st_mode)) return Source::Refused;
    std::error_code ec;
    const fs::path real = fs::canonical(source, ec);
    if (ec) return Source::Missing;
    const fs::path root = fs::canonical(import_dir, ec);
    if (ec) return Source::Missing;
    auto r = root.begin();
    auto s = real.begin();
    for (; r != root.end(); ++r, ++s)
        if (s == real.end() || *s != *r) return Source::Refused;
    return s == real.end() ? Source::Refused : Source::Ok;
}

fs::path sibling_folder(const fs::path& file, std::string_view name) {
    fs::path parent = file.parent_path();
    return (parent.empty() ? fs::path(".") : parent) / std::string(name);
}

void create_folder(const fs::path& dir, std::error_code& ec) {
    fs::create_directories(dir, ec);  // 0777 before the creation mask
}

// A result file and what is known of it before its content is read.
struct ResultFile {
    std::string bytes;
    std::int64_t mtime_ns = 0;
};
enum class ReadFailure { Unreadable, TooLarge };

// Reads at most kMaxResultFileBytes; a larger file (also one that grows while it is read) is refused unread.
std::expected<ResultFile, std::pair<ReadFailure, std::string>> read_result_file(const fs::path& file) {
    auto failed = [](ReadFailure why, std::string text) { return std::unexpected(std::pair{why, std::move(text)}); };
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(ReadFailure::Unreadable, last_error().message());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        auto text = last_error().message();
        ::close(fd);
        return failed(ReadFailure::Unreadable, text);
    }
    ResultFile out;
    out.mtime_ns = saturating_add<std::int64_t>(saturating_mul<std::int64_t>(st.st_mtim.tv_sec, 1'000'000'000),
                                                st.st_mtim.tv_nsec);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxResultFileBytes) {
        ::close(fd);
        return failed(ReadFailure::TooLarge, std::to_string(st.st_size));
    }
    out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == out.bytes.size()) {
            if (out.bytes.size() > kMaxResultFileBytes) break;
            out.bytes.resize(std::min<std::size_t>(out.bytes.size() * 2, kMaxResultFileBytes + 1));
        }
        ssize_t n = ::read(fd, out.bytes.data() + done, out.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto text = last_error().message();
            ::close(fd);
            return failed(ReadFailure::Unreadable, text);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done > kMaxResultFileBytes) return failed(ReadFailure::TooLarge, std::to_string(done));
    out.bytes.resize(done);
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(sizeof digest * 2);
    for (unsigned char c : digest) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    return out;
}

}  // namespace

bool move_to_fehlgeschlagen(const fs::path& file) {
    const fs::path dir = sibling_folder(file, "fehlgeschlagen");
    std::error_code ec;
    create_folder(dir, ec);
    const fs::path dest = unique_dest_in(dir, file.filename().string());
    fs::rename(file, dest, ec);
    if (ec) spdlog::warn("Datei konnte nicht nach fehlgeschlagen/ verschoben werden: {}", ec.message());
    return !ec;
}

namespace {

// The file's name as staff see it in the event log: control characters written out, long names cut.
std::string shown_name(const fs::path& file) { return "\"" + shown_line(file.filename().string(), 120) + "\""; }

// Sets the file aside and tells the event log why; `why` is German and holds nothing of the file's content.
void set_aside(const fs::path& file, const ImportSettings& s, std::string_view why) {
    const bool moved = move_to_fehlgeschlagen(file);
    if (!s.events) return;
    s.events->push_entry(std::nullopt, EventLevel::warn, "result_file_set_aside",
                         moved
                             ? fmt::format("Ergebnisdatei {} liegt jetzt in fehlgeschlagen/: {}", shown_name(file), why)
                             : fmt::format("Ergebnisdatei {} konnte nicht nach fehlgeschlagen/ verschoben werden und "
                                           "bleibt liegen: {}",
                                           shown_name(file), why));
}

bool holds_result_record(const gdt::GdtMessage& msg) {
    return std::ranges::any_of(msg.all(8000), [](std::string_view type) { return gdt::parse_number(type) == 6310u; });
}

}  // namespace

void cleanup_source(const fs::path& file, const fs::path& import_dir, bool debug_archive) {
    std::error_code ec;
    if (!debug_archive) {
        if (!fs::remove(file, ec) || ec)
            spdlog::warn("Quelldatei konnte nicht gelöscht werden: {}",
                         ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message());
        return;
    }
    const fs::path dir = import_dir / "archiv";
    create_folder(dir, ec);
    if (ec) {
        spdlog::warn("archiv/-Verzeichnis konnte nicht angelegt werden: {}", ec.message());
        return;
    }
    const fs::path dest = unique_dest_in(dir, file.filename().string());
    fs::rename(file, dest, ec);
    if (ec) spdlog::warn("Datei konnte nicht nach archiv/ verschoben werden: {}", ec.message());
}

std::optional<PreparedResult> prepare_6310(const fs::path& file, const ImportSettings& s) {
    auto read = read_result_file(file);
    if (!read) {
        std::string why;
        if (read.error().first == ReadFailure::TooLarge) {
            spdlog::warn(
                "GDT-Datei ist zu groß ({} Bytes, erlaubt sind höchstens 64 MB) und wird nicht gelesen; "
                "sie liegt jetzt in fehlgeschlagen/",
                read.error().second);
            why = fmt::format("zu groß ({} Bytes, erlaubt sind höchstens 64 MB)", read.error().second);
        } else {
            spdlog::warn("GDT-Datei konnte nicht gelesen werden: {}", read.error().second);
            why = "nicht lesbar: " + read.error().second;
        }
        set_aside(file, s, why);
        return std::nullopt;
    }
    const std::string* bytes = &read->bytes;
    // A file whose writer is not done stays untouched: the watcher reports it again once its size changes.
    if (const std::size_t line = gdt::cut_line(*bytes)) {
        spdlog::warn(
            "GDT-Datei ist unvollständig: Zeile {} ist kürzer als ihre Längenangabe; sie bleibt liegen und "
            "wird eingelesen, sobald sie fertig geschrieben ist",
            line);
        if (s.events)
            s.events->push_entry(std::nullopt, EventLevel::warn, "result_file_incomplete",
                                 fmt::format("Ergebnisdatei {} ist unvollständig (Zeile {} ist kürzer als ihre "
                                             "Längenangabe); sie bleibt liegen und wird eingelesen, sobald das Gerät "
                                             "sie fertig geschrieben hat",
                                             shown_name(file), line));
        return std::nullopt;
    }
    auto msg = gdt::parse(*bytes, s.charset);
    if (!msg) {
        spdlog::warn("GDT-Parse-Fehler (kein Inhalt geloggt): {}", msg.error().message());
        set_aside(file, s, msg.error().message());
        return std::nullopt;
    }
    // Records of another type are left as they are, whatever they hold.
    if (msg->satzart != 6310 && !holds_result_record(*msg)) {
        spdlog::debug("GDT-Datei hat Satzart {}, wird ignoriert", msg->satzart);
        return std::nullopt;
    }
    // A reading of a line that cannot be placed, or in a character set the file does not mean, would be a guess.
    auto refuse = [&](const gdt::GdtError& e) {
        spdlog::warn("GDT-Datei wird nicht gelesen (kein Inhalt geloggt): {}", e.message());
        set_aside(file, s, e.message());
        return std::nullopt;
    };
    if (msg->fault()) return refuse(*msg->fault());
    // Records of two patients are never merged into one result: a wrong reading is worse than none.
    if (msg->record_count() > 1) {
        const bool one = msg->one_patient();
        spdlog::warn(
            "GDT-Datei enthält {} Datensätze (der zweite beginnt in Zeile {}) und wird nicht zu einem "
            "Ergebnis zusammengeführt; sie liegt jetzt in fehlgeschlagen/",
            msg->record_count(), msg->second_record_line());
        set_aside(file, s,
                  fmt::format("sie enthält {} Datensätze (der zweite beginnt in Zeile {}); {}", msg->record_count(),
                              msg->second_record_line(),
                              one ? "mehrere Datensätze werden nie zu einem Ergebnis zusammengeführt"
                                  : "die Werte mehrerer Patienten werden nie zu einem Ergebnis zusammengeführt"));
        return std::nullopt;
    }
    if (msg->satzart != 6310) {
        spdlog::debug("GDT-Datei hat Satzart {}, wird ignoriert", msg->satzart);
        return std::nullopt;
    }
    auto inhalt = msg->inhalt();
    if (!inhalt) return refuse(inhalt.error());
    std::optional<gdt::GdtError> unclear;
    auto text = [&](std::uint16_t field) -> std::optional<std::string> {
        auto v = msg->text_of(field);
        if (!v) {
            if (!unclear) unclear = v.error();
            return std::nullopt;
        }
        return std::move(*v);
    };

    PreparedResult out;
    IncomingResult& r = out.result;
    r.device_id = s.device_id;
    r.patient_ref = text(3000);
    r.patient_svnr = text(3105);
    auto name = text(3101), vorname = text(3102), geburtsdatum = text(3103);
    if (unclear) return refuse(*unclear);
    if (name && vorname && geburtsdatum) r.patient_match = PatientMatch{*name, *vorname, *geburtsdatum};
    for (auto& eintrag : inhalt->eintraege) {
        if (auto* befund = std::get_if<gdt::Befund>(&eintrag)) {
            r.values.push_back(
                Measurement{std::string(gdt::befund_name(befund->feld)), std::move(befund->text), {}, {}});
            continue;
        }
        auto& g = std::get<gdt::MesswertGruppe>(eintrag);
        std::string test = g.bezeichnung ? std::move(*g.bezeichnung) : std::move(g.test_ident);
        r.values.push_back(Measurement{test, g.wert ? std::move(*g.wert) : std::string(), std::move(g.einheit),
                                       std::move(g.referenzbereich)});
        // A test's texts beside its value go with it, each as a measurement of its own.
        if (g.ergebnistext)
            r.values.push_back(Measurement{test + ": Ergebnistext", std::move(*g.ergebnistext), {}, {}});
        if (g.kommentar) r.values.push_back(Measurement{test + ": Kommentar", std::move(*g.kommentar), {}, {}});
    }
    if (!inhalt->nicht_uebernommen.empty()) {
        out.keep_file = true;
        std::string fields;
        for (std::uint16_t f : inhalt->nicht_uebernommen) fields += (fields.empty() ? "" : ", ") + std::to_string(f);
        spdlog::info("GDT-Datei enthält Felder, die das Ergebnis nicht trägt: {}; sie wird archiviert", fields);
        r.notes.push_back(fmt::format(
            "Felder der Datei, die das Ergebnis nicht enthält: {}; die Datei bleibt im Ordner archiv/ erhalten",
            fields));
    }
    r.source = SourceFile{file.filename().string(), bytes->size(), read->mtime_ns, sha256_hex(*bytes)};

    struct Reference {
        std::string_view text;
        fs::path source;
        Source state;
        bool file;
    };
    std::vector<Reference> references;
    for (std::string_view reference : msg->all(6305)) {
        fs::path source = s.import_dir / fs::path(std::string(reference));
        Source state = reference_acceptable(reference) ? check_source(source, s.import_dir) : Source::Refused;
        std::error_code tec;
        const bool file = state == Source::Ok && fs::is_regular_file(source, tec);
        references.push_back(Reference{reference, std::move(source), state, file});
    }
    // A result with something to copy takes the folder made ahead, so that its way to the queue syncs only its
    // copies and their folder; one without takes no folder at all.
    std::optional<Uuid> spare;
    if (s.spare && std::ranges::any_of(references, &Reference::file)) spare = s.spare->take();
    r.result_id = spare ? *spare : Uuid::new_v4();
    const std::string uuid = r.result_id.to_string();

    out.sources.push_back(file);
    std::vector<fs::path> attachments;
    for (const auto& [reference, source, state, is_file] : references) {
        if (state == Source::Refused) {
            spdlog::warn("Dateiverweis mit ungültigem Pfad abgelehnt (Traversal-Schutz) result_uuid={} datei={}", uuid,
                         reference);
            r.notes.push_back(fmt::format("Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): {}", reference));
            continue;
        }
        if (state == Source::Missing) {
            spdlog::warn("Anhang-Datei nicht gefunden, wird übersprungen result_uuid={}", uuid);
            r.notes.push_back(fmt::format("Anhang nicht gefunden: {}", reference));
            continue;
        }
        // A folder can never be copied: noted like a refusal, never tried again as a failed copy.
        if (!is_file) {
            const std::string text =
                "Anhang konnte nicht gespooled werden: " + std::make_error_code(std::errc::is_a_directory).message();
            spdlog::warn("Spool-Fehler für Anhang: {} result_uuid={} datei={}", text, uuid, reference);
            r.notes.push_back(fmt::format("Spool-Fehler für Anhang {}: {}", reference, text));
            continue;
        }
        attachments.push_back(source);
        out.sources.push_back(source);
    }
    // All copies or none: a result is never stored without an attachment it could not copy (a full disk); the
    // engine copies them again before it stores the result.
    auto copies = spool_copies(s.spool_dir, r.result_id, attachments);
    if (copies) {
        r.attachments = std::move(*copies);
    } else {
        spdlog::warn("Spool-Fehler für Anhang: {} result_uuid={}", copies.error(), uuid);
        r.pending_copies = std::move(attachments);
    }
    return out;
}

namespace {

// On the blocking pool, so that the io threads carry the previous result's upload meanwhile. A spare that
// cannot be made (a full disk) costs the next result only the folder it then makes itself.
Task<void> keep_spare(const ImportSettings& settings) {
    if (!settings.spare) co_return;
    // A named function, not a temporary in the awaited call: built by g++ 12, the temporary released its copy of
    // the pointer twice.
    auto refill = [spare = settings.spare] {
        if (auto ec = spare->refill())
            spdlog::warn("Spool-Verzeichnis für das nächste Ergebnis konnte nicht angelegt werden: {}", ec.message());
    };
    co_await runtime::spawn_blocking(std::move(refill));
}

// Hands a prepared result to the engine (then tells `sent`, the next file's turn) and, once it is stored,
// archives or deletes its source files.
Task<void> hand_over(PreparedResult prepared, const ImportSettings& settings, runtime::Sender<IncomingResult>& results,
                     std::optional<runtime::OneshotSender<runtime::Unit>> sent) {
    auto [ack, waiter] = make_result_ack();
    prepared.result.ack = std::move(ack);
    const std::string uuid = prepared.result.result_id.to_string();
    IncomingResult result = std::move(prepared.result);
    const bool handed = co_await results.send(std::move(result));
    if (sent) sent->send(runtime::Unit{});
    if (!handed) co_return;  // the engine is gone: everything stays
    const std::optional<bool> answer = co_await waiter.answer();
    // The folder for the next result is made while this one goes on to the cloud.
    co_await keep_spare(settings);
    // Only a stored result may lose its source files; otherwise they are imported again: later in this run
    // when the engine could not store it for now, else at the next start.
    if (answer != true) {
        spdlog::warn("Ergebnis wurde nicht gespeichert, Quelldateien bleiben liegen result_uuid={}", uuid);
        if (answer == false) settings.recount.again(prepared.sources.front());
        co_return;
    }
    for (const auto& source : prepared.sources)
        cleanup_source(source, settings.import_dir,
                       settings.debug_archive || (prepared.keep_file && source == prepared.sources.front()));
}

}  // namespace

Task<void> process_6310(fs::path file, ImportSettings settings, runtime::Sender<IncomingResult>& results) {
    auto prepared = prepare_6310(file, settings);
    if (!prepared) co_return;
    std::optional<runtime::OneshotSender<runtime::Unit>> no_turn;
    co_await hand_over(std::move(*prepared), settings, results, std::move(no_turn));
}

namespace {

// One ready file of a burst: read and copied on the blocking pool beside the others, handed to the engine only
// after the file ahead of it, its sources removed once its own result is stored.
Task<void> import_in_turn(fs::path file, ImportSettings settings, ResultSender results, runtime::Notify ended,
                          std::optional<runtime::TaskHandle> same_file_before,
                          std::optional<runtime::OneshotReceiver<runtime::Unit>> ahead_sent,
                          runtime::OneshotSender<runtime::Unit> sent) {
    // However it ends, cancelled included.
    struct Ended {
        runtime::Notify n;
        ~Ended() { n.notify_one(); }
    } on_end{std::move(ended)};
    // A file reported again while its earlier import goes on is read only once that import has ended, so that
    // the engine knows it as stored when it comes again.
    if (same_file_before) co_await same_file_before->join();
    auto read = [file, settings] { return prepare_6310(file, settings); };
    auto prepared = co_await runtime::spawn_blocking(std::move(read));
    if (ahead_sent) co_await ahead_sent->recv();  // sent, or nothing to send: either way its turn has passed
    if (!prepared) co_return;                     // dropping `sent` lets the next one go
    std::optional<runtime::OneshotSender<runtime::Unit>> turn(std::move(sent));
    co_await hand_over(std::move(*prepared), settings, results, std::move(turn));
}

}  // namespace

Task<void> import_events(runtime::Receiver<WatchEvent>& events, ImportSettings settings, ResultSender& results) {
    auto group = runtime::TaskGroup::create(co_await boost::asio::this_coro::executor);
    runtime::Notify ended;  // an import has ended: a place is free, or the engine may have gone
    std::vector<runtime::TaskHandle> in_flight;
    std::map<fs::path, runtime::TaskHandle> by_file;
    std::optional<runtime::OneshotReceiver<runtime::Unit>> last_sent;
    for (;;) {
        std::erase_if(in_flight, [](const runtime::TaskHandle& h) { return h.finished(); });
        std::erase_if(by_file, [](const auto& entry) { return entry.second.finished(); });
        if (results.is_closed()) {
            // Whatever is under way keeps its files for the next start.
            co_await group->shutdown();
            co_return;
        }
        if (in_flight.size() >= kImportsInFlight) {
            co_await ended.notified();
            continue;
        }
        auto next = co_await runtime::select(events.recv_case(), ended.notified_case());
        if (next.index() == 1) continue;
        auto& event = std::get<0>(next);
        if (!event) break;  // the watch has ended
        if (const auto* ready = std::get_if<WatchReady>(&*event)) {
            auto [sent_tx, sent_rx] = runtime::oneshot<runtime::Unit>();
            std::optional<runtime::TaskHandle> before;
            if (auto it = by_file.find(ready->path); it != by_file.end()) before = it->second;
            auto task = import_in_turn(ready->path, settings, results, ended, std::move(before), std::move(last_sent),
                                       std::move(sent_tx));
            last_sent = std::move(sent_rx);
            runtime::TaskHandle handle = group->spawn(std::move(task));
            by_file.insert_or_assign(ready->path, handle);
            in_flight.push_back(std::move(handle));
        } else if (const auto* failed = std::get_if<WatchFailed>(&*event)) {
            spdlog::warn("GDT-Datei konnte nicht geöffnet werden: {} path=\"{}\"", failed->error,
                         failed->path.string());
        }
    }
    co_await group->wait();
}

Task<ConnectorResult> GdtConnector::run(DeviceConfig device, ResultSender results) {
    auto cfg = extract_config(device);
    if (!cfg) co_return std::unexpected(ConnectorError::config(cfg.error()));
    // What a crash left of a publish; later publishes run beside this, so their own temporaries are spared.
    remove_stale_temporaries(cfg->export_dir);
    ImportSettings settings{cfg->import_dir, spool_dir_, device.id, cfg->charset, cfg->debug_archive};
    if (!spool_dir_.empty()) settings.spare = std::make_shared<SpareResultDir>(spool_dir_);
    settings.events = events_;
    co_await keep_spare(settings);
    WatchConfig config;
    config.dir = cfg->import_dir;
    config.patterns = {"*.gdt"};
    config.poll_interval = clock_duration(poll_interval(device));
    auto ex = co_await boost::asio::this_coro::executor;
    auto [events, handle] = watch(ex, std::move(config));
    settings.recount = handle.recount();
    co_await import_events(events, std::move(settings), results);
    co_return ConnectorResult{};  // dropping the handle stops the watch
}

}  // namespace proxy_core
