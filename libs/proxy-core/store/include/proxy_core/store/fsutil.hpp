// Shared file helpers: copying a result's attachments into spool/<result uuid>/, free names in a target
// folder, the writability check of a device folder, and the one safe mapping from a stored result id to its
// spool folder (deletions driven by stored values never reach outside spool/<uuid>).
#pragma once

#include <cstdint>
#include <expected>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "proxy_core/records/device.hpp"
#include "proxy_core/records/job.hpp"

namespace proxy_core {

// Milliseconds since the Unix epoch; 0 for a clock before 1970.
std::int64_t unix_millis_now();

// Flushes a folder's entries to the disk, so that files and folders just made in it survive a power cut.
std::error_code sync_dir(const std::filesystem::path& dir);
// Tests watch which folders `sync_dir` flushes; an empty function stops watching.
void set_sync_dir_observer(std::function<void(const std::filesystem::path&)> observer);

// Creates `dir` with every missing parent as folders private to the user (0700 whatever the umask), each synced
// into its parent; folders that exist already are left as they are.
std::error_code create_private_dirs(const std::filesystem::path& dir);
// The same, and `dir` itself made exactly 0700 when it exists already (a link in its place is refused): for the
// folders of the data folder that hold what no one else may read.
std::error_code ensure_private_dir(const std::filesystem::path& dir);

// Copies `source` into spool/<result id>/ under its own file name, or under a unique name when another
// attachment of the result already has it. The copy is synced and appears atomically. Folders it creates are
// 0700 and the copy is 0600, whatever the umask and the source's own permissions.
// Errors: "Spool-Verzeichnis konnte nicht angelegt werden: {}", "Anhang konnte nicht gespooled werden: {}".
std::expected<std::filesystem::path, std::string> spool_copy(const std::filesystem::path& spool_dir,
                                                             const Uuid& result_id,
                                                             const std::filesystem::path& source);

// A result folder made ahead of the result that will take it: spool/<fresh v4 id>/, 0700, its entry in spool/
// synced beforehand, so that the next result with attachments pays only for its copies and its own folder.
// Each importer keeps its own; an id is handed out once. A spare never taken (a stop) is an orphan to the
// start-up's sweep; one that vanished meanwhile is made again by `spool_copy`.
class SpareResultDir {
public:
    // Holds up to `batch` spares.
    explicit SpareResultDir(std::filesystem::path spool_dir, std::size_t batch = 1);
    // Once fewer than half of the batch are held (none, for a batch of one), makes new spares up to the batch,
    // their entries in the spool flushed with one sync for all of them; after a failure none of those is held.
    std::error_code refill();
    // The oldest held id, or none; it is no longer held.
    std::optional<Uuid> take();

private:
    std::mutex mutex_;
    std::filesystem::path spool_dir_;
    std::size_t batch_;
    std::deque<Uuid> ids_;
};

// Copies every source with `spool_copy`, all or none: after a failure the result's spool folder is removed, so
// that a result is never stored without an attachment it names.
std::expected<std::vector<std::filesystem::path>, std::string> spool_copies(
    const std::filesystem::path& spool_dir, const Uuid& result_id, const std::vector<std::filesystem::path>& sources);

// A path in `dir` where nothing exists yet: the name itself, else "{stem}_{ms}_{n}{ext}" for n = 0, 1, ...
std::filesystem::path unique_dest_in(const std::filesystem::path& dir, std::string_view file_name);
std::filesystem::path unique_dest_in(const std::filesystem::path& dir, std::string_view file_name,
                                     std::int64_t now_millis);

// Moves `file` into `dir` under `name` (empty: its own name), else the first free "{stem}_{ms}_{n}{ext}" of that
// name, never over a file that is there (also one that appears meanwhile). The folders are not synced.
std::expected<std::filesystem::path, std::error_code> move_into(const std::filesystem::path& file,
                                                                const std::filesystem::path& dir,
                                                                const std::string& name = {});

// Moves a damaged file aside beside it as "{stem}-beschaedigt-{YYYYmmdd-HHMMSS}{ext}" (local time; "-{n}" after
// the time where that is taken), its companions (an SQLite file's "-wal", "-shm") under the same name and before
// it. No free name: EEXIST. The folder is not synced.
std::expected<std::filesystem::path, std::error_code> set_aside_damaged(const std::filesystem::path& path,
                                                                        std::vector<std::string> companions = {});

// How much of a folder's path the errors below echo.
inline constexpr std::size_t kShownPathBytes = 200;

// Whether a file can be made in `dir`, probed with a fresh name that is created exclusively and removed again.
// Config errors "{label}: Verzeichnis existiert nicht: \"{dir}\"" (also for a path holding a NUL) and
// "{label}: Verzeichnis nicht schreibbar: {}"; the path is echoed cut and with control characters written out.
ConnectorResult check_dir_writable(std::string_view label, const std::filesystem::path& dir);

// spool/<uuid in lower-case hyphenated form> for a stored result id that parses as a UUID; none otherwise.
std::optional<std::filesystem::path> spool_dir_for(const std::filesystem::path& spool_dir, std::string_view result_id);
// Removes the result's spool folder with its contents; nothing for an id that is no UUID. A symlink in its
// place is removed as a link, never followed. Returns whether something was removed.
bool remove_spool_dir(const std::filesystem::path& spool_dir, std::string_view result_id);
// The result folder spool/<uuid> that directly holds `file`, or none when `file` lies anywhere else.
std::optional<std::filesystem::path> spool_dir_containing(const std::filesystem::path& spool_dir,
                                                          const std::filesystem::path& file);

}  // namespace proxy_core
