#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "gdt/parser.hpp"
#include "gdt_detail.hpp"
#include "platform/error_text.hpp"
#include "platform/file.hpp"
#include "platform/file_writers.hpp"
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

struct ReadError {
    ReadFailure why;
    std::string text;    // too large: the size
    std::error_code ec;  // unreadable: the system's error
};

// Reads at most kMaxResultFileBytes; a larger file (also one that grows while it is read) is refused unread.
std::expected<ResultFile, ReadError> read_result_file(const fs::path& file) {
    auto failed = [](ReadFailure why, std::string text, std::error_code ec = {}) {
        return std::unexpected(ReadError{why, std::move(text), ec});
    };
    platform::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failed(ReadFailure::Unreadable, {}, last_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(ReadFailure::Unreadable, {}, last_error());
    ResultFile out;
    out.mtime_ns = saturating_add<std::int64_t>(saturating_mul<std::int64_t>(st.st_mtim.tv_sec, 1'000'000'000),
                                                st.st_mtim.tv_nsec);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxResultFileBytes)
        return failed(ReadFailure::TooLarge, std::to_string(st.st_size));
    auto bytes = platform::read_all(fd.get(), kMaxResultFileBytes);
    if (!bytes) {
        if (bytes.error().fault == platform::ReadFault::too_large)
            return failed(ReadFailure::TooLarge, std::to_string(kMaxResultFileBytes + 1));
        return failed(ReadFailure::Unreadable, {}, bytes.error().error);
    }
    out.bytes = std::move(*bytes);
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

namespace {

constexpr std::size_t kMaxName = 255;  // the longest name a folder takes, in bytes

// `prefix` and the file's name, cut within its stem to `max` bytes where longer: a file that cannot be moved
// stays in the import folder and is imported again at the next start.
std::string name_within(std::string_view prefix, const std::string& file_name, std::size_t max) {
    std::string name = std::string(prefix) + file_name;
    if (name.size() <= max) return name;
    const std::size_t dot = file_name.rfind('.');
    std::string ext = dot == std::string::npos || dot == 0 ? std::string() : file_name.substr(dot);
    if (ext.size() > 16) ext.clear();
    std::string stem = file_name.substr(0, file_name.size() - ext.size());
    std::size_t cut = std::min(max - prefix.size() - ext.size(), stem.size());
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    stem.resize(cut);
    return std::string(prefix) + stem + ext;
}

}  // namespace

bool move_to_fehlgeschlagen(const fs::path& file) {
    const fs::path dir = sibling_folder(file, "fehlgeschlagen");
    std::error_code ec;
    create_folder(dir, ec);
    // Room for the time and count that a name taken there gets.
    const std::string name = file.filename().string();
    auto moved = move_into(file, dir, name.size() > kMaxName - 20 ? name_within("", name, kMaxName - 20) : name);
    if (!moved) spdlog::warn("Datei konnte nicht nach fehlgeschlagen/ verschoben werden: {}", moved.error().message());
    return moved.has_value();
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

void cleanup_source(const fs::path& file, const fs::path& import_dir, bool debug_archive,
                    std::string_view result_uuid) {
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
    // The result's id before the name: the retention removes exactly the files archived for its results.
    const std::string name = result_uuid.empty()
                                 ? file.filename().string()
                                 : name_within(std::string(result_uuid) + "_", file.filename().string(), kMaxName);
    if (auto moved = move_into(file, dir, name); !moved)
        spdlog::warn("Datei konnte nicht nach archiv/ verschoben werden: {}", moved.error().message());
}

using SteadyClock = std::chrono::steady_clock;

// What the import of one device remembers of a result file between its reports: the file as read last (a change
// starts its waits afresh), and since when it, or an attachment it names, has waited.
class ImportWaits {
public:
    explicit ImportWaits(GdtTiming t) : timing(t) {}

    struct Seen {
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        SteadyClock::time_point since{};  // first seen like this
    };
    struct File {
        Seen result;
        bool told = false;  // staff know that it is incomplete
        std::optional<SteadyClock::time_point> missing_since;
        std::map<std::string, Seen, std::less<>> attachments;  // by reference
    };

    const GdtTiming timing;
    std::mutex mutex;
    std::map<fs::path, File> files;
    // Attachments whose result went without them, with when to stop looking: one that comes late is set aside.
    std::map<fs::path, SteadyClock::time_point> late;
};

std::shared_ptr<ImportWaits> make_import_waits(GdtTiming timing) { return std::make_shared<ImportWaits>(timing); }

namespace {

struct FolderMember {
    std::string device_id;
    std::string gdt_id;  // trimmed, lower-case
    std::string label;   // as staff know the device
};
struct FolderMembers {
    std::mutex mutex;
    std::vector<FolderMember> members;
};

std::string lower_ascii(std::string_view text) {
    std::string out(gdt::trim_blanks(text));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace

// Whose a file in a shared import folder is: this device's, another's, or no device's, which this device (the
// first of them by id) sets aside.
enum class Turn { Mine, Others, Unclaimed };

class SharedImportFolder {
public:
    SharedImportFolder(std::shared_ptr<FolderMembers> members, std::string device_id)
        : members_(std::move(members)), device_id_(std::move(device_id)) {}
    SharedImportFolder(const SharedImportFolder&) = delete;
    SharedImportFolder& operator=(const SharedImportFolder&) = delete;
    ~SharedImportFolder() {
        std::lock_guard lock(members_->mutex);
        auto& m = members_->members;
        auto it = std::ranges::find(m, device_id_, &FolderMember::device_id);
        if (it != m.end()) m.erase(it);
    }

    // `sender`: the file's field 8316; none where the file could not be read as a record.
    Turn turn(std::optional<std::string_view> sender, std::string* devices) const {
        std::lock_guard lock(members_->mutex);
        const auto& m = members_->members;
        const bool shared = std::ranges::any_of(m, [&](const FolderMember& x) { return x.device_id != device_id_; });
        if (!shared) return Turn::Mine;
        std::string first = device_id_;
        for (const auto& x : m) first = std::min(first, x.device_id);
        const bool fallback = first == device_id_;
        if (!sender) return fallback ? Turn::Mine : Turn::Others;
        const std::string wanted = lower_ascii(*sender);
        std::optional<std::string> owner;
        bool unique = !wanted.empty();
        for (const auto& x : m) {
            if (wanted.empty() || x.gdt_id != wanted) continue;
            if (owner && *owner != x.device_id) unique = false;
            owner = x.device_id;
        }
        if (unique && owner) return *owner == device_id_ ? Turn::Mine : Turn::Others;
        if (!fallback) return Turn::Others;
        if (devices) {
            // In the order of their ids, whichever run began first.
            std::vector<const FolderMember*> sorted;
            for (const auto& x : m) sorted.push_back(&x);
            std::ranges::sort(sorted, {}, &FolderMember::device_id);
            std::vector<std::string> labels;
            for (const auto* x : sorted)
                if (std::ranges::find(labels, x->label) == labels.end()) labels.push_back(x->label);
            for (const auto& l : labels) *devices += (devices->empty() ? "" : ", ") + l;
        }
        return Turn::Unclaimed;
    }

private:
    std::shared_ptr<FolderMembers> members_;
    std::string device_id_;
};

namespace {

std::shared_ptr<SharedImportFolder> join_folder(const fs::path& import_dir, const std::string& device_id,
                                                std::string_view gdt_id_geraet, std::string label) {
    static std::mutex mutex;
    static std::map<fs::path, std::weak_ptr<FolderMembers>> folders;
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(import_dir, ec), ec);
    if (ec) key = import_dir.lexically_normal();
    std::shared_ptr<FolderMembers> members;
    {
        std::lock_guard lock(mutex);
        std::erase_if(folders, [](const auto& kv) { return kv.second.expired(); });
        members = folders[key].lock();
        if (!members) {
            members = std::make_shared<FolderMembers>();
            folders[key] = members;
        }
    }
    {
        std::lock_guard lock(members->mutex);
        members->members.push_back(FolderMember{device_id, lower_ascii(gdt_id_geraet), std::move(label)});
    }
    return std::make_shared<SharedImportFolder>(std::move(members), device_id);
}

}  // namespace

namespace {

constexpr std::size_t kMaxWaitingFiles = 1024;

std::int64_t mtime_ns_of(const struct stat& st) {
    return saturating_add<std::int64_t>(saturating_mul<std::int64_t>(st.st_mtim.tv_sec, 1'000'000'000),
                                        st.st_mtim.tv_nsec);
}

// The record of `file` as it was just read; one of other content starts anew. The caller holds the mutex.
ImportWaits::File& waits_of(ImportWaits& w, const fs::path& file, std::uint64_t size, std::int64_t mtime_ns) {
    if (w.files.size() >= kMaxWaitingFiles)  // files that staff took away meanwhile
        std::erase_if(w.files, [](const auto& kv) { return !platform::path_exists(kv.first); });
    auto& f = w.files[file];
    if (f.result.since == SteadyClock::time_point{} || f.result.size != size || f.result.mtime_ns != mtime_ns)
        f = ImportWaits::File{{size, mtime_ns, SteadyClock::now()}, false, std::nullopt, {}};
    return f;
}

void forget_waits(const ImportSettings& s, const fs::path& file) {
    if (!s.waits) return;
    std::lock_guard lock(s.waits->mutex);
    s.waits->files.erase(file);
}

// An empty or cut file: it waits for its writer, staff told once, and is looked at again; once it stayed so for
// the bound it is set aside with `why`.
void wait_for_writer(const fs::path& file, const ImportSettings& s, std::uint64_t size, std::int64_t mtime_ns,
                     std::string_view why, std::string_view log_text, std::string_view event_text) {
    bool first = true, over = false;
    if (s.waits) {
        std::lock_guard lock(s.waits->mutex);
        auto& f = waits_of(*s.waits, file, size, mtime_ns);
        first = !std::exchange(f.told, true);
        over = SteadyClock::now() - f.result.since >= s.waits->timing.incomplete_limit;
        if (over) s.waits->files.erase(file);
    }
    if (over) {
        spdlog::warn("GDT-Datei blieb unvollständig und wird beiseitegelegt: {}", why);
        set_aside(file, s, why);
        return;
    }
    if (first) {
        spdlog::warn("{}", log_text);
        if (s.events)
            s.events->push_entry(std::nullopt, EventLevel::warn, "result_file_incomplete",
                                 fmt::format("Ergebnisdatei {} {}", shown_name(file), event_text));
    }
    s.recount.again(file);
}

// The attachment at `source`, opened without following a link: whether it is finished. It is once no process
// holds it open for writing and its size and time held for two poll intervals, seen by these looks or told by its
// time; one held open, unchanged, for the bound is taken all the same.
bool attachment_finished(const fs::path& source, std::string_view reference, ImportWaits::File& f,
                         const ImportSettings& s) {
    platform::Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return true;  // the copy tells what is wrong
    const auto now = SteadyClock::now();
    auto [it, fresh] = f.attachments.try_emplace(std::string(reference));
    ImportWaits::Seen& seen = it->second;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::int64_t mtime = mtime_ns_of(st);
    if (fresh || seen.size != size || seen.mtime_ns != mtime) seen = {size, mtime, now};
    const auto unchanged = now - seen.since;
    if (platform::open_for_writing(fd.get()) == platform::Writers::Some)
        return unchanged >= s.waits->timing.incomplete_limit;
    const auto settle = 2 * s.poll_interval;
    const auto wall_age = std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(mtime);
    return unchanged >= settle || wall_age >= settle;
}

}  // namespace

namespace {

// A byte-order mark of UTF-16, or a first line whose every other byte is NUL ("0" "1" "3" in two bytes each).
bool written_in_utf16(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return true;
    if (bytes.size() < 8) return false;
    bool le = true, be = true;
    for (std::size_t i = 0; i < 8; i += 2) {
        le = le && bytes[i] != '\0' && bytes[i + 1] == '\0';
        be = be && bytes[i] == '\0' && bytes[i + 1] != '\0';
    }
    return le || be;
}

// Whether `file` is no longer as it was read; `gone` is what a file no longer there counts as.
bool differs_from_read(const fs::path& file, std::uint64_t size, std::int64_t mtime_ns, bool gone) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return gone;
    return static_cast<std::uint64_t>(st.st_size) != size || mtime_ns_of(st) != mtime_ns;
}

bool changed_since_read(const fs::path& file, std::uint64_t size, std::int64_t mtime_ns) {
    return differs_from_read(file, size, mtime_ns, true);
}

// The spool copies of a result that is not handed over, and its folder when nothing else is in it.
void discard_copies(const PreparedResult& prepared, const ImportSettings& s) {
    std::error_code ignored;
    for (const auto& copy : prepared.result.attachments) fs::remove(copy, ignored);
    fs::remove(s.spool_dir / prepared.result.result_id.to_string(), ignored);
}

// Whether this device acts on a file that is no readable record: in a shared folder only one of them does.
bool acts_on_unreadable(const ImportSettings& s) {
    return !s.folder || s.folder->turn(std::nullopt, nullptr) == Turn::Mine;
}

std::optional<PreparedResult> prepare_once(const fs::path& file, const ImportSettings& s, bool& changed) {
    auto read = read_result_file(file);
    // Gone since it was reported (another device of the folder took it, or staff did): nothing to set aside.
    if (!read && read.error().ec == std::errc::no_such_file_or_directory) {
        spdlog::debug("GDT-Datei ist nicht mehr da: \"{}\"", file.string());
        return std::nullopt;
    }
    if (!read && !acts_on_unreadable(s)) return std::nullopt;
    if (!read) {
        std::string why;
        if (read.error().why == ReadFailure::TooLarge) {
            spdlog::warn(
                "GDT-Datei ist zu groß ({} Bytes, erlaubt sind höchstens 64 MB) und wird nicht gelesen; "
                "sie liegt jetzt in fehlgeschlagen/",
                read.error().text);
            why = fmt::format("zu groß ({} Bytes, erlaubt sind höchstens 64 MB)", read.error().text);
        } else {
            spdlog::warn("GDT-Datei konnte nicht gelesen werden: {}", read.error().ec.message());
            why = "nicht lesbar: " + platform::german_error_text(read.error().ec);
        }
        set_aside(file, s, why);
        return std::nullopt;
    }
    const std::string* bytes = &read->bytes;
    auto msg = bytes->empty() ? std::expected<gdt::GdtMessage, gdt::GdtError>(
                                    std::unexpected(gdt::GdtError::missing_field("8000 (Satzart)")))
                              : gdt::parse(*bytes, s.charset);
    if (s.folder) {
        // A folder that several devices read: each file is the device's that sent it.
        std::string devices;
        const auto sender = msg ? msg->first(8316) : std::nullopt;
        const Turn turn = msg ? s.folder->turn(sender.value_or(std::string_view()), &devices) : Turn::Mine;
        if (!msg && !acts_on_unreadable(s)) return std::nullopt;
        if (turn == Turn::Others) return std::nullopt;
        if (turn == Turn::Unclaimed) {
            const std::string why = fmt::format(
                "der Importordner wird von den Geräten {} gelesen, und Feld 8316 der Datei (Absender) nennt "
                "keines davon eindeutig ({}); bitte die GDT-ID der Geräte prüfen",
                devices, sender ? "\"" + shown_line(gdt::trim_blanks(*sender), 40) + "\"" : std::string("fehlt"));
            spdlog::warn("GDT-Datei im geteilten Importordner lässt sich keinem Gerät zuordnen");
            set_aside(file, s, why);
            return std::nullopt;
        }
    }
    // A file whose writer is not done stays untouched, within a bound: a device may create its file first.
    if (bytes->empty()) {
        wait_for_writer(file, s, 0, read->mtime_ns, "Datei ist leer",
                        "GDT-Datei ist leer; sie bleibt liegen und wird eingelesen, sobald sie geschrieben ist",
                        "ist leer; sie bleibt liegen und wird eingelesen, sobald das Gerät sie geschrieben hat");
        return std::nullopt;
    }
    // A program that saves "Unicode" text: two bytes a character, which no GDT set is.
    if (written_in_utf16(*bytes)) {
        const std::string why =
            "die Datei ist in UTF-16 geschrieben; GDT-Dateien sind 8-Bit-Text, das Gerät muss sie in IBM-Codepage "
            "437, ISO-8859-1, ISO-8859-15, Windows-1252 oder UTF-8 schreiben";
        spdlog::warn("GDT-Datei ist in UTF-16 geschrieben und wird nicht gelesen");
        set_aside(file, s, why);
        return std::nullopt;
    }
    if (const std::size_t line = gdt::cut_line(*bytes)) {
        wait_for_writer(file, s, bytes->size(), read->mtime_ns,
                        fmt::format("unvollständig: Zeile {} ist kürzer als ihre Längenangabe", line),
                        fmt::format("GDT-Datei ist unvollständig: Zeile {} ist kürzer als ihre Längenangabe; sie "
                                    "bleibt liegen und wird eingelesen, sobald sie fertig geschrieben ist",
                                    line),
                        fmt::format("ist unvollständig (Zeile {} ist kürzer als ihre Längenangabe); sie bleibt "
                                    "liegen und wird eingelesen, sobald das Gerät sie fertig geschrieben hat",
                                    line));
        return std::nullopt;
    }
    if (!msg) {
        spdlog::warn("GDT-Parse-Fehler (kein Inhalt geloggt): {}", msg.error().message());
        set_aside(file, s, msg.error().message());
        return std::nullopt;
    }
    // Records of another type are left as they are, whatever they hold.
    if (msg->satzart != 6310 && !holds_result_record(*msg)) {
        spdlog::debug("GDT-Datei hat Satzart {}, wird ignoriert", msg->satzart);
        // Requests or other records in the import folder: most often two folders swapped in the settings. Told
        // once per watch: the watcher does not report an unchanged file again.
        if (s.events)
            s.events->push_entry(std::nullopt, EventLevel::warn, "result_file_other_record",
                                 fmt::format("Datei {} im Importordner ist kein Ergebnis (Satzart {}) und bleibt "
                                             "unverändert liegen; bitte prüfen, ob Import- und Exportordner des "
                                             "Geräts richtig eingestellt sind",
                                             shown_name(file), msg->satzart));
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
        std::string text;  // as staff read it: control characters written out
        fs::path source;
        Source state;
        bool file;
    };
    std::vector<Reference> references;
    for (std::string_view reference : msg->all(6305)) {
        fs::path source = s.import_dir / fs::path(std::string(reference));
        // A NUL would end the path early and name another file; no file name holds a control character.
        const bool plain = std::ranges::none_of(reference, [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F;
        });
        Source state = plain && reference_acceptable(reference) ? check_source(source, s.import_dir) : Source::Refused;
        std::error_code tec;
        const bool file = state == Source::Ok && fs::is_regular_file(source, tec);
        references.push_back(Reference{shown_line(reference, 1000), std::move(source), state, file});
    }
    // An attachment that a device writes after its result, or still writes: the result waits for it, within
    // bounds, and is looked at again.
    if (s.waits) {
        bool wait = false;
        {
            std::lock_guard lock(s.waits->mutex);
            auto& f = waits_of(*s.waits, file, bytes->size(), read->mtime_ns);
            const auto now = SteadyClock::now();
            for (const auto& ref : references) {
                if (ref.state == Source::Missing) {
                    if (!f.missing_since) f.missing_since = now;
                    wait = wait || now - *f.missing_since < s.waits->timing.attachment_wait;
                } else if (ref.file && !attachment_finished(ref.source, ref.text, f, s)) {
                    wait = true;
                }
            }
        }
        if (wait) {
            spdlog::debug("Ergebnis wartet auf einen Anhang, der fehlt oder noch geschrieben wird: \"{}\"",
                          file.string());
            s.recount.again(file);
            return std::nullopt;
        }
    }
    // A result with something to copy takes the folder made ahead, so that its way to the queue syncs only its
    // copies and their folder; one without takes no folder at all.
    std::optional<Uuid> spare;
    if (s.spare && std::ranges::any_of(references, &Reference::file)) spare = s.spare->take();
    r.result_id = spare ? *spare : Uuid::new_v4();
    const std::string uuid = r.result_id.to_string();

    out.sources.push_back(file);
    out.read_as.emplace_back(bytes->size(), read->mtime_ns);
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
            if (s.waits) {
                std::lock_guard lock(s.waits->mutex);
                if (s.waits->late.size() < kMaxWaitingFiles)
                    s.waits->late.insert_or_assign(source, SteadyClock::now() + s.waits->timing.incomplete_limit);
            }
            continue;
        }
        // A folder, a device or a pipe is never copied: noted like a refusal, never tried again as a failed copy.
        if (!is_file) {
            std::error_code tec;
            const std::string text = fs::is_directory(source, tec) ? "Anhang ist ein Ordner, keine Datei"
                                                                   : "Anhang ist keine gewöhnliche Datei";
            spdlog::warn("Spool-Fehler für Anhang: {} result_uuid={} datei={}", text, uuid, reference);
            r.notes.push_back(fmt::format("Spool-Fehler für Anhang {}: {}", reference, text));
            continue;
        }
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0) st = {};
        attachments.push_back(source);
        out.sources.push_back(source);
        out.read_as.emplace_back(static_cast<std::uint64_t>(st.st_size), mtime_ns_of(st));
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
    // Written to since it was read: never delivered as it was read.
    if (changed_since_read(file, bytes->size(), read->mtime_ns)) {
        changed = true;
        discard_copies(out, s);
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<PreparedResult> prepare_6310(const fs::path& file, const ImportSettings& s) {
    // A file written to while it was read is read again; one that keeps changing is left to the watcher, which
    // reports it again once it holds still.
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool changed = false;
        auto prepared = prepare_once(file, s, changed);
        if (!changed) {
            if (prepared) forget_waits(s, file);
            return prepared;
        }
        spdlog::debug("GDT-Datei wurde während des Lesens verändert, wird neu gelesen: \"{}\"", file.string());
    }
    return std::nullopt;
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
    auto cleanup = [&prepared, &settings, &uuid] {
        for (std::size_t i = 0; i < prepared.sources.size(); ++i) {
            const fs::path& source = prepared.sources[i];
            // A device that writes each result under one name may have put the next one there meanwhile.
            if (i < prepared.read_as.size() &&
                differs_from_read(source, prepared.read_as[i].first, prepared.read_as[i].second, false)) {
                spdlog::info("Quelldatei wurde nach dem Lesen ersetzt und bleibt für das nächste Ergebnis liegen");
                continue;
            }
            cleanup_source(source, settings.import_dir,
                           settings.debug_archive || (prepared.keep_file && source == prepared.sources.front()), uuid);
        }
    };
    co_await runtime::spawn_blocking(std::move(cleanup));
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
    // Its turn already come when it was read to the end: the read's own last look is as fresh as a look now.
    const bool waits = ahead_sent && !ahead_sent->is_ready();
    if (ahead_sent) co_await ahead_sent->recv();  // sent, or nothing to send: either way its turn has passed
    if (waits && prepared && prepared->result.source) {
        // Written to while it waited for its turn: read again, never handed over as it was read.
        auto check = [file, size = prepared->result.source->size, mtime = prepared->result.source->mtime_ns] {
            return changed_since_read(file, size, mtime);
        };
        // The files behind it wait on this look one after another: never behind the pool's copies and syncs.
        if (co_await runtime::spawn_brief(std::move(check))) {
            spdlog::debug("GDT-Datei wurde vor der Übergabe verändert, wird neu gelesen: \"{}\"", file.string());
            auto again = [file, settings, stale = std::move(*prepared)] {
                discard_copies(stale, settings);
                return prepare_6310(file, settings);
            };
            prepared = co_await runtime::spawn_blocking(std::move(again));
        }
    }
    if (!prepared) co_return;  // dropping `sent` lets the next one go
    std::optional<runtime::OneshotSender<runtime::Unit>> turn(std::move(sent));
    co_await hand_over(std::move(*prepared), settings, results, std::move(turn));
}

}  // namespace

namespace {

// Attachments that came after their result had gone without them: set aside, with a word to staff, rather than
// left in the import folder for ever.
void sweep_late_attachments(const ImportSettings& s) {
    if (!s.waits) return;
    std::vector<fs::path> came;
    {
        std::lock_guard lock(s.waits->mutex);
        const auto now = SteadyClock::now();
        std::erase_if(s.waits->late, [&](const auto& kv) {
            struct stat st {};
            if (::lstat(kv.first.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                came.push_back(kv.first);
                return true;
            }
            return kv.second <= now;
        });
    }
    for (const auto& file : came) {
        const bool moved = move_to_fehlgeschlagen(file);
        spdlog::warn("Anhang kam erst nach seinem Ergebnis: {}", moved ? "nach fehlgeschlagen/ verschoben" : "bleibt");
        if (s.events && moved)
            s.events->push_entry(std::nullopt, EventLevel::warn, "attachment_late",
                                 fmt::format("Anhang {} kam erst, nachdem sein Ergebnis ohne ihn gesendet war, und "
                                             "liegt jetzt in fehlgeschlagen/",
                                             shown_name(file)));
    }
}

bool late_attachments_awaited(const ImportSettings& s) {
    if (!s.waits) return false;
    std::lock_guard lock(s.waits->mutex);
    return !s.waits->late.empty();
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
        if (late_attachments_awaited(settings)) {
            auto sweep = [settings] { sweep_late_attachments(settings); };
            co_await runtime::spawn_blocking(std::move(sweep));
        }
        // While attachments are awaited the loop looks for them once per interval.
        const auto pause = late_attachments_awaited(settings) ? settings.poll_interval : std::chrono::hours(24);
        auto next = co_await runtime::select(events.recv_case(), ended.notified_case(), runtime::timer_case(pause));
        if (next.index() != 0) continue;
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
            if (settings.events) {
                const std::string why =
                    failed->code ? platform::german_error_text(failed->code) : std::string("unbekannter Fehler");
                settings.events->push_entry(
                    std::nullopt, EventLevel::warn, "result_file_set_aside",
                    failed->moved_to
                        ? fmt::format("Ergebnisdatei {} liegt jetzt in fehlgeschlagen/: nicht zu öffnen ({})",
                                      shown_name(failed->path), why)
                        : fmt::format("Ergebnisdatei {} ist nicht zu öffnen ({}) und bleibt liegen",
                                      shown_name(failed->path), why));
            }
        }
    }
    co_await group->wait();
}

namespace {

std::string device_label(const DeviceConfig& device) {
    return "\u201E" + shown_line(device.name.empty() ? device.id : device.name, 80) + "\u201C";
}

}  // namespace

std::function<void(const std::string&)> polling_only_notice(std::shared_ptr<EventBuffer> events,
                                                            const DeviceConfig& device, std::string_view folder,
                                                            std::chrono::steady_clock::duration interval) {
    if (!events) return {};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
    return [events, label = device_label(device), folder = std::string(folder), ms](const std::string& why) {
        events->push_entry(std::nullopt, EventLevel::warn, "device_folder_polled",
                           fmt::format("{} von Gerät {}: {}; Änderungen werden durch Abfrage alle {},{} s erkannt",
                                       folder, label, why, ms / 1000, (ms % 1000) / 100));
    };
}

std::function<void(std::optional<std::error_code>)> folder_notice(std::shared_ptr<EventBuffer> events,
                                                                  const DeviceConfig& device) {
    if (!events) return {};
    return [events, label = device_label(device)](std::optional<std::error_code> failure) {
        if (failure)
            events->push_entry(std::nullopt, EventLevel::warn, "device_folder_missing",
                               fmt::format("Importordner von Gerät {} fehlt oder ist nicht lesbar ({}); Ergebnisse "
                                           "werden eingelesen, sobald er wieder erreichbar ist",
                                           label, platform::german_error_text(*failure)));
        else
            events->push_entry(std::nullopt, EventLevel::info, "device_folder_back",
                               fmt::format("Importordner von Gerät {} ist wieder erreichbar", label));
    };
}

Task<ConnectorResult> GdtConnector::run(DeviceConfig device, ResultSender results) {
    auto cfg = extract_config(device);
    if (!cfg) co_return std::unexpected(ConnectorError::config(cfg.error()));
    // What a crash left of a publish; later publishes run beside this, so their own temporaries are spared.
    remove_stale_temporaries(cfg->export_dir);
    ImportSettings settings{cfg->import_dir, spool_dir_, device.id, cfg->charset, cfg->debug_archive};
    // A spare for each import under way, made in batches: results that arrive together share the spool's sync.
    if (!spool_dir_.empty()) settings.spare = std::make_shared<SpareResultDir>(spool_dir_, kImportsInFlight);
    settings.events = events_;
    settings.waits = make_import_waits(timing_);
    settings.folder = join_folder(cfg->import_dir, device.id, cfg->gdt_id_geraet, device_label(device));
    settings.poll_interval = clock_duration(poll_interval(device));
    co_await keep_spare(settings);
    WatchConfig config;
    config.dir = cfg->import_dir;
    config.patterns = {"*.gdt"};
    config.poll_interval = settings.poll_interval;
    config.held_limit = timing_.incomplete_limit;
    config.on_polling_only = polling_only_notice(events_, device, "Importordner", config.poll_interval);
    config.on_folder = folder_notice(events_, device);
    auto ex = co_await boost::asio::this_coro::executor;
    auto [events, handle] = watch(ex, std::move(config));
    settings.recount = handle.recount();
    co_await import_events(events, std::move(settings), results);
    co_return ConnectorResult{};  // dropping the handle stops the watch
}

}  // namespace proxy_core
