// The hand-over of a binding's stored results to its upload worker, at loop start and after a reconnection.
#pragma once

#include <string>

#include "proxy_core/engine.hpp"

namespace proxy_core::engine {

// Sends the id of every result of the binding that still waits for its upload into the binding's upload
// channel, waiting for room; nothing when the binding has no runtime.
runtime::Task<void> enqueue_pending_uploads(EngineCtx& ctx, std::string tenant_id);

}  // namespace proxy_core::engine
