// One running program per data folder. The process that holds an exclusive lock on a file in the data folder
// runs, for its whole life; it listens on a Unix socket in a private (0700) folder under $XDG_RUNTIME_DIR (else
// the data folder), named for that data folder. A later process hands its arguments and working directory over
// there and ends, before it builds any window, also when the running one does not acknowledge. Only peers of the
// same uid are heard.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desktop::shell {

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

class SingleInstance {
public:
    virtual ~SingleInstance() = default;  // stops listening and removes the socket
    virtual std::filesystem::path socket_path() const = 0;
};

// The lock file in the data folder.
inline constexpr const char* kLockFile = "instance.lock";

struct Claim {
    // Set when this process runs: it holds the lock (on_second runs on the main thread for each later start).
    // Null when another program runs for the data folder: the caller then ends with status 0.
    std::unique_ptr<SingleInstance> instance;
    // Empty, or why the hand-over failed: the other program did not acknowledge it, or this one cannot listen.
    std::string notice;
};

// The notice of a hand-over that `cancel_fd` ended.
inline constexpr const char* kHandoverCancelled = "Die Übergabe wurde abgebrochen";

// The error text when the data folder cannot be locked: then nobody can tell whether another program runs.
// A hand-over ends within ten seconds whatever the running program does, or as soon as `cancel_fd` (when not
// -1) becomes readable.
std::expected<Claim, std::string> claim_single_instance(const std::string& app_id,
                                                        const std::filesystem::path& data_dir, const Handover& mine,
                                                        std::function<void(Handover)> on_second, int cancel_fd = -1);

}  // namespace desktop::shell
