/*
 * Turns the file a crashed run left behind into a fatal event that describes that run. Its first
 * three lines give kind, type and time, the "frame" lines give the stack, and the JSON after
 * "scope" holds release, contexts, tags, breadcrumbs and session as last published before the
 * crash. Without a crash file path set beforehand nothing happens. The file is removed once read;
 * then the event goes through capture, followed by the closing of the session that was open.
 */
#include "desktop/reports/sentry_report.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sentry_internal.hpp"

namespace desktop::sentry_report {

namespace {

Level level_named(std::string_view text) {
    // Inverse of level_text; a name that matches no level counts as error.
    for (Level l : {Level::debug, Level::info, Level::warning, Level::error, Level::fatal})
        if (level_text(l) == text) return l;
    return Level::error;
}

}  // namespace

void Reporter::send_held_crash() {
    std::optional<std::filesystem::path> file;
    {
        std::lock_guard lock(mutex_);
        file = crash_file_;
    }
    if (!file) return;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return;
    std::string kind, type, when, line;
    std::getline(in, kind);
    std::getline(in, type);
    std::getline(in, when);
    OJson frames = OJson::array();
    while (std::getline(in, line) && line != "scope") {
        if (!line.starts_with("frame ")) continue;
        std::istringstream fields(line.substr(6));
        std::string address, image, rest;
        // In "frame 0x20 0x10 app\tmain" the two addresses are read as words. The remainder "
        // app\tmain" is taken as a line, so module names with blanks survive, and the tab splits
        // it into "app" and "main".
        fields >> address >> image;
        std::getline(fields, rest);
        if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        const auto tab = rest.find('\t');
        OJson f{{"instruction_addr", address}, {"image_addr", image}};
        if (std::string module = rest.substr(0, tab); !module.empty()) f["package"] = module;
        if (tab != std::string::npos && tab + 1 < rest.size()) f["function"] = rest.substr(tab + 1);
        frames.push_back(std::move(f));
    }
    std::ostringstream rest;
    rest << in.rdbuf();
    in.close();
    std::error_code ec;
    // Removed before the content is judged, so a damaged file does not come up again at the next
    // start; a failed removal is ignored.
    std::filesystem::remove(*file, ec);
    if (kind != "signal" && kind != "exception") return;
    // The service lists frames innermost last.
    std::reverse(frames.begin(), frames.end());
    // Parsing without exceptions: a cut-off or empty scope becomes an empty object, and the crash
    // is still sent with its type and frames.
    OJson scope = proxy_core::json::OJson::parse(rest.str(), nullptr, false);
    if (!scope.is_object()) scope = OJson::object();

    Event e;
    e.own_scope = true;
    e.level = Level::fatal;
    e.message = kind == "signal" ? "Absturz (" + type + ")" : "Unbehandelte Ausnahme";
    e.exceptions.push_back(ExceptionInfo{type, std::nullopt, std::nullopt, std::move(frames)});
    e.fingerprint = {"panic", type};
    // Text without digits gives 0 and leaves the event's own default timestamp.
    if (auto t = std::strtoll(when.c_str(), nullptr, 10); t > 0) e.timestamp = static_cast<double>(t);
    e.release = scope.value("release", "");
    e.environment = scope.value("environment", "");
    if (scope.contains("contexts") && scope["contexts"].is_object()) e.contexts = scope["contexts"];
    if (scope.contains("tags") && scope["tags"].is_object())
        for (const auto& [n, v] : scope["tags"].items())
            if (v.is_string()) e.set_tag(n, v.get<std::string>());
    // Set after the stored tags, so that it replaces a "code" tag among them.
    e.set_tag("code", "panic");
    if (scope.contains("breadcrumbs") && scope["breadcrumbs"].is_array()) {
        for (const auto& b : scope["breadcrumbs"]) {
            if (!b.is_object()) continue;
            Breadcrumb c;
            c.timestamp = b.value("timestamp", 0.0);
            c.type = b.value("type", "default");
            c.category = b.value("category", "");
            c.level = level_named(b.value("level", "error"));
            if (b.contains("message") && b["message"].is_string()) c.message = b["message"].get<std::string>();
            e.breadcrumbs.push_back(std::move(c));
        }
    }
    capture(std::move(e));
    // The crashed run's session ends here, as crashed, with its own start.
    if (scope.contains("session") && scope["session"].is_object()) {
        const auto& s = scope["session"];
        if (s.value("sid", "").size() > 0)
            enqueue(session_envelope(s.value("sid", ""), s.value("started", ""), "crashed", false, 1));
    }
}

}  // namespace desktop::sentry_report
