#include "desktop/updater/install.hpp"

#include "desktop/core/cause_text.hpp"
#include "platform/file.hpp"
#include "platform/utf8.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace desktop::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLegacyProgram = "bin/vartel-connect";
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// Bounds of a package's paths, well inside the system's (NAME_MAX, PATH_MAX) with the prefix in front.
constexpr std::size_t kMaxName = NAME_MAX;
constexpr std::size_t kMaxPath = 1024;
constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kForeignShown = 3;

using Installed = std::expected<void, InstallError>;

// In German: the message may reach the page (the system's own words are not kept here).
std::string errno_text() { return os_error_text(errno); }

// C0, DEL and the C1 controls (U+0080 to U+009F) alike.
bool has_control(std::string_view s) { return platform::first_control(s).has_value(); }

// A name from a package or a folder as it may appear in a message: control characters shown as "?", cut short at
// a character's boundary.
std::string shown(std::string_view s) {
    const std::string text = platform::shown_text(s, 200);
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = platform::decode_utf8(text, i);
        if (platform::first_control(std::string_view(text).substr(i, c.length)))
            out += '?';
        else
            out.append(text, i, c.length);
        i += c.length;
    }
    return out;
}

std::unexpected<InstallError> refused(std::string message, bool discard = false) {
    return std::unexpected(InstallError{std::move(message), discard});
}

using platform::Fd;

// The entry's path split into its parts, or nothing when it would leave the tree or holds a control character.
std::optional<std::vector<std::string>> tree_parts(std::string_view path) {
    if (path.empty() || path.front() == '/' || has_control(path)) return std::nullopt;
    std::vector<std::string> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// The folder that holds the last part, walked from `root` without following any link; created on the way.
std::expected<Fd, std::string> open_parent(int root, const std::vector<std::string>& parts) {
    Fd dir(::dup(root));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(parts[i] + ": " + errno_text());
        auto next = platform::open_folder_at(dir.get(), parts[i]);
        if (!next) return std::unexpected(parts[i] + ": " + os_error_text(next.error().value()));
        dir = std::move(*next);
    }
    return dir;
}

std::expected<void, std::string> fsync_path(const fs::path& dir) {
    if (auto ec = platform::sync_folder(dir)) return std::unexpected(dir.string() + ": " + os_error_text(ec.value()));
    return {};
}

std::expected<void, std::string> sync_tree(const fs::path& root) {
    std::error_code ec;
    std::vector<fs::path> dirs{root};
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->symlink_status(ec).type() == fs::file_type::directory) dirs.push_back(it->path());
    if (ec) return std::unexpected(os_error_text(ec.value()));
    // Files were synced when written; the folders hold their names.
    for (const auto& d : dirs)
        if (auto synced = fsync_path(d); !synced) return synced;
    return {};
}

// Writes `text` to `path` through "<name>.tmp" beside it, synced, and syncs the folder.
std::expected<void, std::string> write_durably(const fs::path& path, std::string_view text, mode_t mode) {
    auto tmp = path;
    tmp += ".tmp";
    auto written = platform::replace_file(path, text, {mode, tmp.filename().string()});
    if (written) return {};
    const auto why = os_error_text(written.error().error.value());
    switch (written.error().step) {
        case platform::ReplaceStep::rename:
            return std::unexpected(path.string() + ": " + why);
        case platform::ReplaceStep::sync_folder:
            return std::unexpected(path.parent_path().string() + ": " + why);
        default:
            return std::unexpected(tmp.string() + ": " + why);
    }
}

// A file of ours, not a link nor anything else, of at most `cap` bytes.
std::optional<std::string> read_small(const fs::path& path, std::size_t cap) {
    auto text = platform::read_file(path, {.max_bytes = cap, .follow_link = false, .regular_only = true});
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// ---- the record of the folders an install made ---------------------------------------------------------------

fs::path record_path(const fs::path& data_dir) { return data_dir / kInstallRecord; }

// A folder as the file system knows it: a path can be given to another folder, its device and inode cannot.
// An inode freed is given to the next folder made, so its birth time goes with it (0 where the file system keeps
// none).
struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t born_sec = 0;
    std::uint32_t born_nsec = 0;
    bool operator==(const FolderId&) const = default;
};

// One line per folder and the path it may be found at: "<device> <inode> <birth seconds> <birth nanoseconds>
// <path>", or "pending <path>" for a folder about to be made (it can only be empty then). Lines of any other
// form (an older record) name nothing.
struct Recorded {
    FolderId id;
    fs::path path;
    bool pending = false;
};

// The number at the front of `rest` and the one blank after it, taken off `rest`: digits only, as write_record
// writes them. sscanf's %llu would also take blanks or a sign before them and turn "-1" into the largest number,
// so that a line of another form could name a folder.
std::optional<unsigned long long> number_before_blank(std::string_view& rest) {
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc{} || end == rest.data() + rest.size() || *end != ' ') return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
    return n;
}

std::vector<Recorded> read_record(const fs::path& data_dir) {
    std::vector<Recorded> out;
    auto text = read_small(record_path(data_dir), 64 * 1024);
    if (!text) return out;
    for (const auto& line : lines_of(*text)) {
        constexpr std::string_view kPending = "pending ";
        if (line.starts_with(kPending)) {
            const std::string path = line.substr(kPending.size());
            if (!path.empty() && path.front() == '/' && !has_control(path)) out.push_back({{}, fs::path(path), true});
            continue;
        }
        std::string_view rest = line;
        const auto dev = number_before_blank(rest);
        const auto ino = number_before_blank(rest);
        const auto sec = number_before_blank(rest);
        const auto nsec = number_before_blank(rest);
        if (!dev || !ino || !sec || !nsec || *sec > INT64_MAX || *nsec >= 1000000000) continue;
        const std::string path(rest);
        if (path.empty() || path.front() != '/' || has_control(path)) continue;
        out.push_back({{static_cast<dev_t>(*dev), static_cast<ino_t>(*ino), static_cast<std::int64_t>(*sec),
                        static_cast<std::uint32_t>(*nsec)},
                       fs::path(path),
                       false});
    }
    return out;
}

std::expected<void, std::string> write_record(const fs::path& data_dir, const std::vector<Recorded>& made) {
    std::string text;
    for (const auto& r : made) {
        if (r.pending) {
            text += "pending " + r.path.string() + "\n";
            continue;
        }
        for (const auto n : {static_cast<unsigned long long>(r.id.dev), static_cast<unsigned long long>(r.id.ino),
                             static_cast<unsigned long long>(std::max<std::int64_t>(r.id.born_sec, 0)),
                             static_cast<unsigned long long>(r.id.born_nsec)})
            text += std::to_string(n) + " ";
        text += r.path.string() + "\n";
    }
    return write_durably(record_path(data_dir), text, 0600);
}

bool exists_nofollow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The folder at `at` (with `flags`, never following a link), if it is one.
std::optional<FolderId> folder_id(int dir, const char* at, int flags) {
    struct statx sx {};
    if (::statx(dir, at, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0 ||
        !S_ISDIR(sx.stx_mode))
        return std::nullopt;
    FolderId id{::makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino), 0, 0};
    if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec >= 0) {
        id.born_sec = sx.stx_btime.tv_sec;
        id.born_nsec = sx.stx_btime.tv_nsec;
    }
    return id;
}

// The folder at `p` itself (never what a link there points to), if it is one.
std::optional<FolderId> folder_at(const fs::path& p) { return folder_id(AT_FDCWD, p.c_str(), 0); }

// A tree whose neighbours may be made and removed: an absolute path without ".", ".." or a link on the way.
bool plain_prefix(const fs::path& prefix) {
    if (!prefix.is_absolute() || prefix.filename().empty() || has_control(prefix.string())) return false;
    if (prefix.lexically_normal() != prefix) return false;
    for (const auto& part : prefix)
        if (part == "." || part == "..") return false;
    std::error_code ec;
    return fs::canonical(prefix, ec) == prefix && !ec;
}

fs::path beside(const fs::path& prefix, std::string_view suffix) {
    auto p = prefix;
    p += suffix;
    return p;
}

// ---- packages --------------------------------------------------------------------------------------------------

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Reads the package through `fd` with pread from its start: the descriptor's offset is never moved, so the one
// descriptor serves every reading of it.
struct Source {
    int fd = -1;
    off_t offset = 0;
    std::array<char, 64 * 1024> buf;
};

la_ssize_t read_source(archive* a, void* user, const void** out) {
    auto* src = static_cast<Source*>(user);
    for (;;) {
        ssize_t n = ::pread(src->fd, src->buf.data(), src->buf.size(), src->offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            archive_set_error(a, errno, "%s", errno_text().c_str());
            return -1;
        }
        src->offset += n;
        *out = src->buf.data();
        return n;
    }
}

// libarchive's own words are English; the page gets what it means.
std::string unreadable(archive*) { return "Paket nicht lesbar: es ist kein unversehrtes tar.gz-Archiv"; }

struct Package {
    Archive reader{nullptr, archive_read_free};
    std::unique_ptr<Source> source;
    archive* get() const { return reader.get(); }
};

std::expected<Package, InstallError> open_package(int fd) {
    Package p{Archive(archive_read_new(), archive_read_free), std::make_unique<Source>()};
    p.source->fd = fd;
    archive_read_support_filter_gzip(p.get());
    archive_read_support_format_tar(p.get());
    if (archive_read_open(p.get(), p.source.get(), nullptr, read_source, nullptr) != ARCHIVE_OK)
        return refused(unreadable(p.get()), true);
    return p;
}

struct Unpacked {
    std::set<std::string> files;  // relative paths
    std::set<std::string> dirs;
    bool marker = false;
};

Installed unpack(int package, int root, Unpacked& out) {
    auto a = open_package(package);
    if (!a) return std::unexpected(a.error());
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(a->get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return refused(unreadable(a->get()), true);
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        auto parts = tree_parts(name);
        // The scan refused these already; the archive is read again, so the rules hold here too.
        if (!parts) return refused("Paketeintrag verlässt den Programmordner: " + shown(name), true);
        if (parts->empty()) continue;  // "./"
        const std::string rel = joined(*parts);
        if (archive_entry_hardlink(entry)) return refused("Paket enthält eine Verknüpfung: " + shown(name), true);
        const mode_t perm = archive_entry_perm(entry) & 0777;  // never set-id bits from a download
        const auto type = archive_entry_filetype(entry);
        auto parent = open_parent(root, *parts);
        if (!parent) return refused(parent.error());
        const auto& leaf = parts->back();
        for (std::size_t i = 1; i < parts->size(); ++i)
            out.dirs.insert(joined(std::vector<std::string>(parts->begin(), parts->begin() + static_cast<long>(i))));
        if (type == AE_IFREG && rel == kTreeMarker) {
            out.marker = true;  // the manifest is written from what was unpacked
            continue;
        }
        switch (type) {
            case AE_IFDIR:
                if (::mkdirat(parent->get(), leaf.c_str(), perm | 0700) != 0 && errno != EEXIST)
                    return refused(shown(name) + ": " + errno_text());
                out.dirs.insert(rel);
                break;
            case AE_IFREG: {
                Fd file(
                    ::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
                if (!file) return refused(shown(name) + ": " + errno_text());
                const auto declared = archive_entry_size(entry);
                const void* buf = nullptr;
                size_t len = 0;
                la_int64_t offset = 0;
                for (;;) {
                    int r = archive_read_data_block(a->get(), &buf, &len, &offset);
                    if (r == ARCHIVE_EOF) break;
                    if (r != ARCHIVE_OK) return refused(unreadable(a->get()), true);
                    if (offset < 0 || offset + static_cast<la_int64_t>(len) > declared)
                        return refused("Paketeintrag ist größer als angegeben: " + shown(name), true);
                    // A short write sets no errno: the rest is written again, and the call that fails says why.
                    for (std::size_t done = 0; done < len;) {
                        const ssize_t n = ::pwrite(file.get(), static_cast<const char*>(buf) + done, len - done,
                                                   static_cast<off_t>(offset + static_cast<la_int64_t>(done)));
                        if (n < 0 && errno == EINTR) continue;
                        if (n < 0) return refused(shown(name) + ": " + errno_text());
                        if (n == 0) return refused(shown(name) + ": " + os_error_text(ENOSPC));
                        done += static_cast<std::size_t>(n);
                    }
                }
                if (::fchmod(file.get(), perm) != 0 || ::fsync(file.get()) != 0)
                    return refused(shown(name) + ": " + errno_text());
                out.files.insert(rel);
                break;
            }
            case AE_IFLNK:
                return refused("Paket enthält eine Verknüpfung: " + shown(name), true);
            default:
                return refused("Paket enthält einen Eintrag, der keine Datei ist: " + shown(name), true);
        }
    }
    return {};
}

std::string manifest_text(const Unpacked& u) {
    std::set<std::string> lines = u.files;
    lines.insert(std::string(kTreeMarker));
    std::set<std::string> above;  // folders that hold something
    auto add_above = [&](const std::string& p) {
        for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
            above.insert(p.substr(0, slash));
    };
    for (const auto& f : lines) add_above(f);
    for (const auto& d : u.dirs) add_above(d);
    for (const auto& d : u.dirs)
        if (!above.contains(d)) lines.insert(d + "/");
    std::string text = std::string(kManifestHeader) + "\n";
    for (const auto& l : lines) text += l + "\n";
    return text;
}

}  // namespace

std::expected<InstallTree, std::string> install_tree_of(const fs::path& executable) {
    const auto bin = executable.parent_path();
    if (bin.filename() != "bin")
        return std::unexpected("Das Programm läuft nicht aus einem installierten Programmordner (" +
                               shown(executable.string()) + ")");
    InstallTree tree{bin.parent_path(), executable};
    std::error_code ec;
    if (!fs::is_regular_file(tree.prefix / kTreeMarker, ec))
        return std::unexpected("Das Programm läuft nicht aus einem installierten Programmordner (" +
                               shown(tree.prefix.string()) + ")");
    return tree;
}

std::expected<std::vector<std::string>, std::string> read_manifest(const fs::path& prefix) {
    auto text = read_small(prefix / kTreeMarker, kMaxManifestBytes);
    if (!text)
        return std::unexpected("Das Verzeichnis der Programmdateien (" + std::string(kTreeMarker) +
                               ") ist nicht lesbar");
    auto lines = lines_of(*text);
    std::vector<std::string> out;
    if (lines.empty() || lines.front() != kManifestHeader) {
        // A marker of an older install holds only the version; that install wrote the program and the marker.
        if (lines.size() <= 1 && (lines.empty() || lines.front().find('/') == std::string::npos))
            return std::vector<std::string>{std::string(kLegacyProgram), std::string(kTreeMarker)};
        return std::unexpected("Das Verzeichnis der Programmdateien (" + std::string(kTreeMarker) + ") ist beschädigt");
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (line.empty()) continue;
        const bool dir = line.back() == '/';
        auto parts = tree_parts(dir ? std::string_view(line).substr(0, line.size() - 1) : std::string_view(line));
        if (!parts || parts->empty() || joined(*parts) + (dir ? "/" : "") != line)
            return std::unexpected("Das Verzeichnis der Programmdateien (" + std::string(kTreeMarker) +
                                   ") ist beschädigt");
        out.push_back(line);
    }
    return out;
}

std::expected<void, std::string> check_tree(const fs::path& prefix) {
    auto listed = read_manifest(prefix);
    if (!listed) return std::unexpected(listed.error());
    std::set<std::string> files, dirs;
    for (const auto& l : *listed) {
        const bool dir = l.back() == '/';
        const std::string path = dir ? l.substr(0, l.size() - 1) : l;
        (dir ? dirs : files).insert(path);
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            dirs.insert(path.substr(0, slash));
    }
    std::vector<std::string> foreign;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(prefix, ec), end; !ec && it != end; it.increment(ec)) {
        const auto rel = it->path().lexically_relative(prefix).generic_string();
        const auto type = it->symlink_status(ec).type();
        if (ec) break;
        const bool ours = type == fs::file_type::directory ? dirs.contains(rel)
                                                           : type == fs::file_type::regular && files.contains(rel);
        if (ours) continue;
        foreign.push_back(shown(rel) + (type == fs::file_type::directory ? "/" : ""));
        // A shared prefix may hold much: what is not ours is named, never walked.
        if (type == fs::file_type::directory) it.disable_recursion_pending();
    }
    std::sort(foreign.begin(), foreign.end());
    if (ec)
        return std::unexpected("Der Programmordner " + shown(prefix.string()) +
                               " ist nicht lesbar: " + os_error_text(ec.value()));
    if (!foreign.empty()) {
        std::string list;
        for (std::size_t i = 0; i < foreign.size() && i < kForeignShown; ++i) list += (i ? ", " : "") + foreign[i];
        if (foreign.size() > kForeignShown) list += " …";
        return std::unexpected("Der Ordner " + shown(prefix.string()) + " enthält, was nicht zum Programm gehört (" +
                               list + "); ausgetauscht wird nur ein Ordner, der allein das Programm enthält. " +
                               "Entfernen Sie " + list + " aus " + shown(prefix.string()));
    }
    for (const auto& f : files) {
        struct stat st {};
        if (::lstat((prefix / f).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::unexpected("Der Programmordner " + shown(prefix.string()) + " ist unvollständig: " + shown(f) +
                                   " fehlt");
    }
    return {};
}

std::expected<void, InstallError> scan_package(int package, const PackageLimits& limits, std::string_view program) {
    auto a = open_package(package);
    if (!a) return std::unexpected(a.error());
    archive_entry* entry = nullptr;
    std::uint64_t count = 0, bytes = 0;
    const std::string program_path = "bin/" + std::string(program);
    const std::string marker_temp = std::string(kTreeMarker) + ".tmp";
    std::map<std::string, bool> seen;  // path -> is a folder; folders above an entry count as seen
    std::set<std::string> listed;      // paths the package names itself
    Unpacked tree;                     // what unpack() would report, for the manifest
    bool program_found = false, marker_found = false;
    for (;;) {
        int rc = archive_read_next_header(a->get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return refused(unreadable(a->get()), true);
        if (++count > limits.max_entries)
            return refused("Paket enthält mehr als " + std::to_string(limits.max_entries) + " Einträge", true);
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        // The manifest is read back by `cmake --install` too, which takes these for list and escape characters.
        if (has_control(name) || name.find_first_of(";[]\\") != std::string::npos)
            return refused("Paketeintrag hat einen ungültigen Namen: " + shown(name), true);
        auto parts = tree_parts(name);
        if (!parts) return refused("Paketeintrag verlässt den Programmordner: " + shown(name), true);
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) || type == AE_IFLNK)
            return refused("Paket enthält eine Verknüpfung: " + shown(name), true);
        if (type != AE_IFREG && type != AE_IFDIR)
            return refused("Paket enthält einen Eintrag, der keine Datei ist: " + shown(name), true);
        if (type == AE_IFREG) {
            const auto size = archive_entry_size(entry);
            if (size < 0) return refused(unreadable(a->get()), true);
            bytes += static_cast<std::uint64_t>(size);
            if (bytes > limits.max_bytes)
                return refused("Paket wird entpackt größer als " + std::to_string(limits.max_bytes) + " Bytes", true);
        }
        if (archive_read_data_skip(a->get()) != ARCHIVE_OK) return refused(unreadable(a->get()), true);
        if (parts->empty()) continue;  // "./"
        // Within what every later step (unpacking, the manifest, the next update's walk) can name.
        const std::string rel = joined(*parts);
        if (parts->size() > kMaxDepth || rel.size() > kMaxPath)
            return refused("Paketeintrag liegt zu tief oder hat einen zu langen Pfad: " + shown(name), true);
        for (const auto& part : *parts)
            if (part.size() > kMaxName) return refused("Paketeintrag hat einen zu langen Namen: " + shown(name), true);
        // The manifest's own temporary file is the install's to write.
        if (rel == marker_temp) return refused("Paketeintrag hat einen reservierten Namen: " + shown(name), true);
        if (!listed.insert(rel).second) return refused("Paket enthält einen Eintrag doppelt: " + shown(rel), true);
        const bool dir = type == AE_IFDIR;
        for (std::size_t i = 1; i < parts->size(); ++i) {
            const auto above = joined(std::vector<std::string>(parts->begin(), parts->begin() + static_cast<long>(i)));
            auto [at, fresh] = seen.emplace(above, true);
            if (!at->second) return refused("Paket enthält einen Eintrag doppelt: " + shown(above), true);
            tree.dirs.insert(above);
        }
        if (auto [at, fresh] = seen.emplace(rel, dir); !fresh && (!dir || !at->second))
            return refused("Paket enthält einen Eintrag doppelt: " + shown(rel), true);
        if (dir) {
            tree.dirs.insert(rel);
        } else if (rel == kTreeMarker) {
            marker_found = true;
        } else {
            tree.files.insert(rel);
        }
        if (rel == program_path) program_found = !dir && (archive_entry_perm(entry) & 0100) != 0;
        if (rel == program_path && !program_found)
            return refused("Das Programm " + shown(program) + " im Paket ist nicht ausführbar", true);
    }
    if (!program_found) return refused("Paket enthält das Programm " + shown(program) + " nicht", true);
    if (!marker_found) return refused("Paket ist kein installierter Programmordner", true);
    // The next start reads the manifest this package leaves; one it could not read would keep the tree for good.
    if (manifest_text(tree).size() > kMaxManifestBytes)
        return refused("Paket enthält zu viele oder zu lange Namen für das Verzeichnis der Programmdateien", true);
    return {};
}

std::expected<void, InstallError> install_package(int package, const InstallTree& tree, const fs::path& data_dir,
                                                  const PackageLimits& limits, const StepHook& hook) {
    const auto step = [&](std::string_view name) {
        if (hook) hook(name);
    };
    if (!plain_prefix(tree.prefix))
        return refused("Der Programmordner " + shown(tree.prefix.string()) + " kann nicht ausgetauscht werden");
    if (auto checked = check_tree(tree.prefix); !checked) return refused(checked.error());
    if (auto scanned = scan_package(package, limits, tree.executable.filename().string()); !scanned)
        return std::unexpected(scanned.error());

    const auto fresh = beside(tree.prefix, ".new");
    const auto old = beside(tree.prefix, ".old");
    // Whatever stands there is left as it is: the start removed what earlier installs made, so this is another
    // program's, the user's, or another install's that runs right now.
    for (const auto& p : {fresh, old})
        if (exists_nofollow(p))
            return refused("Der Ordner " + shown(p.string()) +
                           " besteht schon und stammt nicht von diesem Programm; er bleibt, wie er ist");
    const auto running = folder_at(tree.prefix);
    if (!running)
        return refused("Der Programmordner " + shown(tree.prefix.string()) + " kann nicht ausgetauscht werden");
    // Announced before it is made (a kill in between leaves at most an empty folder, which is all a start
    // removes for that line), then recorded by what identifies it; a run that finds it made already leaves it to
    // the one that made it.
    if (auto announced = write_record(data_dir, {{{}, fresh, true}}); !announced)
        return refused("Die Aufzeichnung des Updates konnte nicht geschrieben werden: " + announced.error());
    if (::mkdir(fresh.c_str(), 0755) != 0) {
        const int err = errno;
        const auto why = errno_text();
        ::unlink(record_path(data_dir).c_str());
        if (err == EEXIST)
            return refused("Der Ordner " + shown(fresh.string()) +
                           " besteht schon und stammt nicht von diesem Programm; er bleibt, wie er ist");
        if (err == EACCES || err == EPERM || err == EROFS)
            return refused("Der Ordner " + shown(tree.prefix.parent_path().string()) +
                           " kann von diesem Benutzer nicht geändert werden (" + why +
                           "); ein Administrator muss das Update einspielen");
        return refused(shown(fresh.string()) + ": " + why);
    }
    auto root = platform::open_folder(fresh);
    const auto made = root ? folder_id(root->get(), "", AT_EMPTY_PATH) : std::nullopt;
    if (!root || !made) {
        auto why = root ? errno_text() : os_error_text(root.error().value());
        if (::rmdir(fresh.c_str()) == 0) ::unlink(record_path(data_dir).c_str());
        return refused(shown(fresh.string()) + ": " + why);
    }
    const FolderId fresh_id = *made;
    // Removes only the folder this run made, and only while it is still the one at that path.
    auto failed = [&](InstallError why) -> Installed {
        if (folder_at(fresh) == fresh_id) {
            std::error_code ec;
            fs::remove_all(fresh, ec);
            if (!ec) ::unlink(record_path(data_dir).c_str());
        }
        return std::unexpected(std::move(why));
    };
    // Each folder with the paths it may stand at: the new tree at ".new"; the running tree after the swap at
    // ".new" (a kill before the rename) or at ".old".
    if (auto recorded =
            write_record(data_dir, {{fresh_id, fresh, false}, {*running, fresh, false}, {*running, old, false}});
        !recorded)
        return failed({"Die Aufzeichnung des Updates konnte nicht geschrieben werden: " + recorded.error()});
    step("recorded");

    Unpacked unpacked;
    if (auto done = unpack(package, root->get(), unpacked); !done) return failed(done.error());
    struct stat st {};
    const auto exe = fresh / "bin" / tree.executable.filename();
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0)
        return failed({"Paket enthält das Programm " + shown(tree.executable.filename().string()) + " nicht", true});
    if (!unpacked.marker) return failed({"Paket ist kein installierter Programmordner", true});
    const auto manifest = manifest_text(unpacked);
    if (manifest.size() > kMaxManifestBytes)
        return failed({"Paket enthält zu viele oder zu lange Namen für das Verzeichnis der Programmdateien", true});
    if (auto written = write_durably(fresh / kTreeMarker, manifest, 0644); !written) return failed({written.error()});
    if (auto synced = sync_tree(fresh); !synced) return failed({synced.error()});
    step("unpacked");
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, tree.prefix.c_str(), RENAME_EXCHANGE) != 0)
        return failed({"Programmordner konnte nicht getauscht werden: " + errno_text()});
    step("swapped");
    // The old tree now sits under ".new"; it stays as ".old" for a manual way back until the next start, and
    // never in place of a folder that appeared there meanwhile.
    (void)::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, old.c_str(), RENAME_NOREPLACE);
    step("renamed");
    (void)fsync_path(tree.prefix.parent_path());
    return {};
}

std::optional<std::string> remove_previous_tree(const fs::path& data_dir, const std::optional<fs::path>& prefix) {
    if (!exists_nofollow(record_path(data_dir))) return std::nullopt;
    const auto recorded = read_record(data_dir);
    const bool plain = prefix && plain_prefix(*prefix);
    std::vector<fs::path> paths;
    for (const auto& r : recorded)
        if (std::find(paths.begin(), paths.end(), r.path) == paths.end()) paths.push_back(r.path);
    std::vector<std::string> left;
    for (const auto& path : paths) {
        const auto here = folder_at(path);
        const bool fresh = plain && path == beside(*prefix, ".new");
        const bool beside_us = fresh || (plain && path == beside(*prefix, ".old"));
        // A path is matched only against the folders recorded for it, never against another line's.
        bool pending = false, made = false;
        for (const auto& r : recorded) {
            if (r.path != path) continue;
            pending = pending || r.pending;
            made = made || (!r.pending && here && r.id == *here);
        }
        if (beside_us && here && made) {
            std::error_code ec;
            fs::remove_all(path, ec);
            if (ec) return std::nullopt;  // the record stays for the next start
            (void)fsync_path(path.parent_path());
        } else if (fresh && here && pending && ::rmdir(path.c_str()) == 0) {
            (void)fsync_path(path.parent_path());
        } else if (exists_nofollow(path)) {
            left.push_back(shown(path.string()));
        }
    }
    // A record of any other form names what it cannot prove to be ours.
    if (recorded.empty()) left.push_back(std::string(kInstallRecord));
    ::unlink(record_path(data_dir).c_str());
    (void)fsync_path(data_dir);
    if (left.empty()) return std::nullopt;
    std::string list;
    for (const auto& l : left) list += (list.empty() ? "" : ", ") + l;
    return "Nach dem letzten Update bleibt liegen, was nicht sicher von ihm stammt: " + list;
}

}  // namespace desktop::updater
