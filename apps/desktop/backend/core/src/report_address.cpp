/*
 * Chooses where error reports go: a VC_SENTRY_DSN defined at build time decides alone, even when
 * empty or a placeholder gives none; otherwise proxy_core supplies it.
 */
#include "desktop/core/report_address.hpp"

#include <string_view>

#include "proxy_core/cloud/variant.hpp"

namespace desktop::sentry_report {

std::optional<std::string> build_dsn() {
#ifdef VC_SENTRY_DSN
    std::string_view dsn = VC_SENTRY_DSN;
    if (dsn.empty() || dsn.find("PLATZHALTER") != std::string_view::npos) return std::nullopt;
    return std::string(dsn);
#else
    if (auto dsn = proxy_core::sentry_dsn()) return std::string(*dsn);
    return std::nullopt;
#endif
}

}  // namespace desktop::sentry_report
