/*
 * Prepares a home folder for a started program and exchanges JSON with it over a Unix socket. The
 * path passed to program_env reaches the child through its environment, and driver_request needs
 * that same path. Each request opens its own connection, so no state passes between calls.
 */
#include "driver_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vc_program {

namespace fs = std::filesystem;

Env program_env(const fs::path& home, const std::string& socket, const std::string& cloud_url) {
    for (const char* d : {".config", ".local/share", ".cache", "run"}) fs::create_directories(home / d);
    ::chmod((home / "run").c_str(), 0700);
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"VC_DRIVER_SOCKET", socket},
            {"VARTEL_BASE_URL", cloud_url},
            {"NO_PROXY", "127.0.0.1,localhost"},
            {"no_proxy", "127.0.0.1,localhost"},
            {"NO_COLOR", "1"},
            {"https_proxy", "http://127.0.0.1:9"},
            {"HTTPS_PROXY", "http://127.0.0.1:9"}};
}

nlohmann::json driver_request(const std::string& socket, const nlohmann::json& what, std::chrono::seconds limit) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // A program still starting up gives an ordinary "not listening" object, so callers can simply
    // ask again.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {{"ok", false}, {"error", "not listening"}};
    }
    // dump() escapes newlines inside strings, so the appended one is the only line end.
    const std::string line = what.dump() + "\n";
    (void)!::write(fd, line.data(), line.size());
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (answer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Waiting in 200 ms slices lets the loop recheck the deadline: a silent peer with a 1 s
        // limit gets about five polls.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[8192];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // With exceptions off, empty or cut-off text parses to a discarded value, which is no object
    // and becomes "no answer".
    nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json{{"ok", false}, {"error", "no answer"}};
}

}  // namespace vc_program
