/*
 * Deletes the local data of the app and, beforehand, counts what would be lost. The reset works in
 * a strict order: it shuts out pairing, stops the engine, purges the stores and directories, then
 * removes a staged update. Two locks keep other work out meanwhile, and the first failing step
 * ends the reset with its message, without undoing the steps before it.
 */
#include "desktop/commands/reset.hpp"

#include <system_error>

#include <spdlog/spdlog.h>

#include "desktop/core/lifecycle.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/store/queue.hpp"

namespace desktop {

using proxy_core::EventLevel;
using proxy_core::json::OJson;

// Reads the queue without changing it. A queue file that is absent, or whose presence cannot be
// determined, is no error: the pending count then keeps its default. A file that exists but cannot
// be read does fail the preview.
std::expected<PreviewCounters, std::string> core_reset_preview(const AppCore& core) {
    PreviewCounters out;
    std::error_code ec;
    if (std::filesystem::exists(core.queue_path, ec)) {
        auto stats = proxy_core::stats_readonly(core.queue_path);
        if (!stats) return std::unexpected(stats.error().message());
        out.pending_results = stats->results_pending_upload;
    }
    out.open_jobs = proxy_core::open_job_count_readonly(core.queue_path);
    return out;
}

// A missing directory counts as success, so a reset without a staged update, or a repeated one,
// passes. The error code overload reports failures as a value instead of throwing.
std::expected<void, std::string> clear_staged_update(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::remove_all(data_dir / "updates", ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return {};
}

runtime::Task<std::expected<void, std::string>> core_reset_all_local_data(std::shared_ptr<AppState> state) {
    // A pairing under way ends here: a poll in flight finishes first (its binding goes with the purge below),
    // and no later poll finds its code.
    co_await state->pairing_poll->lock();
    // Held until the function returns, so no poll can store a new binding while the stores are
    // being emptied or right after.
    runtime::AsyncMutex::Guard no_pairing(state->pairing_poll);
    {
        auto slot = co_await state->activation.lock();
        slot->reset();
    }
    {
        // Stop and purge share one hold of this lock. Were it released in between, an engine start
        // waiting for it could open the files again before they are deleted.
        co_await state->lifecycle->lock();
        runtime::AsyncMutex::Guard lifecycle(state->lifecycle);
        // Every task of the run has ended when the stop returns, so nothing holds the files below any more.
        co_await stop_engine_locked(*state);
        auto purged =
            proxy_core::purge_all(state->queue_path, *state->settings_store, *state->token_store, state->spool_dir,
                                  state->archive_dir, proxy_core::archived_files_remover(*state->settings_store));
        // The engine is already stopped at this point and is not started again here. The staged
        // update is still in place, and no reset event is written.
        if (!purged) {
            spdlog::error("Lokale Daten konnten nicht gelöscht werden: {}", purged.error().message());
            co_return std::unexpected(purged.error().message());
        }
    }
    // By now the stores are empty. An error here means only the update directory is left over, and
    // the reset can be run again to remove it.
    if (auto cleared = clear_staged_update(state->data_dir); !cleared) {
        spdlog::error("Abgelegtes Update konnte nicht gelöscht werden: {}", cleared.error());
        co_return std::unexpected(std::move(cleared.error()));
    }
    state->events->push_entry(std::nullopt, EventLevel::info, "local_data_reset", "Vartel Rorizar zurückgesetzt");
    co_return std::expected<void, std::string>{};
}

runtime::Task<Reply> reset_all_local_data(Ctx ctx) {
    auto done = co_await core_reset_all_local_data(ctx.state);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return OJson(nullptr);
}

runtime::Task<Reply> reset_preview(Ctx ctx) {
    auto counters = core_reset_preview(core(*ctx.state));
    if (!counters) co_return std::unexpected(std::move(counters.error()));
    co_return counters->to_json();
}

}  // namespace desktop
