#include "proxy_core/devices/connectors/gdt.hpp"

namespace proxy_core {

GdtConnector::GdtConnector(std::filesystem::path spool_dir, std::shared_ptr<EventBuffer> events, GdtTiming timing)
    : spool_dir_(std::move(spool_dir)), events_(std::move(events)), timing_(timing) {}

std::string_view GdtConnector::kind() const { return "gdt"; }

Capabilities GdtConnector::capabilities() const { return Capabilities{true, true}; }

Task<ConnectorResult> GdtConnector::validate_config(const DeviceConfig& device) {
    co_return validate_config_blocking(device);
}

Task<ConnectorResult> GdtConnector::start_exam(const Job& job, const DeviceConfig& device) {
    co_return start_exam_blocking(job, device);
}

Task<ConnectorResult> GdtConnector::cancel_exam(const Job& job, const DeviceConfig& device) {
    co_return cancel_exam_blocking(job, device);
}

}  // namespace proxy_core
