// One error report as it leaves the process: its fields, the redaction every report passes before it is sent or
// held back, and its JSON form for the report service's envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy_core/json.hpp"

namespace desktop::sentry_report {

enum class Level { debug, info, warning, error, fatal };
std::string_view level_text(Level level);

struct ExceptionInfo {
    std::string type;
    std::optional<std::string> value;
    std::optional<std::string> module;
};

struct Breadcrumb {
    double timestamp = 0;  // Unix seconds
    std::string type = "default";
    std::string category;
    Level level = Level::info;
    std::optional<std::string> message;
    proxy_core::json::OJson data = proxy_core::json::OJson::object();
};

struct Event {
    std::string event_id;  // 32 lower-case hex digits
    double timestamp = 0;  // Unix seconds
    Level level = Level::error;
    std::optional<std::string> message;
    std::vector<std::string> fingerprint;
    std::vector<std::pair<std::string, std::string>> tags;  // in the order set; a name at most once
    std::vector<ExceptionInfo> exceptions;
    std::vector<Breadcrumb> breadcrumbs;
    proxy_core::json::OJson contexts = proxy_core::json::OJson::object();
    std::optional<std::string> server_name;
    std::optional<proxy_core::json::OJson> user;
    proxy_core::json::OJson extra = proxy_core::json::OJson::object();
    proxy_core::json::OJson debug_meta = proxy_core::json::OJson::object();
    std::string release;
    std::string environment;

    // Sets `name` to `value`, replacing an earlier value of that name.
    void set_tag(std::string name, std::string value);
    proxy_core::json::OJson to_json() const;
};

// Host name, user, extra data and debug metadata removed; message, exception values and tag values scrubbed;
// breadcrumbs keep no data and a scrubbed message. Idempotent.
Event redact_event(Event event);

// A breadcrumb as it may be kept: message scrubbed, data removed.
Breadcrumb redact_breadcrumb(Breadcrumb crumb);

}  // namespace desktop::sentry_report
