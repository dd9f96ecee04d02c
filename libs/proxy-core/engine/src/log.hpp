// The engine's logger: the default logger's sinks under the name "proxy_core::engine".
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace proxy_core::engine::detail {

inline spdlog::logger& log() {
    static std::shared_ptr<spdlog::logger> logger = spdlog::default_logger()->clone("proxy_core::engine");
    return *logger;
}

}  // namespace proxy_core::engine::detail
