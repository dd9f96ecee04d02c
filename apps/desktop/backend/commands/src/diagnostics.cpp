/*
 * Collects the state of the app into a debug bundle and writes it to a path the caller chooses.
 * The handler first awaits the link status, takes the start time and picks one exit reason, then
 * hands all of it to a job on the blocking pool. That job adds the environment overrides, the
 * stored devices with their schemas, the settings and recent events, and writes the bundle. An
 * unreadable store is recorded in the bundle instead of ending the export.
 */
#include "desktop/commands/diagnostics.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

#include "desktop/core/link_status.hpp"
#include "desktop/core/app_info.hpp"
#include "desktop/core/lifecycle.hpp"
#include "proxy_core/devices/connector.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/records/text.hpp"
#include "runtime/blocking.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace diag = proxy_core::diagnostics;

namespace {

constexpr std::string_view kExportFailed = "Diagnose-Bundle konnte nicht erstellt werden";

// The overrides of the cloud variant that are set, in a fixed order; a value that is no UTF-8 is left out.
std::vector<std::pair<std::string, std::string>> variant_env() {
    std::vector<std::pair<std::string, std::string>> env;
    for (const char* name : {"VARTEL_BASE_URL", "VARTEL_CLIENT_ID"}) {
        const char* value = std::getenv(name);
        // getenv gives null for an unset variable, which is skipped. A set value is copied into
        // the list, as the pointer itself belongs to the environment.
        if (value && proxy_core::is_valid_utf8(value)) env.emplace_back(name, value);
    }
    return env;
}

}  // namespace

runtime::Task<LinkFacts> export_link_facts(std::shared_ptr<AppState> state) {
    LinkStatus status = co_await core_get_link_status(std::move(state));
    LinkFacts facts;
    facts.paired = status.paired;
    facts.engine_running = status.engine_running;
    // Carries over just the tenant, the connection flag and the last exit of each account, in the
    // order of the status.
    for (auto& a : status.accounts) facts.accounts.push_back({a.tenant_id, a.connected, a.last_exit});
    co_return facts;
}

std::optional<std::string> summarised_exit(const std::vector<diag::BindingFacts>& accounts) {
    // The reasons form the outer loop, so their rank counts and not the order of the accounts: if
    // the first account has "reonboarding_required" and the second "revoked", the result is
    // "revoked". Any other exit reason gives no summary.
    for (const char* reason : {"revoked", "reonboarding_required"}) {
        for (const auto& a : accounts)
            if (a.last_exit == reason) return std::string(reason);
    }
    return std::nullopt;
}

std::expected<diag::BundleSummary, std::string> core_export_debug_bundle(
    const AppCore& core, const fs::path& dest, std::string version, std::uint64_t started_at_unix, bool paired,
    bool engine_running, std::optional<std::string> last_exit, std::vector<diag::BindingFacts> bindings) {
    diag::BundleInput in;
    in.env = variant_env();
    auto registry = build_registry_with_spool(core.spool_dir);
    // A failed load puts its error text in place of the snapshot, and the rest of the bundle is
    // still filled and written.
    if (auto loaded = core.settings_store->load()) {
        diag::StoreSnapshot snapshot;
        for (auto& device : loaded->first) {
            // Has to come before the device is moved into the snapshot. A device whose connector
            // is not in the registry is still included, with an empty schema.
            auto connector = registry->get(device.connector);
            std::optional<proxy_core::Schema> schema;
            if (connector) schema = connector->config_schema();
            snapshot.devices.emplace_back(std::move(device), std::move(schema));
        }
        snapshot.settings = std::move(loaded->second);
        in.store = std::move(snapshot);
    } else {
        in.store = std::unexpected(loaded.error().message());
    }
    in.log_dir = core.log_dir;
    in.spool_dir = core.spool_dir;
    in.queue_path = core.queue_path;
    in.app_version = std::move(version);
    in.os = "linux";
    in.arch = std::string(build_arch());
    in.started_at_unix = started_at_unix;
    in.paired = paired;
    in.engine_running = engine_running;
    in.last_exit = std::move(last_exit);
    in.bindings = std::move(bindings);
    in.events = core.events->recent(500);
    // Writing the bundle over the settings, the queue or a log would destroy what it is meant to show.
    in.protected_dirs = {core.data_dir, core.log_dir, core.spool_dir, core.archive_dir, core.queue_path.parent_path()};

    auto written = diag::write_debug_bundle(std::move(in), dest);
    if (!written) {
        // The log keeps the system's own words; the page reads the German text.
        spdlog::error("Diagnose-Bundle konnte nicht geschrieben werden: {}", written.error().log_text());
        return std::unexpected(std::string(kExportFailed) + ": " + written.error().message());
    }
    return std::move(*written);
}

runtime::Task<Reply> export_debug_bundle(Ctx ctx, std::string dest) {
    // The reference stays valid across the awaits because ctx, kept in the coroutine's frame,
    // holds the state.
    const AppState& state = *ctx.state;
    LinkFacts link = co_await export_link_facts(ctx.state);
    auto started = unix_seconds(state.started_at);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // Worked out now, because the next statement moves link with its accounts into the job.
    auto last_exit = summarised_exit(link.accounts);

    // The job holds its inputs as its own captures and needs none of this coroutine's locals. It
    // moves those captures on when called, hence mutable, and so is good for one run only.
    auto job = [work = core(state), dest = fs::path(std::move(dest)), version = std::string(package_version()),
                started = *started, link = std::move(link), last_exit = std::move(last_exit)]() mutable {
        return core_export_debug_bundle(work, dest, std::move(version), started, link.paired, link.engine_running,
                                        std::move(last_exit), std::move(link.accounts));
    };
    // Keeps two failures apart: empty means the job threw and the cause is only in the log, while
    // a filled one holds either the summary or the export's own error text.
    std::optional<std::expected<diag::BundleSummary, std::string>> result;
    try {
        result = co_await runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        spdlog::error("Diagnose-Bundle: Hintergrundarbeit abgebrochen: {}", e.what());
    } catch (...) {
        spdlog::error("Diagnose-Bundle: Hintergrundarbeit abgebrochen");
    }
    if (!result) co_return std::unexpected(std::string(kExportFailed));
    if (!*result) co_return std::unexpected(std::move(result->error()));
    co_return (*result)->to_json();
}

}  // namespace desktop
