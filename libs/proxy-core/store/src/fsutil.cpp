#include "proxy_core/store/fsutil.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "platform/error_text.hpp"
#include "platform/file.hpp"
#include "proxy_core/records/text.hpp"

namespace proxy_core {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::mutex& observer_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(const fs::path&)>& observer() {
    static std::function<void(const fs::path&)> f;
    return f;
}

// Copies `source` into a new file `dest` that is 0600 from its creation on, and syncs it.
std::error_code copy_private(const fs::path& source, const fs::path& dest) {
    platform::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return last_error();
    auto copy = [&](int out) -> std::error_code {
        char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            if (n == 0) return {};
            if (auto ec = platform::write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) return ec;
        }
    };
    return platform::create_new_file(dest, copy, {.mode = 0600});
}

bool taken(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);  // a dangling link counts as taken
    return !ec && fs::exists(st);
}

}  // namespace

std::int64_t unix_millis_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

fs::path unique_dest_in(const fs::path& dir, std::string_view file_name) {
    fs::path first = dir / fs::path(std::string(file_name));
    if (!taken(first)) return first;
    return unique_dest_in(dir, file_name, unix_millis_now());
}

fs::path unique_dest_in(const fs::path& dir, std::string_view file_name, std::int64_t now_millis) {
    fs::path first = dir / fs::path(std::string(file_name));
    if (!taken(first)) return first;
    auto dot = file_name.rfind('.');
    std::string_view stem = dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : file_name.substr(dot);
    for (std::uint64_t n = 0;; ++n) {
        fs::path candidate =
            dir / (std::string(stem) + "_" + std::to_string(now_millis) + "_" + std::to_string(n) + std::string(ext));
        if (!taken(candidate)) return candidate;
    }
}

std::expected<fs::path, std::error_code> move_into(const fs::path& file, const fs::path& dir, const std::string& name) {
    const std::string file_name = name.empty() ? file.filename().string() : name;
    const auto dot = file_name.rfind('.');
    const std::string stem = dot == std::string::npos ? file_name : file_name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : file_name.substr(dot);
    const std::string millis = std::to_string(unix_millis_now());
    platform::AsideOptions options;
    options.name = [&](unsigned n) {
        return n == 0 ? file_name : stem + "_" + millis + "_" + std::to_string(n - 1) + ext;
    };
    options.attempts = 100000;
    return platform::move_aside(file, dir, options);
}

std::expected<fs::path, std::error_code> set_aside_damaged(const fs::path& path, std::vector<std::string> companions) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string stem = path.stem().string() + "-beschaedigt-" + stamp;
    const std::string ext = path.extension().string();
    platform::AsideOptions options;
    options.name = [&](unsigned n) { return stem + (n ? "-" + std::to_string(n) : std::string()) + ext; };
    options.companions = std::move(companions);
    return platform::move_aside(path, path.parent_path(), options);
}

std::error_code sync_dir(const fs::path& dir) {
    {
        std::lock_guard lock(observer_mutex());
        if (observer()) observer()(dir);
    }
    return platform::sync_folder(dir);
}

void set_sync_dir_observer(std::function<void(const fs::path&)> watch) {
    std::lock_guard lock(observer_mutex());
    observer() = std::move(watch);
}

std::error_code create_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return {};
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir)
        if (auto up = create_private_dirs(parent)) return up;
    auto made = platform::make_private_folder(dir);
    if (!made) {
        if (fs::is_directory(dir, ec)) return {};  // a link to a folder, made by someone else meanwhile
        return made.error();
    }
    if (!made->created) return {};  // made by someone else meanwhile
    // The new entry lives in its parent: without this sync a power cut may take the folder and what it holds.
    return sync_dir(parent.empty() ? fs::path(".") : parent);
}

std::error_code ensure_private_dir(const fs::path& dir) {
    if (auto ec = create_private_dirs(dir)) return ec;
    // A folder of an older version may be wider; a link in its place is not followed.
    if (auto folder = platform::make_private_folder(dir); !folder) return folder.error();
    return {};
}

std::expected<fs::path, std::string> spool_copy(const fs::path& spool_dir, const Uuid& result_id,
                                                const fs::path& source) {
    const fs::path dir = spool_dir / result_id.to_string();
    std::error_code ec = create_private_dirs(dir);
    if (ec) {
        spdlog::warn("Spool-Verzeichnis nicht angelegt: {}", ec.message());
        return std::unexpected("Spool-Verzeichnis konnte nicht angelegt werden: " + platform::german_error_text(ec));
    }

    // The note goes with the result to the cloud: German words; the system's English stays in the log.
    auto fail = [](std::error_code e) {
        spdlog::warn("Anhang nicht gespoolt: {}", e.message());
        return std::unexpected("Anhang konnte nicht gespooled werden: " + platform::german_error_text(e));
    };
    const std::string name = source.filename().string();
    if (name.empty() || name == "." || name == "..") return fail(std::make_error_code(std::errc::is_a_directory));

    // Copy beside the target, sync, then link it in under a free name: a crash leaves no torn attachment and
    // a second attachment with the same name never replaces the first.
    const fs::path tmp = dir / ("." + Uuid::new_v4().to_string() + ".tmp");
    ec = copy_private(source, tmp);
    if (ec) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
        return fail(ec);
    }
    fs::path dest;
    for (;;) {
        dest = unique_dest_in(dir, name);
        if (::link(tmp.c_str(), dest.c_str()) == 0) break;
        if (errno == EEXIST) continue;  // someone took the name in the meantime
        ec = last_error();
        std::error_code ignore;
        fs::remove(tmp, ignore);
        return fail(ec);
    }
    fs::remove(tmp, ec);
    if (auto synced = sync_dir(dir)) {
        std::error_code ignore;
        fs::remove(dest, ignore);
        return fail(synced);
    }
    spdlog::debug("Datei in Spool gespeichert: \"{}\" result_uuid={}", dest.string(), result_id.to_string());
    return dest;
}

SpareResultDir::SpareResultDir(fs::path spool_dir, std::size_t batch)
    : spool_dir_(std::move(spool_dir)), batch_(std::max<std::size_t>(batch, 1)) {}

std::error_code SpareResultDir::refill() {
    std::lock_guard lock(mutex_);
    if (!ids_.empty() && ids_.size() * 2 >= batch_) return {};
    if (auto ec = create_private_dirs(spool_dir_)) return ec;
    std::vector<Uuid> made;
    std::error_code failed;
    while (ids_.size() + made.size() < batch_) {
        const Uuid id = Uuid::new_v4();
        auto folder = platform::make_private_folder(spool_dir_ / id.to_string());
        if (!folder) {
            failed = folder.error();
            break;
        }
        made.push_back(id);
    }
    // One sync of the spool for every folder made here: none is handed out before its entry is flushed.
    if (!failed && !made.empty()) failed = sync_dir(spool_dir_);
    if (failed) {
        std::error_code ignore;
        for (const Uuid& id : made) fs::remove(spool_dir_ / id.to_string(), ignore);
        return failed;
    }
    ids_.insert(ids_.end(), made.begin(), made.end());
    return {};
}

std::optional<Uuid> SpareResultDir::take() {
    std::lock_guard lock(mutex_);
    if (ids_.empty()) return std::nullopt;
    const Uuid id = ids_.front();
    ids_.pop_front();
    return id;
}

std::expected<std::vector<fs::path>, std::string> spool_copies(const fs::path& spool_dir, const Uuid& result_id,
                                                               const std::vector<fs::path>& sources) {
    std::vector<fs::path> copies;
    copies.reserve(sources.size());
    for (const auto& source : sources) {
        auto copy = spool_copy(spool_dir, result_id, source);
        if (!copy) {
            remove_spool_dir(spool_dir, result_id.to_string());
            return std::unexpected(copy.error());
        }
        copies.push_back(std::move(*copy));
    }
    return copies;
}

ConnectorResult check_dir_writable(std::string_view label, const fs::path& dir) {
    auto fail = [&](std::string why) {
        return std::unexpected(ConnectorError::config(std::string(label) + ": " + why));
    };
    auto missing = [&] {
        return fail("Verzeichnis existiert nicht: \"" + shown_line(dir.native(), kShownPathBytes) + "\"");
    };
    auto not_writable = [&](int err) {
        return fail("Verzeichnis nicht schreibbar: " +
                    platform::german_error_text(std::error_code(err, std::system_category())));
    };
    // No name holds a NUL, so no such folder exists; the path's C form would end at the NUL and name another file.
    if (dir.native().find('\0') != std::string::npos) return missing();
    std::error_code ec;
    auto st = fs::status(dir, ec);
    if (ec || !fs::exists(st)) return missing();
    // The probe is made relative to the folder opened once, so it lands in that folder whatever the path does.
    const int folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return not_writable(errno);
    // A fresh name, created exclusively and never followed: an existing file or link is never opened, truncated
    // or removed.
    int err = EEXIST;
    for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
        const std::string probe = ".proxy_write_check_" + Uuid::new_v4().to_string();
        const int fd = ::openat(folder, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            err = errno;
            continue;
        }
        ::close(fd);
        (void)::unlinkat(folder, probe.c_str(), 0);
        ::close(folder);
        return {};
    }
    ::close(folder);
    return not_writable(err);
}

std::optional<fs::path> spool_dir_for(const fs::path& spool_dir, std::string_view result_id) {
    auto id = Uuid::parse(result_id);
    if (!id) return std::nullopt;
    return spool_dir / id->to_string();
}

bool remove_spool_dir(const fs::path& spool_dir, std::string_view result_id) {
    auto folder = spool_dir_for(spool_dir, result_id);
    if (!folder) return false;
    std::error_code ec;
    auto st = fs::symlink_status(*folder, ec);
    if (ec) return false;
    if (st.type() == fs::file_type::directory) return fs::remove_all(*folder, ec) > 0 && !ec;
    if (st.type() == fs::file_type::symlink) return fs::remove(*folder, ec);
    return false;  // a plain file of that name is not ours to delete
}

std::optional<fs::path> spool_dir_containing(const fs::path& spool_dir, const fs::path& file) {
    std::error_code ec;
    fs::path spool = fs::weakly_canonical(spool_dir, ec);
    if (ec) return std::nullopt;
    // Resolve the folder, not the file: an attachment that is itself a link still lies in its result folder,
    // while a result folder that is a link resolves elsewhere and is refused.
    if (file.parent_path().empty()) return std::nullopt;
    fs::path parent = fs::weakly_canonical(file.parent_path(), ec);
    if (ec) return std::nullopt;
    if (parent.parent_path() != spool) return std::nullopt;
    auto id = Uuid::parse(parent.filename().string());
    if (!id || id->to_string() != parent.filename().string()) return std::nullopt;
    return parent;
}

}  // namespace proxy_core
