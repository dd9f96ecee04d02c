/*
 * Replaces an installed program folder with the contents of a gzip-compressed tar package.
 * install_tree_of derives the folder from the executable's path; install_package takes that
 * result, unpacks the package into a sibling folder ending in ".new", checks and syncs it, and
 * then exchanges the two folders in one rename. Until that rename the installed folder is left
 * alone, so a failure costs only the ".new" folder. The previous folder then normally stays as
 * ".old" until remove_previous_tree or the next install deletes it.
 */
#include "desktop/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace desktop::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxEntries = 100000;

// Reads errno at the moment of the call, so it has to run before another system call can overwrite
// the value.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Owns one file descriptor and closes it on destruction; -1 stands for none. A move leaves -1
// behind, so the descriptor is closed once. This lets unpack and open_parent return early without
// closing by hand.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// The entry's path split into its parts, or nothing when it would leave the tree.
std::optional<std::vector<std::string>> tree_parts(std::string_view path) {
    // A ".." part is refused even in "a/../b", which would end up inside. Empty and "." parts are
    // dropped: "./bin//app" gives {"bin", "app"}, while "./" gives an empty list, which callers
    // must check before using back().
    if (path.empty() || path.front() == '/') return std::nullopt;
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

// Whether a link at `parts` pointing to `target` stays inside the tree.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // For a link at lib/x the depth starts at 1. The target ../bin/y takes it to 0, 1, 2 and is
    // accepted; ../../etc takes it to 0, then -1, and is refused. `parts` must not be empty.
    long depth = static_cast<long>(parts.size()) - 1;  // folders above the link
    while (!target.empty()) {
        auto slash = target.find('/');
        auto part = target.substr(0, slash);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return true;
}

// The folder that holds the last part, walked from `root` without following any link; created on the way.
std::expected<Fd, std::string> open_parent(int root, const std::vector<std::string>& parts) {
    // Works on a duplicate, so the caller's root stays open while `dir` is replaced step by step.
    // For a path of one part the loop does not run and the duplicate itself is returned.
    Fd dir(::dup(root));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // EEXIST is accepted because an earlier entry may have made the folder. It also comes up
        // when the name is a file or a link; the openat below then fails through O_DIRECTORY and
        // O_NOFOLLOW.
        if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(parts[i] + ": " + errno_text());
        Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(parts[i] + ": " + errno_text());
        dir = std::move(next);
    }
    return dir;
}

std::expected<void, std::string> sync_tree(const fs::path& root) {
    std::error_code ec;
    std::vector<fs::path> dirs{root};
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // is_directory follows links, so without this check a link to a folder would be listed as
        // a folder of the tree.
        if (it->is_symlink(ec)) continue;
        if (it->is_directory(ec)) dirs.push_back(it->path());
    }
    if (ec) return std::unexpected(ec.message());
    // Files were synced when written; the folders hold their names.
    for (const auto& d : dirs) {
        Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(d.string() + ": " + errno_text());
    }
    return {};
}

std::expected<void, std::string> fsync_path(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(dir.string() + ": " + errno_text());
    return {};
}

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::expected<void, std::string> unpack(const fs::path& package, const fs::path& dest) {
    Archive a(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(std::string("Paket nicht lesbar: ") + archive_error_string(a.get()));
    // Fails when dest already exists, which is why install_package removes leftovers first.
    if (::mkdir(dest.c_str(), 0755) != 0) return std::unexpected(dest.string() + ": " + errno_text());
    Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::unexpected(dest.string() + ": " + errno_text());
    archive_entry* entry = nullptr;
    std::uint64_t count = 0;
    for (;;) {
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return std::unexpected(std::string("Paket nicht lesbar: ") + archive_error_string(a.get()));
        // The 100000th entry still passes and the next one is refused; "./" entries count too.
        if (++count > kMaxEntries) return std::unexpected("Paket enthält zu viele Einträge");
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        auto parts = tree_parts(name);
        if (!parts) return std::unexpected("Paketeintrag verlässt den Programmordner: " + name);
        if (parts->empty()) continue;  // "./"
        auto parent = open_parent(root.get(), *parts);
        if (!parent) return std::unexpected(parent.error());
        const auto& leaf = parts->back();
        const mode_t perm = archive_entry_perm(entry) & 0777;  // never set-id bits from a download
        // A hard link names its target from the root of the tree, not from the link's own folder,
        // so it is split like an entry name. The target must have been unpacked before, or linkat
        // fails.
        if (const char* hard = archive_entry_hardlink(entry)) {
            auto target = tree_parts(hard);
            if (!target || target->empty()) return std::unexpected("Verknüpfung verlässt den Programmordner: " + name);
            auto tparent = open_parent(root.get(), *target);
            if (!tparent) return std::unexpected(tparent.error());
            if (::linkat(tparent->get(), target->back().c_str(), parent->get(), leaf.c_str(), 0) != 0)
                return std::unexpected(name + ": " + errno_text());
            continue;
        }
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                // The owner's rights are added whatever the package says, since later entries have
                // to be created inside. EEXIST is accepted because open_parent may have made the
                // folder for an entry that came first.
                if (::mkdirat(parent->get(), leaf.c_str(), perm | 0700) != 0 && errno != EEXIST)
                    return std::unexpected(name + ": " + errno_text());
                break;
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                if (!target || !link_stays_inside(*parts, target))
                    return std::unexpected("Verknüpfung verlässt den Programmordner: " + name);
                if (::symlinkat(target, parent->get(), leaf.c_str()) != 0)
                    return std::unexpected(name + ": " + errno_text());
                break;
            }
            case AE_IFREG: {
                // O_EXCL makes a second entry of the same name fail instead of overwriting the
                // first.
                Fd out(::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                perm));
                if (!out) return std::unexpected(name + ": " + errno_text());
                const void* buf = nullptr;
                size_t len = 0;
                la_int64_t offset = 0;
                for (;;) {
                    int r = archive_read_data_block(a.get(), &buf, &len, &offset);
                    if (r == ARCHIVE_EOF) break;
                    if (r != ARCHIVE_OK)
                        return std::unexpected(std::string("Paket nicht lesbar: ") + archive_error_string(a.get()));
                    if (::pwrite(out.get(), buf, len, offset) != static_cast<ssize_t>(len))
                        return std::unexpected(name + ": " + errno_text());
                }
                // The umask may have reduced the mode given to openat, so fchmod sets the exact
                // bits. sync_tree relies on this fsync, as it syncs folders only.
                if (::fchmod(out.get(), perm) != 0 || ::fsync(out.get()) != 0)
                    return std::unexpected(name + ": " + errno_text());
                break;
            }
            default:
                return std::unexpected("Paket enthält einen Eintrag, der keine Datei ist: " + name);
        }
    }
    return {};
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

}  // namespace

std::expected<InstallTree, std::string> install_tree_of(const fs::path& executable) {
    // For /opt/app/bin/tool the prefix becomes /opt/app, and the marker file must lie below that.
    const auto bin = executable.parent_path();
    if (bin.filename() != "bin")
        return std::unexpected("Das Programm läuft nicht aus einem installierten Programmordner (" +
                               executable.string() + ")");
    InstallTree tree{bin.parent_path(), executable};
    std::error_code ec;
    if (!fs::is_regular_file(tree.prefix / kTreeMarker, ec))
        return std::unexpected("Das Programm läuft nicht aus einem installierten Programmordner (" +
                               tree.prefix.string() + ")");
    return tree;
}

std::expected<void, std::string> install_package(const fs::path& package, const InstallTree& tree) {
    auto fresh = tree.prefix;
    fresh += ".new";
    auto old = tree.prefix;
    old += ".old";
    remove_quietly(fresh);
    // Only for use before the exchange: afterwards the ".new" path names the previous
    // installation.
    auto failed = [&](std::string why) -> std::expected<void, std::string> {
        remove_quietly(fresh);
        return std::unexpected(std::move(why));
    };
    if (auto unpacked = unpack(package, fresh); !unpacked) return failed(unpacked.error());
    struct stat st {};
    const auto exe = fresh / "bin" / tree.executable.filename();
    // lstat does not follow links, so a link in the program's place is refused. 0100 is the
    // owner's execute bit.
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0)
        return failed("Paket enthält das Programm " + tree.executable.filename().string() + " nicht");
    if (::lstat((fresh / kTreeMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return failed("Paket ist kein installierter Programmordner");
    if (auto synced = sync_tree(fresh); !synced) return failed(synced.error());
    // rename cannot replace a folder that has content, so an earlier ".old" must go first. It is
    // removed only now, so a bad package does not cost the way back.
    remove_quietly(old);
    // Swaps both names in one step, so the prefix path is never missing; on failure both folders
    // stay where they were.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, tree.prefix.c_str(), RENAME_EXCHANGE) != 0)
        return failed("Programmordner konnte nicht getauscht werden: " + errno_text());
    // The old tree now sits under ".new"; it stays as ".old" for a manual way back.
    if (::rename(fresh.c_str(), old.c_str()) != 0) remove_quietly(fresh);
    (void)fsync_path(tree.prefix.parent_path());
    // Reached even when the two steps above fail: the new tree is already in place by then.
    return {};
}

void remove_previous_tree(const InstallTree& tree) {
    auto old = tree.prefix;
    old += ".old";
    remove_quietly(old);
}

}  // namespace desktop::updater
