// Change notification for one folder (inotify on Linux): reports which entries of the folder were created,
// modified, renamed or removed. Only a hint: callers keep polling as the source of truth and use notifications to
// look sooner. Not recursive.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class FsChange {
    Created,   // an entry appeared (also: renamed into the folder)
    Modified,  // content, metadata or name of an entry changed (also: renamed out of the folder)
    Removed,   // an entry was deleted
    Other,     // anything else, e.g. the folder itself went away or events were lost
};

struct FsNotifyError {
    std::string message;
    int code = 0;  // errno
};

// Ends a FolderNotifier's run() from any thread. Cheap to copy; a stop requested before run() makes it return
// at once.
class FsNotifyStop {
public:
    void request() const;

private:
    friend class FolderNotifier;
    struct Shared;
    explicit FsNotifyStop(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    std::shared_ptr<Shared> s_;
};

class FolderNotifier {
public:
    static constexpr std::chrono::milliseconds kRewatchInterval{1000};

    // `name`: the entry's name inside the folder; empty for changes of the folder itself and for lost events.
    using Handler = std::function<void(FsChange, std::string_view name)>;

    // Opens the notification service. `handler` is called on the thread that runs run().
    static std::expected<FolderNotifier, FsNotifyError> create(Handler handler);
    FolderNotifier(FolderNotifier&&) noexcept;
    FolderNotifier& operator=(FolderNotifier&&) noexcept;
    ~FolderNotifier();

    // Starts watching the entries of `dir` (one folder per notifier). On failure (the folder is missing) run()
    // keeps looking for it.
    std::expected<void, FsNotifyError> watch(const std::filesystem::path& dir);
    // Blocks, delivering changes to the handler, until stop is requested. While the folder is missing, or after
    // it was deleted, moved away or unmounted, it looks for the folder every kRewatchInterval and watches it
    // again once it is there, reporting FsChange::Other (with an empty name) at that moment.
    void run();
    FsNotifyStop stopper() const;

private:
    struct Impl;
    explicit FolderNotifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
