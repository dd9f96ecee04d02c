#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "gdt_detail.hpp"
#include "platform/file.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/store/fsutil.hpp"

namespace proxy_core {
namespace fs = std::filesystem;

namespace gdt_detail {

std::string folder_name_text(std::string_view name) {
    return fmt::format("Ungültiger Dateiname (bezeichnet ein Verzeichnis): {}", name);
}

std::mutex& publish_mutex() {
    static std::mutex m;
    return m;
}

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

namespace {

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

bool unsupported(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == EMLINK;
}

// Last resort for folders that offer neither hard links nor exclusive renames: create the target itself.
std::expected<Publish, std::error_code> create_in_place(const fs::path& target, std::string_view bytes) {
    // The share's own permissions: the device's user reads it.
    if (auto ec = platform::create_new_file(target, bytes, {.mode = 0666, .exact_mode = false, .sync = false})) {
        if (ec == std::errc::file_exists) return Publish::Busy;
        return std::unexpected(ec);
    }
    return Publish::Done;
}

}  // namespace

std::expected<Publish, std::error_code> publish_new_file(const fs::path& target, std::string_view bytes) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Publish::Folder;
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size()) {
            auto content = platform::read_file(target, {.max_bytes = bytes.size()});
            if (content && *content == bytes) return Publish::Same;
        }
        return Publish::Busy;
    }
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string tmp_name = temporary_name(target);
    const fs::path tmp = dir / tmp_name;
    const InFlight in_flight(tmp_name);
    if (auto ec = platform::create_new_file(tmp, bytes, {.mode = 0666, .exact_mode = false}))
        return std::unexpected(ec);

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

ConnectorError publish_failure(const fs::path& export_dir, std::error_code ec) {
    struct stat st {};
    if (::stat(export_dir.c_str(), &st) == 0) return ConnectorError::io(ec);  // there: a fault of the file
    switch (errno) {
        case ENOENT:
        case ESTALE:
        case ENOTCONN:
        case EHOSTDOWN:
        case EHOSTUNREACH:
            return ConnectorError::absent(last_error());
        default:
            return ConnectorError::io(ec);
    }
}

}  // namespace gdt_detail

using namespace gdt_detail;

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

}  // namespace proxy_core
