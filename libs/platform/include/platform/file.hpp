// The file plumbing every layer shares: an owning descriptor, whole writes, folder syncs, the atomic replacement
// of a file and folders opened without following a link. Each caller adds only its own rule (which names it
// refuses, what it does on a failure). Not for a signal handler: these allocate.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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
