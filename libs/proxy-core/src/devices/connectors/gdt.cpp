#include "proxy_core/connectors/gdt.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "gdt/parser.hpp"
#include "gdt/writer.hpp"
#include "proxy_core/fsutil.hpp"
#include "proxy_core/saturating.hpp"
#include "runtime/blocking.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/task_group.hpp"

namespace proxy_core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultFileName = "EXPORT.GDT";
constexpr std::string_view kGdtVersion = "02.10";

std::error_code last_error() { return {errno, std::system_category()}; }

// ---- publishing files for a device ----

// Folder: a folder stands under the name; it would read as busy for ever.
// Same: a file of the name already holds exactly these bytes (written before a kill that came ahead of the
// state's commit).
enum class Publish { Done, Busy, Folder, Same };

std::string folder_name_text(std::string_view name) {
    return fmt::format("Ungültiger Dateiname (bezeichnet ein Verzeichnis): {}", name);
}

// Serialises the moments at which this process puts a file under a device's name or takes one away, so that a
// cancellation's look at a request file and its deletion see the same file.
std::mutex& publish_mutex() {
    static std::mutex m;
    return m;
}

// The names of the temporary files of publishes going on in this process (under publish_mutex), which the
// removal of stale temporaries must spare. Names alone suffice: each holds a fresh UUID.
std::unordered_set<std::string>& temporaries_in_flight() {
    static std::unordered_set<std::string> names;
    return names;
}

class InFlight {
public:
    explicit InFlight(std::string name) : name_(std::move(name)) {
        std::lock_guard lock(publish_mutex());
        temporaries_in_flight().insert(name_);
    }
    ~InFlight() {
        std::lock_guard lock(publish_mutex());
        temporaries_in_flight().erase(name_);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::string name_;
};

std::string temporary_name(const fs::path& target) {
    return "." + target.filename().string() + "." + Uuid::new_v4().to_string() + ".tmp";
}

// The spelling of temporary_name: "." + a name + "." + a lower-case hyphenated v4 UUID + ".tmp".
bool own_temporary_name(std::string_view name) {
    constexpr std::size_t kUuid = 36;
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() < 2 + 1 + kUuid + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return false;
    if (name[name.size() - kSuffix.size() - kUuid - 1] != '.') return false;
    const std::string_view id = name.substr(name.size() - kSuffix.size() - kUuid, kUuid);
    for (std::size_t i = 0; i < kUuid; ++i) {
        const char ch = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (ch != '-') return false;
        } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == EMLINK; }

std::optional<std::string> read_whole(const fs::path& file, std::string& error);

// Last resort for folders that offer neither hard links nor exclusive renames: create the target itself.
std::expected<Publish, std::error_code> create_in_place(const fs::path& target, std::string_view bytes) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return Publish::Busy;
        return std::unexpected(last_error());
    }
    auto written = write_all(fd, bytes);
    if (::close(fd) != 0 && written) written = std::unexpected(last_error());
    if (!written) {
        ::unlink(target.c_str());
        return std::unexpected(written.error());
    }
    return Publish::Done;
}

// Writes `bytes` under a temporary name beside `target` and links it to `target` only when nothing of that
// name exists: the device never sees a half-written file, and an existing file (busy) stays untouched.
std::expected<Publish, std::error_code> publish_new_file(const fs::path& target, std::string_view bytes) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Publish::Folder;
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size()) {
            std::string error;
            if (auto content = read_whole(target, error); content && *content == bytes) return Publish::Same;
        }
        return Publish::Busy;
    }
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string tmp_name = temporary_name(target);
    const fs::path tmp = dir / tmp_name;
    const InFlight in_flight(tmp_name);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    auto written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = std::unexpected(last_error());
    if (::close(fd) != 0 && written) written = std::unexpected(last_error());
    if (!written) {
        ::unlink(tmp.c_str());
        return std::unexpected(written.error());
    }

    std::lock_guard lock(publish_mutex());
    int err = 0;
    if (::link(tmp.c_str(), target.c_str()) != 0) {
        err = errno;
        // Some network shares have no hard links; an exclusive rename is just as atomic.
        if (unsupported(err)) {
            err = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
            if (err == 0) {
                sync_dir(dir);
                return Publish::Done;
            }
        }
    }
    ::unlink(tmp.c_str());
    // The job counts as delivered once this returns: its request must outlast a power cut. A share that
    // cannot sync its folder still has the file.
    if (err == 0) sync_dir(dir);
    if (err == 0) return Publish::Done;
    if (err == EEXIST) return Publish::Busy;
    if (unsupported(err)) return create_in_place(target, bytes);
    return std::unexpected(std::error_code(err, std::system_category()));
}

// ---- settings ----

const json::Json* member(const DeviceConfig& device, std::string_view key) {
    if (!device.values.is_object()) return nullptr;
    auto it = device.values.find(std::string(key));
    return it == device.values.end() ? nullptr : &*it;
}

std::optional<std::string_view> string_member(const DeviceConfig& device, std::string_view key) {
    const json::Json* v = member(device, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
}

std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// ---- Base64 (standard alphabet, canonical padding required) ----

int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::expected<std::string, std::string> base64_decode(std::string_view in) {
    std::size_t symbols = 0;
    while (symbols < in.size() && in[symbols] != '=') {
        auto c = static_cast<unsigned char>(in[symbols]);
        if (b64_value(c) < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, symbols));
        ++symbols;
    }
    for (std::size_t i = symbols; i < in.size(); ++i)
        if (in[i] != '=')  // padding before the end
            return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>('='), symbols));
    const std::size_t pads = in.size() - symbols;
    if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
    if (pads != (4 - symbols % 4) % 4) return std::unexpected(std::string("Invalid padding"));
    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(b64_value(static_cast<unsigned char>(in[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
        acc &= 0xFFFF;
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        auto c = static_cast<unsigned char>(in[symbols - 1]);
        return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", c, symbols - 1));
    }
    return out;
}

// The UTC calendar day of a Unix time as YYYY-MM-DD.
std::string utc_day(std::int64_t unix_seconds) {
    std::int64_t days = unix_seconds / 86400;
    if (unix_seconds % 86400 < 0) --days;
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// ---- result import ----

// A reference is taken only as a relative path of ordinary names ("." components allowed).
bool reference_acceptable(std::string_view reference) {
    if (reference.empty()) return false;
    fs::path p{std::string(reference)};
    if (p.has_root_name() || p.has_root_directory()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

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

std::optional<std::string> read_whole(const fs::path& file, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = last_error().message();
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = last_error().message();
        return std::nullopt;
    }
    return bytes;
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

bool has_control_character(std::string_view name) {
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// The name with its control characters spelled out, so that a log or a message shows where they stand.
std::string visible_name(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

// ---- settings ----

std::expected<void, std::string> check_request_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::unexpected(fmt::format(
            "dateiname muss ein einfacher Dateiname ohne Pfad sein (nicht leer, ohne \"/\", nicht \".\" oder "
            "\"..\"), ist aber '{}'",
            name));
    return {};
}

GdtConnector::GdtConnector(fs::path spool_dir) : spool_dir_(std::move(spool_dir)) {}

std::string_view GdtConnector::kind() const { return "gdt"; }

Capabilities GdtConnector::capabilities() const { return Capabilities{true, true}; }

Schema GdtConnector::config_schema() const {
    Schema s;
    s.fields = {
        {"export_dir", "Export-Verzeichnis (Auftragsdateien)", true, std::nullopt, FieldType::DirPath{true}},
        {"import_dir", "Import-Verzeichnis (Ergebnisdateien)", true, std::nullopt, FieldType::DirPath{true}},
        {"gdt_id_geraet", "GDT-ID Gerät (8 Zeichen)", true, std::nullopt, FieldType::Text{}},
        {"gdt_id_edv", "GDT-ID EDV/Proxy (8 Zeichen)", true, json::Json("VIVEDEZE"), FieldType::Text{}},
        {"charset", "Zeichensatz", false, json::Json("cp437"),
         FieldType::Select{{"cp437", "iso8859-1", "iso8859-15", "windows-1252", "utf8"}}},
        {"dateiname", "Dateiname der Auftragsdatei", false, json::Json("EXPORT.GDT"), FieldType::Text{}},
        {"timeout_minuten", "Timeout (Minuten)", false, json::Json(30), FieldType::Number{1, 480}},
        {"retry_intervall_sekunden", "Wiederholungsintervall bei Kollision (Sekunden)", false, json::Json(30),
         FieldType::Number{5, 600}},
        {"debug_archive", "Verarbeitete Dateien archivieren (Debug)", false, json::Json(true), FieldType::Bool{}},
    };
    return s;
}

std::expected<GdtConfig, std::string> GdtConnector::extract_config(const DeviceConfig& device) {
    GdtConfig c;
    auto export_dir = string_member(device, "export_dir");
    if (!export_dir) return std::unexpected(std::string("export_dir fehlt"));
    auto import_dir = string_member(device, "import_dir");
    if (!import_dir) return std::unexpected(std::string("import_dir fehlt"));
    auto geraet = string_member(device, "gdt_id_geraet");
    if (!geraet) return std::unexpected(std::string("gdt_id_geraet fehlt"));
    auto edv = string_member(device, "gdt_id_edv");
    if (!edv) return std::unexpected(std::string("gdt_id_edv fehlt"));
    c.export_dir = fs::path(std::string(*export_dir));
    c.import_dir = fs::path(std::string(*import_dir));
    c.gdt_id_geraet = *geraet;
    c.gdt_id_edv = *edv;
    if (auto cs = string_member(device, "charset")) {
        auto parsed = gdt::charset_from_settings(*cs);
        if (!parsed) return std::unexpected(fmt::format("Unbekannter Charset: {}", *cs));
        c.charset = *parsed;
    }
    if (auto name = string_member(device, "dateiname")) c.dateiname = *name;
    if (const json::Json* v = member(device, "debug_archive"); v && v->is_boolean()) c.debug_archive = v->get<bool>();
    return c;
}

ConnectorResult GdtConnector::validate_config_blocking(const DeviceConfig& device) const {
    auto cfg = extract_config(device);
    if (!cfg) return std::unexpected(ConnectorError::config(cfg.error()));
    if (auto n = char_count(cfg->gdt_id_geraet); n != 8)
        return std::unexpected(ConnectorError::config(fmt::format("gdt_id_geraet muss genau 8 Zeichen haben, hat aber {}", n)));
    if (auto n = char_count(cfg->gdt_id_edv); n != 8)
        return std::unexpected(ConnectorError::config(fmt::format("gdt_id_edv muss genau 8 Zeichen haben, hat aber {}", n)));
    if (cfg->gdt_id_geraet == cfg->gdt_id_edv)
        return std::unexpected(ConnectorError::config(fmt::format(
            "gdt_id_geraet und gdt_id_edv müssen unterschiedlich sein, sind aber beide '{}'. gdt_id_geraet ist die "
            "Kennung der Gerätesoftware (Empfänger), gdt_id_edv die von Vartel Rorizar (Sender)",
            cfg->gdt_id_geraet)));
    if (auto ok = check_request_file_name(cfg->dateiname); !ok)
        return std::unexpected(ConnectorError::config(ok.error()));
    // A relative folder would follow whatever working folder the program was started in.
    for (const auto& [field, dir] : {std::pair{"export_dir", &cfg->export_dir}, std::pair{"import_dir", &cfg->import_dir}})
        if (!dir->empty() && !dir->is_absolute())
            return std::unexpected(ConnectorError::config(
                fmt::format("{} muss ein absoluter Pfad sein, ist aber '{}'", field, dir->string())));
    if (auto ok = check_dir_writable("export_dir", cfg->export_dir); !ok) return std::unexpected(ok.error());
    if (auto ok = check_dir_writable("import_dir", cfg->import_dir); !ok) return std::unexpected(ok.error());
    return {};
}

namespace {

gdt::ExamRequest exam_request(const Job& job, const GdtConfig& cfg) {
    gdt::ExamRequest r;
    r.patient = {job.patient.nummer, job.patient.name, job.patient.vorname, job.patient.geburtsdatum,
                 job.patient.geschlecht};
    r.untersuchungsart = job.untersuchungsart;
    r.gdt_id_geraet = std::string(cfg.gdt_id_geraet);
    r.gdt_id_edv = std::string(cfg.gdt_id_edv);
    r.gdt_version = std::string(kGdtVersion);
    r.charset = cfg.charset;
    return r;
}

}  // namespace

ConnectorResult GdtConnector::start_exam_blocking(const Job& job, const DeviceConfig& device) {
    auto cfg = extract_config(device);
    if (!cfg) return std::unexpected(ConnectorError::config(cfg.error()));
    if (auto ok = check_request_file_name(cfg->dateiname); !ok)
        return std::unexpected(ConnectorError::config(ok.error()));
    const fs::path path = cfg->export_dir / std::string(cfg->dateiname);
    auto bytes = gdt::write_6302(exam_request(job, *cfg));
    if (!bytes)
        return std::unexpected(
            ConnectorError::config(fmt::format("6302 konnte nicht erzeugt werden: {}", bytes.error().message())));
    auto published = publish_new_file(path, *bytes);
    if (!published) return std::unexpected(ConnectorError::io(published.error()));
    if (*published == Publish::Busy) return std::unexpected(ConnectorError::busy());
    if (*published == Publish::Folder) return std::unexpected(ConnectorError::config(folder_name_text(cfg->dateiname)));
    {
        std::lock_guard lock(published_mutex_);
        if (*published == Publish::Same) {
            // The same bytes from another job of this run are that job's request, still waiting for the device.
            if (auto it = published_.find(path.string()); it != published_.end() && it->second.job_id != job.job_id)
                return std::unexpected(ConnectorError::busy());
            spdlog::info("6302-Datei dieses Auftrags liegt bereits vor, gilt als zugestellt job_id={}",
                         job.job_id.to_string());
        }
        published_[path.string()] = Published{job.job_id, *bytes};
    }
    spdlog::debug("6302 geschrieben job_id={}", job.job_id.to_string());
    return {};
}

ConnectorResult GdtConnector::cancel_exam_blocking(const Job& job, const DeviceConfig& device) {
    auto cfg = extract_config(device);
    if (!cfg) return std::unexpected(ConnectorError::config(cfg.error()));
    if (auto ok = check_request_file_name(cfg->dateiname); !ok)
        return std::unexpected(ConnectorError::config(ok.error()));
    const fs::path path = cfg->export_dir / std::string(cfg->dateiname);
    std::lock_guard publishing(publish_mutex());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        spdlog::debug("Cancel: 6302-Datei nicht mehr vorhanden (ok) job_id={}", job.job_id.to_string());
        return {};
    }
    // Only this job's own request is withdrawn: the device may have taken it and another file may stand in its
    // place, even one with its freed inode. The bytes decide: those this process published for the job, else
    // (after a restart) the request the job's order gives; the job this process last published there tells
    // apart two jobs with the same request.
    std::optional<std::string> expected;
    {
        std::lock_guard lock(published_mutex_);
        if (auto it = published_.find(path.string()); it != published_.end()) {
            if (it->second.job_id != job.job_id) {
                spdlog::debug("Cancel: 6302-Datei gehört zu einem anderen Auftrag, bleibt liegen job_id={}",
                              job.job_id.to_string());
                return {};
            }
            expected = it->second.bytes;
        }
    }
    if (!expected) {
        if (auto written = gdt::write_6302(exam_request(job, *cfg))) expected = std::move(*written);
    }
    bool ours = false;
    if (expected && static_cast<std::uint64_t>(st.st_size) == expected->size()) {
        std::string error;
        auto content = read_whole(path, error);
        ours = content && *content == *expected;
    }
    if (!ours) {
        spdlog::debug("Cancel: 6302-Datei gehört zu einem anderen Auftrag, bleibt liegen job_id={}",
                      job.job_id.to_string());
        return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(ConnectorError::io(last_error()));
    {
        std::lock_guard lock(published_mutex_);
        published_.erase(path.string());
    }
    spdlog::debug("6302-Datei gelöscht (Cancel) job_id={}", job.job_id.to_string());
    return {};
}

std::size_t remove_stale_temporaries(const fs::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        const auto type = it->symlink_status(tec).type();  // links are not followed
        const std::string name = it->path().filename().string();
        if (tec || type != fs::file_type::regular || !own_temporary_name(name)) continue;
        std::lock_guard lock(publish_mutex());
        if (temporaries_in_flight().contains(name)) continue;
        if (::unlink(it->path().c_str()) == 0) {
            ++removed;
            spdlog::info("Verwaiste temporäre Datei entfernt: \"{}\"", it->path().string());
        }
    }
    return removed;
}

// ---- lab-request files ----

std::expected<std::pair<std::string, std::string>, std::string> decode_lab_request(const GdtFile& file,
                                                                                  std::string_view default_name) {
    auto bytes = base64_decode(file.content_base64);
    if (!bytes) return std::unexpected(fmt::format("content_base64 ist kein gültiges base64: {}", bytes.error()));
    if (bytes->size() != file.byte_size)
        return std::unexpected(
            fmt::format("byte_size {} passt nicht zu den {} dekodierten Bytes", file.byte_size, bytes->size()));
    const std::string name = file.filename ? *file.filename : std::string(default_name);
    // A NUL would cut the name short where the system takes it; other control characters make a name no one
    // can read or type.
    if (has_control_character(name))
        return std::unexpected(fmt::format("Ungültiger Dateiname (Steuerzeichen): {}", visible_name(name)));
    if (!file.filename) return std::pair{name, std::move(*bytes)};
    if (!reference_acceptable(name))
        return std::unexpected(fmt::format("Ungültiger Dateiname (Traversal-Schutz): {}", name));
    // ".", "sub/" and "sub/." name a folder, never a file.
    if (const fs::path last = fs::path(name).filename(); last.empty() || last == ".")
        return std::unexpected(folder_name_text(name));
    return std::pair{name, std::move(*bytes)};
}

namespace {
// Which job last wrote each lab-request file in this process: one entry per path.
std::mutex lab_writers_mutex;
std::map<std::string, Uuid> lab_writers;
}  // namespace

ConnectorResult write_lab_request(const DeviceConfig& device, const GdtFile& file, const Uuid& job_id) {
    auto export_dir = string_member(device, "export_dir");
    if (!export_dir) return std::unexpected(ConnectorError::config("export_dir fehlt"));
    std::string default_name = std::string(string_member(device, "dateiname").value_or(kDefaultFileName));
    if (!file.filename)
        if (auto ok = check_request_file_name(default_name); !ok)
            return std::unexpected(ConnectorError::config(ok.error()));
    auto decoded = decode_lab_request(file, default_name);
    if (!decoded) return std::unexpected(ConnectorError::config(decoded.error()));
    const fs::path target = fs::path(std::string(*export_dir)) / decoded->first;
    std::lock_guard lock(lab_writers_mutex);
    auto published = publish_new_file(target, decoded->second);
    if (!published) return std::unexpected(ConnectorError::io(published.error()));
    if (*published == Publish::Busy) return std::unexpected(ConnectorError::busy());
    if (*published == Publish::Folder) return std::unexpected(ConnectorError::config(folder_name_text(decoded->first)));
    if (*published == Publish::Same) {
        if (auto it = lab_writers.find(target.string()); it != lab_writers.end() && it->second != job_id)
            return std::unexpected(ConnectorError::busy());
        spdlog::info("Laboranfrage liegt bereits unverändert vor, gilt als zugestellt job_id={}", job_id.to_string());
    }
    lab_writers.insert_or_assign(target.string(), job_id);
    return {};
}

std::expected<bool, std::error_code> archive_lab_request(std::string_view payload_json, const fs::path& archive_dir,
                                                         std::int64_t created_at) {
    auto payload = JobPayload::parse(payload_json);
    if (!payload || !payload->gdt_file()) return false;
    auto decoded = decode_lab_request(payload->gdt_file()->file, kDefaultFileName);
    if (!decoded) return false;
    std::string name = fs::path(decoded->first).filename().string();
    if (name.empty()) name = kDefaultFileName;
    const fs::path day = archive_dir / utc_day(created_at);
    // Private like every file of the agent, and synced: the job is deleted once this returns.
    if (auto ec = create_private_dirs(day)) return std::unexpected(ec);
    const fs::path dest = unique_dest_in(day, name);
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_error());
    auto written = ::fchmod(fd, 0600) == 0 ? write_all(fd, decoded->second) : std::unexpected(last_error());
    if (written && ::fsync(fd) != 0) written = std::unexpected(last_error());
    if (::close(fd) != 0 && written) written = std::unexpected(last_error());
    if (written)
        if (auto ec = sync_dir(day)) written = std::unexpected(ec);
    if (!written) {
        ::unlink(dest.c_str());
        return std::unexpected(written.error());
    }
    return true;
}

std::expected<void, std::string> validate_lab_request_target(std::string_view company_uuid,
                                                             const std::optional<std::string>& device_id,
                                                             const std::vector<DeviceConfig>& devices,
                                                             const std::vector<TenantRecord>& bindings) {
    if (!device_id) return {};
    bool bound = false;
    for (const auto& b : bindings)
        if (b.company_uuid && *b.company_uuid == company_uuid) bound = true;
    if (!bound) return std::unexpected(std::string("Für diesen Account besteht keine Bindung"));
    const DeviceConfig* device = nullptr;
    for (const auto& d : devices)
        if (d.id == *device_id) {
            device = &d;
            break;
        }
    if (!device) return std::unexpected(fmt::format("Gerät {} existiert nicht", *device_id));
    if (device->connector != "gdt") return std::unexpected(fmt::format("Gerät {} ist kein GDT-Gerät", device->name));
    for (const auto& c : device->shared_with)
        if (c == company_uuid) return {};
    return std::unexpected(fmt::format("Gerät {} ist diesem Account nicht freigegeben", device->name));
}

// ---- result import ----

void move_to_fehlgeschlagen(const fs::path& file) {
    const fs::path dir = sibling_folder(file, "fehlgeschlagen");
    std::error_code ec;
    create_folder(dir, ec);
    const fs::path dest = unique_dest_in(dir, file.filename().string());
    fs::rename(file, dest, ec);
    if (ec) spdlog::warn("Datei konnte nicht nach fehlgeschlagen/ verschoben werden: {}", ec.message());
}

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
        if (read.error().first == ReadFailure::TooLarge)
            spdlog::warn("GDT-Datei ist zu groß ({} Bytes, erlaubt sind höchstens 64 MB) und wird nicht gelesen; "
                         "sie liegt jetzt in fehlgeschlagen/",
                         read.error().second);
        else
            spdlog::warn("GDT-Datei konnte nicht gelesen werden: {}", read.error().second);
        move_to_fehlgeschlagen(file);
        return std::nullopt;
    }
    const std::string* bytes = &read->bytes;
    auto msg = gdt::parse(*bytes, s.charset);
    if (!msg) {
        spdlog::warn("GDT-Parse-Fehler (kein Inhalt geloggt): {}", msg.error().message());
        move_to_fehlgeschlagen(file);
        return std::nullopt;
    }
    if (msg->satzart != 6310) {
        spdlog::debug("GDT-Datei hat Satzart {}, wird ignoriert", msg->satzart);
        return std::nullopt;
    }
    auto text = [&](std::uint16_t field) -> std::optional<std::string> {
        auto v = msg->first(field);
        return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };

    PreparedResult out;
    IncomingResult& r = out.result;
    r.device_id = s.device_id;
    r.patient_ref = text(3000);
    r.patient_svnr = text(3105);
    auto name = text(3101), vorname = text(3102), geburtsdatum = text(3103);
    if (name && vorname && geburtsdatum) r.patient_match = PatientMatch{*name, *vorname, *geburtsdatum};
    for (auto& g : msg->messwert_gruppen())
        r.values.push_back(Measurement{g.bezeichnung ? std::move(*g.bezeichnung) : std::move(g.test_ident),
                                       g.wert ? std::move(*g.wert) : std::string(), std::move(g.einheit),
                                       std::move(g.referenzbereich)});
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

}  // namespace proxy_core

// ---- tasks ----

namespace proxy_core {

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

}  // namespace

Task<void> process_6310(fs::path file, ImportSettings settings, runtime::Sender<IncomingResult>& results) {
    auto prepared = prepare_6310(file, settings);
    if (!prepared) co_return;
    auto [ack, waiter] = make_result_ack();
    prepared->result.ack = std::move(ack);
    const std::string uuid = prepared->result.result_id.to_string();
    IncomingResult result = std::move(prepared->result);
    if (!co_await results.send(std::move(result))) co_return;  // the engine is gone: everything stays
    const bool stored = co_await waiter.wait();
    // The folder for the next result is made while this one goes on to the cloud.
    co_await keep_spare(settings);
    // Only a stored result may lose its source files; otherwise the next start imports them again.
    if (!stored) {
        spdlog::warn("Ergebnis wurde nicht gespeichert, Quelldateien bleiben liegen result_uuid={}", uuid);
        co_return;
    }
    for (const auto& source : prepared->sources) cleanup_source(source, settings.import_dir, settings.debug_archive);
}

Task<ConnectorResult> GdtConnector::validate_config(const DeviceConfig& device) { co_return validate_config_blocking(device); }

Task<ConnectorResult> GdtConnector::start_exam(const Job& job, const DeviceConfig& device) {
    co_return start_exam_blocking(job, device);
}

Task<ConnectorResult> GdtConnector::cancel_exam(const Job& job, const DeviceConfig& device) {
    co_return cancel_exam_blocking(job, device);
}

std::chrono::milliseconds poll_interval(const DeviceConfig& device) {
    const json::Json* v = member(device, "_test_poll_ms");
    if (v && v->is_number_unsigned()) return clamp_interval_ms(v->get<std::uint64_t>());
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return clamp_interval_ms(static_cast<std::uint64_t>(v->get<std::int64_t>()));
    return std::chrono::milliseconds(3000);
}

namespace {

// The clock's duration holds fewer milliseconds than a setting may give: held at its top instead of wrapping.
std::chrono::steady_clock::duration clock_duration(std::chrono::milliseconds ms) {
    using Clock = std::chrono::steady_clock::duration;
    constexpr auto top = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::max());
    return ms >= top ? Clock::max() : std::chrono::duration_cast<Clock>(ms);
}

}  // namespace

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
    auto [ack, waiter] = make_result_ack();
    prepared->result.ack = std::move(ack);
    const std::string uuid = prepared->result.result_id.to_string();
    IncomingResult result = std::move(prepared->result);
    const bool handed = co_await results.send(std::move(result));
    sent.send(runtime::Unit{});
    if (!handed) co_return;  // the engine is gone: everything stays
    const bool stored = co_await waiter.wait();
    co_await keep_spare(settings);
    // Only a stored result may lose its source files; otherwise the next start imports them again.
    if (!stored) {
        spdlog::warn("Ergebnis wurde nicht gespeichert, Quelldateien bleiben liegen result_uuid={}", uuid);
        co_return;
    }
    for (const auto& source : prepared->sources) cleanup_source(source, settings.import_dir, settings.debug_archive);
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
            last_sent.emplace(std::move(sent_rx));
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
    co_await keep_spare(settings);
    WatchConfig config;
    config.dir = cfg->import_dir;
    config.patterns = {"*.gdt"};
    config.poll_interval = clock_duration(poll_interval(device));
    auto ex = co_await boost::asio::this_coro::executor;
    auto [events, handle] = watch(ex, std::move(config));
    co_await import_events(events, std::move(settings), results);
    co_return ConnectorResult{};  // dropping the handle stops the watch
}

}  // namespace proxy_core
