// One running program per user. The first process holds a lock and listens on a Unix socket in a private (0700)
// folder under $XDG_RUNTIME_DIR (else the given fallback folder); a later process hands its arguments and
// working directory over there and ends, before it builds any window. Only peers of the same uid are heard.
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

// The running instance (listening; on_second runs on the main thread for each later start), or null when
// another instance took the hand-over: the caller then ends with status 0. The error text when neither works.
std::expected<std::unique_ptr<SingleInstance>, std::string> claim_single_instance(
    const std::string& app_id, const std::filesystem::path& fallback_dir, const Handover& mine,
    std::function<void(Handover)> on_second);

}  // namespace desktop::shell
