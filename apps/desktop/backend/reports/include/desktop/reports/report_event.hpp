// One error report as it leaves the process: its fields, the redaction every report passes before it is sent or
// held back, and its JSON form for the report service's envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy_core/records/json.hpp"

namespace desktop::sentry_report {

enum class Level { debug, info, warning, error, fatal };
std::string_view level_text(Level level);

struct ExceptionInfo {
    std::string type;
    std::optional<std::string> value;
    std::optional<std::string> module;
    // Where it was thrown: frames as the report service reads them, innermost last; empty when unknown.
    proxy_core::json::OJson frames = proxy_core::json::OJson::array();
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
    // Release, environment, contexts and breadcrumbs are those of the run the report describes (a crash read at
    // the next start), never filled in from the current one.
    bool own_scope = false;

    // Sets `name` to `value`, replacing an earlier value of that name.
    void set_tag(std::string name, std::string value);
    proxy_core::json::OJson to_json() const;
};

// Host name, user, extra data and debug metadata removed; message, exception values and tag values scrubbed;
// breadcrumbs keep no data and a scrubbed message. Idempotent.
Event redact_event(Event event);

// A breadcrumb as it may be kept: data removed; the message scrubbed when it is one of the program's own texts,
// else removed (the breadcrumb keeps its category and level).
Breadcrumb redact_breadcrumb(Breadcrumb crumb);

// Whether a log line's text is one of the program's own: its fixed text with nothing in it but numbers, ids and
// the program's or the system's own failure texts. Lines that can hold a file name, a patient's data or a text
// of the cloud are not, nor is any line this list does not know.
bool log_text_may_be_reported(std::string_view message);

}  // namespace desktop::sentry_report
