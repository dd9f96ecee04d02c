#include "proxy_core/engine_upload.hpp"

#include "log.hpp"

namespace proxy_core::engine {

using detail::log;

runtime::Task<void> enqueue_pending_uploads(EngineCtx& ctx, std::string tenant_id) {
    BindingRuntime* b = ctx.binding(tenant_id);
    if (!b || !b->uploads) co_return;
    auto pending = ctx.queue->results_pending_upload(tenant_id);
    if (!pending) {
        log().warn("Ausstehende Ergebnisse nicht lesbar: {} tenant_id={}", pending.error().message(), tenant_id);
        co_return;
    }
    if (pending->empty()) co_return;
    log().debug("{} ausstehende(s) Ergebnis(se) eingereiht tenant_id={}", pending->size(), tenant_id);
    runtime::Sender<Uuid> uploads = *b->uploads;  // the runtime may be torn down while a send waits
    for (const auto& row : *pending) (void)co_await uploads.send(row.uuid);
}

}  // namespace proxy_core::engine
