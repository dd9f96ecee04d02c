/*
 * Takes calls from the page, checks their form and size, and passes them to a built-in plugin
 * command or to the program's dispatcher. Answers travel back through the respond callback as JSON
 * text or as an error message, for opening and dialogs after the call has already returned.
 * Refused addresses, paths and command names are logged shortened, while the page gets a fixed or
 * checked text.
 */
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "desktop/shell/dialogs.hpp"
#include "desktop/shell/opener.hpp"
#include "gtk_shell_window.hpp"
#include "proxy_core/records/json.hpp"

namespace desktop::shell {

namespace {

using nlohmann::json;

// Bounds of what the page may hand in: arguments of a call and their nesting.
// The page sends at most kMaxCallText characters, each at most three bytes of UTF-8.
constexpr std::size_t kMaxArgsBytes = 3 * kMaxCallText;

// The page's call could not be read; the text names no command (a person never sees one) and echoes nothing.
std::string args_error(std::string_view detail) { return "Ungültige Angaben: " + std::string(detail); }

// A member of another type counts as absent: for {"title": 5} the result is empty, and no
// exception is thrown as a direct conversion would do.
std::optional<std::string> text_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Reads leniently: unusable entries are skipped and the dialog still opens. From {"name": "Bild",
// "extensions": ["png", 7]} comes a filter "Bild" with just "png"; a filter object without a name
// is kept with an empty one.
DialogOptions dialog_options(const json& o) {
    DialogOptions d;
    if (auto t = text_member(o, "title")) d.title = *t;
    if (auto p = text_member(o, "defaultPath")) d.default_path = *p;
    if (auto f = o.find("filters"); f != o.end() && f->is_array()) {
        for (const auto& filter : *f) {
            if (!filter.is_object()) continue;
            FileFilter ff;
            if (auto n = text_member(filter, "name")) ff.name = *n;
            if (auto e = filter.find("extensions"); e != filter.end() && e->is_array()) {
                for (const auto& ext : *e) {
                    if (ext.is_string()) ff.extensions.push_back(ext.get<std::string>());
                }
            }
            d.filters.push_back(std::move(ff));
        }
    }
    return d;
}

}  // namespace

// One call {cmd, args} of the page to its command.
void GtkShellWindow::route(JSCValue* message, Respond respond) {
    char* cmd_text = nullptr;
    // A missing property reads as undefined, so it fails the string test and ends in the same
    // answer as a message that is no object.
    if (jsc_value_is_object(message)) {
        JSCValue* cmd_value = jsc_value_object_get_property(message, "cmd");
        if (jsc_value_is_string(cmd_value)) cmd_text = jsc_value_to_string(cmd_value);
        g_object_unref(cmd_value);
    }
    if (!cmd_text) {
        respond(std::unexpected(std::string("Ungültige Angaben: der Befehlsname fehlt")));
        return;
    }
    std::string name = cmd_text;
    g_free(cmd_text);
    JSCValue* args_value = jsc_value_object_get_property(message, "args");
    // Left-out arguments become an empty object, so commands without arguments need not send any.
    char* args_text = jsc_value_is_undefined(args_value) ? nullptr : jsc_value_to_json(args_value, 0);
    g_object_unref(args_value);
    std::string args = args_text ? args_text : "{}";
    g_free(args_text);

    // The length is tested first, so the nesting scan never runs over an oversized text. Both come
    // before any parsing, because deep nesting could exhaust the stack of a recursive reader.
    if (args.size() > kMaxArgsBytes || proxy_core::json::nesting_exceeded_at(args)) {
        respond(std::unexpected(args_error("zu groß oder zu tief verschachtelt")));
    } else if (is_plugin_command(name)) {
        if (is_allowed_plugin_command(name)) {
            run_plugin(name, args, respond);
        } else {
            spdlog::warn("Befehl der Seite nicht freigegeben: {}", log_text(name));
            respond(std::unexpected(std::string(kCommandNotAllowed)));
        }
    } else if (!options_.dispatcher || !options_.dispatcher(name, args, respond)) {
        spdlog::warn("Unbekannter Befehl der Seite: {}", log_text(name));
        respond(std::unexpected(std::string(kUnknownCommand)));
    }
}

// Expects a name that route() has already found allowed, and arguments within its limits. Each
// branch answers at once on bad input and otherwise leaves the answer to an asynchronous callback.
void GtkShellWindow::run_plugin(const std::string& name, const std::string& args_text, const Respond& respond) {
    auto parsed = proxy_core::json::parse(args_text);
    if (!parsed || !parsed->is_object()) {
        respond(std::unexpected(args_error("kein Objekt")));
        return;
    }
    const json& args = *parsed;
    // GIO's reasons are English: they go to the log, the page gets its German text.
    auto done_as = [respond](std::string failed) {
        return [respond, failed = std::move(failed)](std::expected<void, std::string> r) {
            if (r) return respond(BridgeResult("null"));
            spdlog::warn("{}: {}", failed, log_text(r.error()));
            respond(std::unexpected(failed));
        };
    };
    if (name == kOpenUrl) {
        auto url = text_member(args, "url");
        if (!url) return respond(std::unexpected(args_error("die Adresse fehlt")));
        // The check stands before the opener, so a refused address never leaves the program; the
        // page gets the check's own reason.
        if (auto ok = check_page_url(*url, options_.mail_addresses); !ok) {
            spdlog::warn("Adresse der Seite nicht geöffnet: {}", log_text(*url));
            return respond(std::unexpected(ok.error()));
        }
        open_uri_async(*url, done_as("Die Adresse konnte nicht geöffnet werden"));
    } else if (name == kRevealItem) {
        auto it = args.find("paths");
        if (it == args.end() || !it->is_array() || it->empty())
            return respond(std::unexpected(args_error("die Pfade fehlen")));
        std::vector<std::filesystem::path> paths;
        // All or nothing: one bad entry refuses the whole call. With ["/a", 5] the second entry
        // ends it, and "/a" is not shown even if it passed the check.
        for (const auto& p : *it) {
            if (!p.is_string()) return respond(std::unexpected(args_error("ein Pfad ist kein Text")));
            const auto text = p.get<std::string>();
            if (auto ok = check_page_path(text, options_.named_folders); !ok) {
                spdlog::warn("Pfad der Seite nicht angezeigt: {}", log_text(text));
                return respond(std::unexpected(ok.error()));
            }
            paths.emplace_back(text);
        }
        reveal_async(std::move(paths), done_as("Der Ordner konnte nicht angezeigt werden"));
    } else {
        // Any allowed name other than the two above lands here, and one that is not the save
        // dialog opens a file or folder chooser. A new plugin command therefore needs its own
        // branch before this one.
        json options = json::object();
        if (auto it = args.find("options"); it != args.end() && it->is_object()) options = *it;
        auto chosen = [respond](std::optional<std::filesystem::path> p) {
            // No chosen path becomes the JSON null. A path is dumped as a JSON string, so
            // /tmp/a.txt arrives in quotes and special characters are escaped.
            respond(BridgeResult(p ? json(p->string()).dump() : std::string("null")));
        };
        const bool directory = options.value("directory", false) == true;
        // Saving is tested first, so the directory option has no effect on the save dialog.
        if (name == kDialogSave)
            choose_save_file(this, dialog_options(options), chosen);
        else if (directory)
            choose_folder(this, dialog_options(options), chosen);
        else
            choose_open_file(this, dialog_options(options), chosen);
    }
}

}  // namespace desktop::shell
