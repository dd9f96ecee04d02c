#include "desktop/sentry_report.hpp"

namespace desktop::sentry_report {

// No client until error reports are built: every report is dropped.
std::optional<std::string> init(std::string_view) {
    return std::string("Fehlerberichte sind in diesem Bau nicht konfiguriert");
}

void enable(bool) {}

void add_breadcrumb(Level, std::string_view, std::string_view) {}

void shutdown() {}

}  // namespace desktop::sentry_report
