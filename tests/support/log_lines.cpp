#include "support/log_lines.hpp"

#include <memory>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace vc_test {
namespace {

// Installed while the program starts, once for all its test files: a second file replacing the default logger
// would leave the first one's ring empty.
const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> lines = [] {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));
    return sink;
}();

}  // namespace

std::vector<std::string> log_lines() { return lines->last_formatted(); }

bool logged(std::string_view text) {
    for (const auto& line : lines->last_formatted())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace vc_test
