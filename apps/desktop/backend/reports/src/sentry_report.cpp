/*
 * Keeps the process's one Reporter and passes the free functions on to it. init and init_with
 * build a new one and exchange it for the old; until then, or when building fails, a Reporter
 * without a client stands in, so callers need no null check. g_mutex guards the pointer, not the
 * work done through it.
 */
#include "desktop/reports/sentry_report.hpp"

#include "proxy_core/cloud/variant.hpp"
#include "sentry_internal.hpp"

namespace desktop::sentry_report {

namespace {

std::mutex g_mutex;
std::shared_ptr<Reporter> g_reporter;

}  // namespace

std::shared_ptr<Reporter> reporter() {
    std::lock_guard lock(g_mutex);
    if (!g_reporter) g_reporter = Reporter::without_client();
    // The caller's own shared_ptr keeps this Reporter alive even if install exchanges it during
    // the call.
    return g_reporter;
}

namespace {

std::optional<std::string> install(std::expected<std::unique_ptr<Reporter>, std::string> made) {
    std::shared_ptr<Reporter> next;
    std::optional<std::string> status;
    if (made) {
        next = std::move(*made);
    } else {
        next = Reporter::without_client();
        status = made.error();
    }
    std::shared_ptr<Reporter> old;
    {
        std::lock_guard lock(g_mutex);
        old = std::exchange(g_reporter, next);
    }
    // Outside g_mutex, because shutdown joins the sender's thread; new calls already reach the
    // next Reporter. A limit of 0 does not wait for the queue to drain.
    if (old) old->shutdown(std::chrono::milliseconds(0));
    return status;
}

}  // namespace

std::optional<std::string> init(std::string_view release) {
    ClientOptions options;
    options.dsn = build_dsn().value_or("");
    options.release = std::string(release);
    options.environment = proxy_core::environment();
    return install(Reporter::create(std::move(options)));
}

std::optional<std::string> init_with(ClientOptions options) { return install(Reporter::create(std::move(options))); }

void enable(bool enabled) { reporter()->enable(enabled); }
void capture(Event event) { reporter()->capture(std::move(event)); }
Gate gate() { return reporter()->gate(); }

void add_breadcrumb(Level level, std::string_view category, std::string_view message) {
    Breadcrumb b;
    b.type = "log";
    b.level = level;
    b.category = std::string(category);
    b.message = std::string(message);
    reporter()->add_breadcrumb(std::move(b));
}

void shutdown() { reporter()->shutdown(std::chrono::seconds(1)); }

}  // namespace desktop::sentry_report
