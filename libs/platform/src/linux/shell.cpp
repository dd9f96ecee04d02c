/*
 * Switches a program's start at login on and off by writing or deleting one .desktop file, and
 * works out the autostart and temporary folders from environment variables. XdgLoginItem keeps no
 * on/off flag: is_enabled reads the file anew, so a change made outside the program is seen.
 * enable goes through exec_value, then creates the folder, then replaces the file. An empty folder
 * path means there is no place for autostart, and each operation checks for it first.
 */
#include "platform/shell.hpp"
#include "platform/error_text.hpp"
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform {
namespace fs = std::filesystem;

namespace {

ShellError failed(const fs::path& path, std::error_code ec) {
    return ShellError{path.string() + ": " + german_error_text(ec), ec};
}

// A value of the Exec key: the program quoted as the Desktop Entry format asks, so that spaces, quotes and
// field codes in the path stay part of the path.
std::expected<std::string, ShellError> exec_value(const fs::path& executable) {
    // Two passes with different jobs: the first escapes for the quoted argument, the second for
    // the file's string type. The path /opt/a$b%c becomes "/opt/a\$b%c" and then "/opt/a\\$b%%c",
    // quotes included. A backslash in the path ends up as four.
    std::string quoted = "\"";
    for (char c : executable.string()) {
        // A line break would end the Exec line, and the rest of the path would be read as a line
        // of its own.
        if (c == '\n' || c == '\r') return std::unexpected(ShellError{"Programmpfad enthält einen Zeilenumbruch"});
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';  // the string type's own escape on top of the argument quoting
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

class XdgLoginItem final : public LoginItemService {
public:
    XdgLoginItem(fs::path dir, std::string app_id, std::string name, fs::path executable)
        : dir_(std::move(dir)),
          file_(dir_.empty() ? fs::path() : dir_ / (app_id + ".desktop")),
          name_(std::move(name)),
          executable_(std::move(executable)) {}

    std::expected<bool, ShellError> is_enabled() override {
        if (dir_.empty()) return false;
        std::error_code ec;
        // A missing file leaves ec clear and simply means off; ec is set only when the state could
        // not be found out.
        if (!fs::exists(file_, ec)) {
            if (ec) return std::unexpected(failed(file_, ec));
            return false;
        }
        std::ifstream in(file_);
        if (!in) return std::unexpected(failed(file_, std::error_code(errno, std::generic_category())));
        std::string line;
        while (std::getline(in, line)) {
            // Either line turns the entry off although the file is there, so existence alone does
            // not answer the question.
            if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
        }
        return true;
    }

    std::expected<void, ShellError> enable() override {
        if (dir_.empty()) return std::unexpected(ShellError{std::string(kNoAutostartFolder)});
        // Built before anything touches the disk: a refused path leaves neither a new folder nor a
        // changed file.
        auto exec = exec_value(executable_);
        if (!exec) return std::unexpected(exec.error());
        std::ostringstream text;
        text << "[Desktop Entry]\nType=Application\nName=" << name_ << "\nExec=" << *exec
             << "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
        std::error_code ec;
        fs::create_directories(dir_, ec);
        if (ec) return std::unexpected(failed(dir_, ec));
        return write_atomically(text.str());
    }

    std::expected<void, ShellError> disable() override {
        // With no folder there is nothing to switch off, so this succeeds where enable() has to
        // fail.
        if (dir_.empty()) return {};
        std::error_code ec;
        // Removing a file that is not there is no error, so disabling twice succeeds.
        fs::remove(file_, ec);
        if (ec) return std::unexpected(failed(file_, ec));
        return {};
    }

private:
    std::expected<void, ShellError> write_atomically(const std::string& text) {
        const std::string tmp = file_.filename().string() + ".tmp";
        auto written = replace_file(file_, text, {0644, tmp});
        if (written) return {};
        const auto& [step, error] = written.error();
        // The message names the path the failed step worked on: the target for the rename, the
        // folder for its sync, and the temporary file beside the target for the other steps.
        const fs::path named = step == ReplaceStep::rename        ? file_
                               : step == ReplaceStep::sync_folder ? dir_
                                                                  : file_.parent_path() / tmp;
        return std::unexpected(failed(named, error));
    }

    fs::path dir_, file_;
    std::string name_;
    fs::path executable_;
};

}  // namespace

std::shared_ptr<LoginItemService> xdg_login_item(fs::path autostart_dir, std::string app_id, std::string display_name,
                                                 fs::path executable) {
    return std::make_shared<XdgLoginItem>(std::move(autostart_dir), std::move(app_id), std::move(display_name),
                                          std::move(executable));
}

fs::path xdg_autostart_dir() {
    // A relative value counts as unset and falls through to HOME.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return fs::path(config) / "autostart";
    // Without a home there is no user's autostart folder: never the system's root in its place.
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return {};
    return fs::path(home) / ".config" / "autostart";
}

fs::path temp_dir() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
        std::error_code ec;
        // The variable may name a folder that is gone, so it is checked before use; with ec a
        // failed check moves on instead of throwing.
        if (fs::is_directory(run, ec)) return run;
    }
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
}

}  // namespace platform
