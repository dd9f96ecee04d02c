// One update check with download in a process of its own, for the kill test: stage_child <data> <feed base>
// <CA file> <public key>. Exits 0 once the check is over.
#include <memory>

#include "desktop/updater/updater.hpp"
#include "platform/secret_store.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    auto state = std::make_shared<desktop::AppState>(argv[1], std::filesystem::path(argv[1]) / "logs", "1.0.0",
                                                     std::make_shared<platform::MemorySecretStore>());
    proxy_core::http::ClientOptions o;
    o.ca_file = argv[3];
    state->http_client->configure(o);
    desktop::updater::Config cfg;
    cfg.update_base = argv[2];
    cfg.pubkey = argv[4];
    cfg.arch = "x86_64";
    desktop::updater::configure(cfg);
    runtime::Runtime rt;
    rt.block_on(desktop::updater::run_check(nullptr, state, "beta", true));
    return 0;
}
