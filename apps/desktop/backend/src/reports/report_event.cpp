/*
 * Holds the steps an event goes through before it is sent: tags are set, private parts are taken
 * out, and the rest is written as JSON. redact_event works on its own copy and must run before
 * to_json, which writes whatever the event still holds. redact_breadcrumb serves both the single
 * breadcrumb and the whole event.
 */
#include "desktop/report_event.hpp"

#include <cmath>

#include "desktop/scrub.hpp"

namespace desktop::sentry_report {

using proxy_core::json::OJson;

std::string_view level_text(Level level) {
    switch (level) {
    case Level::debug:
        return "debug";
    case Level::info:
        return "info";
    case Level::warning:
        return "warning";
    case Level::error:
        return "error";
    case Level::fatal:
        return "fatal";
    }
    // Reached for a value outside the enumerators, for instance one cast from a number.
    return "error";
}

// Keeps each name once when tags are added through here: a second value replaces the first in its
// old place.
void Event::set_tag(std::string name, std::string value) {
    for (auto& [n, v] : tags) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    tags.emplace_back(std::move(name), std::move(value));
}

namespace {

// Texts that are no valid UTF-8 would make the JSON writer throw: replaced, never dropped.
OJson text(const std::string& s) { return OJson(s); }

// Cuts instead of rounding, so a time does not move into the future: 12.3456 becomes 12345 ms and
// then 12.345.
double whole_ms(double t) { return std::floor(t * 1000.0) / 1000.0; }

}  // namespace

// Optional parts that are empty are left out, while "tags" is written even when it is an empty
// object.
OJson Event::to_json() const {
    OJson o = OJson::object();
    o["event_id"] = event_id;
    o["timestamp"] = whole_ms(timestamp);
    o["platform"] = "native";
    o["level"] = std::string(level_text(level));
    o["logger"] = "vartel-connect";
    if (!release.empty()) o["release"] = release;
    if (!environment.empty()) o["environment"] = environment;
    if (server_name) o["server_name"] = *server_name;
    if (message) o["message"] = OJson{{"formatted", text(*message)}};
    if (!fingerprint.empty()) o["fingerprint"] = fingerprint;
    OJson t = OJson::object();
    for (const auto& [n, v] : tags) t[n] = text(v);
    o["tags"] = std::move(t);
    if (!exceptions.empty()) {
        OJson values = OJson::array();
        for (const auto& e : exceptions) {
            OJson x = OJson::object();
            x["type"] = e.type;
            if (e.value) x["value"] = text(*e.value);
            if (e.module) x["module"] = *e.module;
            values.push_back(std::move(x));
        }
        o["exception"] = OJson{{"values", std::move(values)}};
    }
    if (!breadcrumbs.empty()) {
        OJson values = OJson::array();
        for (const auto& b : breadcrumbs) {
            OJson x = OJson::object();
            x["timestamp"] = whole_ms(b.timestamp);
            x["type"] = b.type;
            x["category"] = b.category;
            x["level"] = std::string(level_text(b.level));
            if (b.message) x["message"] = text(*b.message);
            if (!b.data.empty()) x["data"] = b.data;
            values.push_back(std::move(x));
        }
        o["breadcrumbs"] = OJson{{"values", std::move(values)}};
    }
    if (!contexts.empty()) o["contexts"] = contexts;
    if (user) o["user"] = *user;
    if (!extra.empty()) o["extra"] = extra;
    if (!debug_meta.empty()) o["debug_meta"] = debug_meta;
    return o;
}

// The text is kept in scrubbed form; the data object is emptied whole, because its fields have no
// fixed shape to scrub by.
Breadcrumb redact_breadcrumb(Breadcrumb crumb) {
    if (crumb.message) crumb.message = scrub::scrub_text(*crumb.message);
    crumb.data = OJson::object();
    return crumb;
}

// Whole fields are cleared where no scrubbed form is of use; tag values are also cut to 64
// characters by scrub_tag_value.
Event redact_event(Event event) {
    event.server_name.reset();
    event.user.reset();
    event.extra = OJson::object();
    event.debug_meta = OJson::object();
    if (event.message) event.message = scrub::scrub_text(*event.message);
    for (auto& e : event.exceptions) {
        if (e.value) e.value = scrub::scrub_text(*e.value);
    }
    for (auto& [name, value] : event.tags) value = scrub::scrub_tag_value(value);
    // Breadcrumbs are scrubbed when recorded; again here, so that no path around that step lets data through.
    for (auto& b : event.breadcrumbs) b = redact_breadcrumb(std::move(b));
    return event;
}

}  // namespace desktop::sentry_report
