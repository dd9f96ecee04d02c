// The folder watcher: reports each file of one folder whose name matches a pattern once its size has held over
// two counted checks, each a poll interval after the one before (the first an interval after the size last
// changed), no process holds it open for writing, and it can be opened; a file that still cannot be opened at the third
// try is moved into "fehlgeschlagen" beside it and reported as failed. Or, in the other mode, reports the files that go
// away. Checks decide everything: a pass over the folder listing every poll interval, and between those, looks at
// single files, named by change notifications (a burst brings one look forward) or due for their next check.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/channel.hpp"

namespace proxy_core {

// The name of a watch's notification thread (at most 15 characters).
inline constexpr char kNotifyThreadName[] = "vc-watch-notify";

// Replaces the default open test (open for reading): an empty error code means the file can be opened.
using OpenCheck = std::function<std::error_code(const std::filesystem::path&)>;

struct WatchConfig {
    std::filesystem::path dir;
    std::vector<std::string> patterns;  // as matches_pattern reads them
    // The pause between passes and the minimum spacing of the checks that count towards stability.
    std::chrono::steady_clock::duration poll_interval = std::chrono::seconds(3);
    OpenCheck open_check;  // empty: open the file for reading, and wait while a process holds it open for writing
    // How long a file that stays unchanged may be held open for writing before it is reported all the same.
    std::chrono::steady_clock::duration held_limit = std::chrono::minutes(10);
    // Told once, from the notification thread, when the system's change notification cannot be had (its limits
    // are used up): changes are then seen by the passes alone. The text is German.
    std::function<void(const std::string&)> on_polling_only;
    // Told, from the polling task, when the folder can no longer be listed (with the error) and when it can again
    // (none): once per change, not once per pass.
    std::function<void(std::optional<std::error_code>)> on_folder;
    // Reports the files that go away (WatchGone) instead of those that are ready: a matching file that a pass, a
    // look or a notification saw and that is no longer there. No file is opened or checked for stability.
    bool gone_only = false;
};

struct WatchReady {
    std::filesystem::path path;
};
struct WatchFailed {
    std::filesystem::path path;                     // where the file was
    std::string error;                              // the system's text of the third failed open, for the log
    std::optional<std::filesystem::path> moved_to;  // inside "fehlgeschlagen"; none when the move failed
    std::error_code code = {};                      // its kind: what a person reads is rendered from it
};
struct WatchGone {
    std::filesystem::path path;  // where the file was
};
// Build events in a named variable before sending them (runtime/core.hpp: g++ 12 temporaries).
using WatchEvent = std::variant<WatchReady, WatchFailed, WatchGone>;

namespace detail {
struct WatchShared;
}

// Has a watch report once more a file it reported ready whose result could not be kept (a full disk): the watch
// counts the file anew after a pause that doubles with each such request for it (none the first time, at most
// 63 poll intervals), so that a later check reports it again. A watch for files that go away learns of a file
// put there, so that its going is reported even when no pass saw it. Copyable; does nothing once the watch has
// ended.
class WatchRecount {
public:
    WatchRecount() = default;
    void again(const std::filesystem::path& path) const;

private:
    friend class WatchHandle;
    explicit WatchRecount(std::weak_ptr<detail::WatchShared> shared) : shared_(std::move(shared)) {}
    std::weak_ptr<detail::WatchShared> shared_;
};

// Stops the watch when destroyed; the events channel then closes once the polling task has ended. May be
// destroyed after the runtime has gone: the runtime's shutdown has stopped the watch by then.
class WatchHandle {
public:
    explicit WatchHandle(std::shared_ptr<detail::WatchShared> shared);
    WatchHandle(WatchHandle&&) noexcept;
    WatchHandle& operator=(WatchHandle&&) noexcept;
    ~WatchHandle();
    WatchRecount recount() const;

private:
    std::shared_ptr<detail::WatchShared> shared_;
};

// Starts the polling task on `ex` and the notification thread; returns at once. Events channel capacity 64.
// The notification thread is joined when the polling task ends, or when the runtime's io_context shuts down
// with the watch still running, so that it never posts into a runtime being destroyed.
std::pair<runtime::Receiver<WatchEvent>, WatchHandle> watch(const runtime::Executor& ex, WatchConfig config);

// Case-insensitive match against any pattern; "*" matches any run of bytes, every other byte only itself.
bool matches_pattern(std::string_view name, const std::vector<std::string>& patterns);

}  // namespace proxy_core
