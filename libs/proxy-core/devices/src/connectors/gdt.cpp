/*
 * Wraps the connector's blocking bodies in tasks; starting and cancelling an examination run on
 * the blocking pool.
 */
#include "proxy_core/devices/connectors/gdt.hpp"

#include "runtime/blocking.hpp"

namespace proxy_core {

GdtConnector::GdtConnector(std::filesystem::path spool_dir, std::shared_ptr<EventBuffer> events, GdtTiming timing)
    : spool_dir_(std::move(spool_dir)), events_(std::move(events)), timing_(timing) {}

std::string_view GdtConnector::kind() const { return "gdt"; }

Capabilities GdtConnector::capabilities() const { return Capabilities{true, true}; }

// Runs the blocking body inside the calling coroutine, so it holds up that thread for as long as
// it takes.
Task<ConnectorResult> GdtConnector::validate_config(const DeviceConfig& device) {
    co_return validate_config_blocking(device);
}

// The request file is written durably (synced, renamed, its folder synced): on the blocking pool.
Task<ConnectorResult> GdtConnector::start_exam(const Job& job, const DeviceConfig& device) {
    // Captures `job` and `device` by reference: the caller must keep both alive until the task has
    // finished.
    auto write = [this, &job, &device] { return start_exam_blocking(job, device); };
    co_return co_await runtime::spawn_blocking(std::move(write));
}

Task<ConnectorResult> GdtConnector::cancel_exam(const Job& job, const DeviceConfig& device) {
    auto withdraw = [this, &job, &device] { return cancel_exam_blocking(job, device); };
    co_return co_await runtime::spawn_blocking(std::move(withdraw));
}

}  // namespace proxy_core
