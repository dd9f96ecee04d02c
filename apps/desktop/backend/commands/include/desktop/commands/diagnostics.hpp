// The export of the diagnostic bundle: the command reads what only the running application knows (version,
// start time, the accounts' link state) and hands it, with the stores' contents gathered on the blocking pool,
// to the bundle writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/app_core.hpp"
#include "desktop/core/dispatcher.hpp"
#include "desktop/core/state.hpp"
#include "proxy_core/engine/diagnostics.hpp"
#include "runtime/core.hpp"

namespace desktop {

// The accounts' link state as the export needs it.
struct LinkFacts {
    bool paired = false;  // at least one binding is stored
    bool engine_running = false;
    std::vector<proxy_core::diagnostics::BindingFacts> accounts;  // in the token store's order
};

// The link status as the export needs it; waits for the engine slot's lock as the link status does.
runtime::Task<LinkFacts> export_link_facts(std::shared_ptr<AppState> state);

// "revoked" when any account ended so, else "reonboarding_required" when any did, else none.
std::optional<std::string> summarised_exit(const std::vector<proxy_core::diagnostics::BindingFacts>& accounts);

// Fills the bundle's input from the stores, the event log and the environment and writes the bundle to `dest`.
// Blocks: callers run it on the blocking pool. Fails with "Diagnose-Bundle konnte nicht erstellt werden: {}".
std::expected<proxy_core::diagnostics::BundleSummary, std::string> core_export_debug_bundle(
    const AppCore& core, const std::filesystem::path& dest, std::string version, std::uint64_t started_at_unix,
    bool paired, bool engine_running, std::optional<std::string> last_exit,
    std::vector<proxy_core::diagnostics::BindingFacts> bindings);

// The command: `dest` is the path the save dialog returned.
runtime::Task<Reply> export_debug_bundle(Ctx ctx, std::string dest);

}  // namespace desktop
