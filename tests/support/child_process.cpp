/*
 * Starts a program with posix_spawn, its standard output and error appended to a log file, and
 * later collects its exit, either by sending a signal or by polling for an end of its own. The
 * process id doubles as the state: positive while there is a child to collect, -1 when there is
 * none. A separate helper writes the settings and tokens that an engine process finds at start-up.
 */
#include "support/child_process.hpp"

#include "support/engine_harness.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vc_test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& log,
                           const std::vector<std::pair<std::string, std::string>>& env) {
    // O_CLOEXEC closes this descriptor when the child starts its program, while the copies made on
    // 1 and 2 stay open. O_APPEND lets several runs share one log without overwriting each other.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + log.string());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string_view var(*e);
        const auto name = var.substr(0, var.find('='));
        bool replaced = false;
        // An inherited variable that `env` also names is left out, so the child never sees two
        // entries for it.
        for (const auto& [k, v] : env) replaced = replaced || k == name;
        if (!replaced) vars.emplace_back(var);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    // The pointers refer into `vars`, so they are taken once it is complete; growing it afterwards
    // could move the strings.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    // posix_spawn returns its error number instead of -1, and may leave the process id undefined
    // on failure.
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) end(SIGKILL);
}

int ChildProcess::end(int signal) {
    // Without this check, kill would receive -1, which addresses every process that this user may
    // signal.
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    // A signal to this process can interrupt the wait; the child is still uncollected then, so the
    // wait goes on.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // With WNOHANG the result is 0 while the child runs. The clock is read after this look, so
        // a limit of zero still looks once.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return status;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        ::usleep(10000);
    }
}

void prepare_engine_data(const std::filesystem::path& data, const proxy_core::AppSettings& settings,
                         const nlohmann::json& values, proxy_core::TokenStore& tokens,
                         const proxy_core::TokenSet& token_set) {
    const auto export_dir = data / "devices/ekg/export", import_dir = data / "devices/ekg/import";
    std::filesystem::create_directories(export_dir);
    std::filesystem::create_directories(import_dir);
    proxy_core::SettingsStore store(data / "config.bin", std::make_shared<FixedKeyProvider>());
    auto written = store.update([&](proxy_core::ConfigFile& doc) {
        proxy_core::DeviceConfig d;
        d.id = "ekg";
        d.name = "EKG";
        d.connector = "gdt";
        d.shared_with = {"C1"};
        d.values = nlohmann::json{{"export_dir", export_dir.string()},
                                  {"import_dir", import_dir.string()},
                                  {"gdt_id_geraet", "GERAET01"},
                                  {"gdt_id_edv", "PRAXEDV1"}};
        // Applied after the defaults, so a test can replace one, such as "export_dir", as well as
        // add values.
        for (const auto& [k, v] : values.items()) d.values[k] = v;
        doc.devices.push_back(d);
        doc.settings = settings;
        proxy_core::TenantRecord r;
        r.tenant_id = "A";
        r.device_client_id = "dev";
        r.company_uuid = "C1";
        doc.tenants.push_back(r);
    });
    if (!written) throw std::runtime_error(written.error().message());
    if (!tokens.save_tokens("A", token_set)) throw std::runtime_error("tokens not saved");
}

}  // namespace vc_test
