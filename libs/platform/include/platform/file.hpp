// The file plumbing every layer shares: an owning descriptor, whole reads with a cap, whole writes, folder syncs,
// the atomic replacement of a file, new files made exclusively, private folders, moving a file aside under a
// free name and folders opened without following a link. Each caller adds only its own rule (which names it
// refuses, what it does on a failure). Not for a signal handler: these allocate.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// A descriptor closed when it goes out of scope; moved, never copied. -1 holds nothing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the held descriptor (its failure is lost) and holds `fd` instead.
    void reset(int fd = -1);
    // Closes now and reports the close's failure, which for a written file may be the write's own.
    std::error_code close();

private:
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`, again after EINTR and after short writes; the failing write's errno otherwise
// (a write that takes nothing counts as EIO, never as a reason to spin).
std::error_code write_all(int fd, std::string_view bytes);

// Whether anything is at `path` (a file, a folder, a link to either); an unreadable status counts as nothing.
bool path_exists(const std::filesystem::path& path);

// Flushes the folder's entries (names made, renamed or removed in it) to the disk; an empty path means ".".
std::error_code sync_folder(const std::filesystem::path& dir);

// Opens the folder at `dir` for reading; a link in its last part is refused, as anything else that is no folder
// (ENOTDIR, for a link ELOOP on some systems). Links further up the path are followed.
std::expected<Fd, std::error_code> open_folder(const std::filesystem::path& dir);
// The same for the entry `name` of the open folder `parent`.
std::expected<Fd, std::error_code> open_folder_at(int parent, const std::string& name);

// Why a whole read failed: more bytes than the cap (nothing is handed out then), or the system's error.
enum class ReadFault { too_large, system };

struct ReadError {
    ReadFault fault;
    std::error_code error;  // too_large: std::errc::file_too_large
};

// Reads `fd` from where it stands to its end, again after EINTR; more than `max_bytes` fails as too large
// (at most max_bytes + 1 are read, also from a file that grows meanwhile).
std::expected<std::string, ReadError> read_all(int fd, std::size_t max_bytes);

struct ReadOptions {
    std::size_t max_bytes = 0;  // a larger file fails as too large, unread when its size says so
    bool follow_link = true;    // false: a link in the last part of the path is refused (ELOOP)
    // Anything but a file (a folder, a pipe, a device) is refused with EINVAL; a pipe is opened without waiting.
    bool regular_only = false;
};

// The whole file at `path`.
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path, const ReadOptions& options);

struct CreateOptions {
    mode_t mode = 0600;
    bool exact_mode = true;  // the mode set again after the creation, whatever the umask took off
    bool sync = true;        // the file's bytes flushed to the disk before it counts as made
};

// Makes the new file `path` holding `bytes`; a name that is taken (also by a link) fails with EEXIST and stays
// as it was. On any later failure the new file is removed again. The folder's entry is not synced: that is the
// caller's, who knows how many files go into it.
std::error_code create_new_file(const std::filesystem::path& path, std::string_view bytes,
                                const CreateOptions& options);
// The same, the content written by `fill` into the open file: for a copy that never lies in memory whole.
std::error_code create_new_file(const std::filesystem::path& path, const std::function<std::error_code(int)>& fill,
                                const CreateOptions& options);

struct PrivateFolder {
    Fd fd;
    bool created = false;  // made now: its entry in the parent is the caller's to sync
};

// The folder `name` in the open folder `parent`, private to the user: made 0700 when missing, set to exactly
// 0700 when it is wider (an older version's). A link or anything else in its place is refused (ENOTDIR, or
// ELOOP), with `own_only` also a folder of another user (EPERM, its mode untouched); folders above it are not
// made.
std::expected<PrivateFolder, std::error_code> make_private_folder_at(int parent, const std::string& name,
                                                                     bool own_only = false);
// The same for a path; links further up the path are followed.
std::expected<PrivateFolder, std::error_code> make_private_folder(const std::filesystem::path& dir,
                                                                  bool own_only = false);

struct AsideOptions {
    // The name to try in the folder for attempt n = 0, 1, ...; an empty name ends the search.
    std::function<std::string(unsigned)> name;
    unsigned attempts = 1000;
    // Files that belong to it under its name + suffix (an SQLite file's "-wal"), moved before it under the
    // chosen name + suffix; one that is missing is no fault. A name is free only when it is free for all.
    std::vector<std::string> companions;
};

// Renames `file` into the folder `dir` under the first free name the options give, never over an entry that is
// there (a race with another writer takes the next name). No free name: EEXIST. The folders are not synced.
std::expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& file,
                                                                 const std::filesystem::path& dir,
                                                                 const AsideOptions& options);

struct ReplaceOptions {
    mode_t mode = 0600;  // the new file's permissions exactly, whatever the umask
    // The temporary's name in the same folder. Empty: a fresh "." + name + "." + random + ".tmp" created
    // exclusively. Given: that name, a leftover of a crashed write reused (truncated, its mode set anew); a
    // link or a folder there fails the replacement.
    std::string temp_name;
};

// Where a replacement failed: before the rename the old file is untouched and the temporary gone; a failing
// folder sync (sync_folder) comes after the new file took the name.
enum class ReplaceStep { create, write, sync, rename, sync_folder };

struct ReplaceError {
    ReplaceStep step;
    std::error_code error;
};

// Replaces `name` in the open folder `dir` by a file holding `bytes`: the temporary is made, set to the mode,
// written, synced and closed, renamed over `name` (a link there is replaced, never written through), then the
// folder synced. A reader or a power cut sees the old file or the new one, never a torn one.
std::expected<void, ReplaceError> replace_file_at(int dir, const std::string& name, std::string_view bytes,
                                                  const ReplaceOptions& options);
// The same for a path: its folder opened as it is named, the file replaced in it.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                               const ReplaceOptions& options);

}  // namespace platform
