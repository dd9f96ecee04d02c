// The update check and the staging of a 50 MB package from an https feed in another process: wall time and
// how far the peak RSS of this process grows (goal: less than the package, since the download streams into the
// temporary file while it is hashed and verified).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "desktop/updater/download.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/secret_store.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace {

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return -1;
}

std::string b64_file(const std::filesystem::path& p) {
    std::string out;
    FILE* f = ::popen(("base64 -w0 '" + p.string() + "'").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
}

}  // namespace

int main() {
    constexpr std::size_t kSize = 50u * 1024 * 1024;
    vc_test::TempDir tmp;
    {
        // A package as the program's are: a tar.gz of an install tree, here with 50 MB that do not compress.
        std::mt19937_64 rng(42);
        std::string bytes(kSize, '\0');
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            auto v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        vc_test::write_file(tmp / "tree/share/noise.bin", bytes);
        vc_test::write_file(tmp / "tree/bin/vartel-connect", "#!/bin/sh\n");
        if (std::system(
                ("tar -C '" + (tmp / "tree").string() + "' -czf '" + (tmp / "pkg.tar.gz").string() + "' .").c_str()) !=
            0)
            return 1;
    }
    const auto pub = tmp / "k.pub", sec = tmp / "k.key";
    std::system(("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() +
                 "' >/dev/null 2>&1 && minisign -S -s '" + sec.string() + "' -m '" + (tmp / "pkg.tar.gz").string() +
                 "' -t version:1.1.0 >/dev/null 2>&1")
                    .c_str());
    const std::string sig = b64_file(tmp / "pkg.tar.gz.minisig");
    const std::string key = b64_file(pub);

    // The feed in a child process, so that its copy of the package does not count here.
    int port_pipe[2], hold_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(hold_pipe) != 0) return 1;
    vc_test::TestCa ca;
    ca.write_pem(tmp / "ca.pem");
    pid_t child = ::fork();
    if (child == 0) {
        vc_test::FakeCloud feed{vc_test::FakeCloudTls{ca}};
        auto body = vc_test::read_file(tmp / "pkg.tar.gz");
        feed.set("GET", "/pkg", vc_test::FakeResponse::make(200, body, "application/octet-stream"));
        nlohmann::json doc{
            {"version", "1.1.0"},
            {"platforms", {{"linux-x86_64-tar", {{"url", feed.base_url() + "/pkg"}, {"signature", sig}}}}}};
        feed.set("GET", "/rorizar/pointer-stable-linux-x86_64/current/latest.json",
                 vc_test::FakeResponse::json(200, doc));
        auto port = feed.port();
        (void)!::write(port_pipe[1], &port, sizeof port);
        ::close(hold_pipe[1]);
        char c;
        (void)!::read(hold_pipe[0], &c, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(hold_pipe[0]);
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
    std::printf("feed on port %u\n", port);

    runtime::Runtime rt;
    auto state = std::make_shared<desktop::AppState>(tmp / "data", tmp / "logs", "1.0.0",
                                                     std::make_shared<platform::MemorySecretStore>());
    proxy_core::http::ClientOptions o;
    o.ca_file = tmp / "ca.pem";
    state->http_client->configure(o);
    desktop::updater::Config cfg;
    cfg.update_base = "https://127.0.0.1:" + std::to_string(port);
    cfg.pubkey = key;
    cfg.arch = "x86_64";
    desktop::updater::configure(cfg);

    auto seconds_since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // The check alone: the feed question and the release document, nothing downloaded.
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        rt.block_on(desktop::updater::run_check(nullptr, state, "stable", false));
        std::printf("check without download: %.1f ms\n", seconds_since(t0) * 1000);
    }
    // The transport alone, for comparison: the same download with its bytes dropped.
    for (int i = 0; i < 2; ++i) {
        std::size_t got = 0;
        const auto t0 = std::chrono::steady_clock::now();
        auto res = desktop::updater::download("https://127.0.0.1:" + std::to_string(port) + "/pkg", {}, o, {},
                                              [&](std::string_view bytes) {
                                                  got += bytes.size();
                                                  return true;
                                              });
        std::printf("download alone of %zu MB: %.2f s (status %ld)\n", got >> 20, seconds_since(t0), res ? *res : 0L);
    }
    // Check and staging, three times: each replaces the package staged before.
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        std::ofstream("/proc/self/clear_refs") << "5";  // peak RSS starts again from here
        const long before = status_kb("VmHWM:");
        const auto t0 = std::chrono::steady_clock::now();
        rt.block_on(desktop::updater::run_check(nullptr, state, "stable", true));
        const double took = seconds_since(t0);
        const long peak = status_kb("VmHWM:");
        auto status = *state->update_status.with([](desktop::UpdateStatus& s) { return s; });
        const std::string state_text(desktop::update_state_text(status.state));
        std::printf("check+stage of %zu MB: %.2f s (%.0f MB/s), state %s%s%s\n", kSize >> 20, took,
                    static_cast<double>(kSize >> 20) / took, state_text.c_str(), status.message ? ": " : "",
                    status.message ? status.message->c_str() : "");
        std::printf("  peak RSS before %ld kB, during %ld kB: grew %ld kB (package %zu kB) -> %s\n", before, peak,
                    peak - before, kSize >> 10,
                    (peak - before) < static_cast<long>(kSize >> 10) ? "goal met" : "goal missed");
        ok = ok && status.state == desktop::UpdateState::ready && (peak - before) < static_cast<long>(kSize >> 10);
    }
    ::close(hold_pipe[1]);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return ok ? 0 : 1;
}
