// What the application core needs of the desktop around it: opening a folder or revealing a file with the
// user's own applications (the window's shell implements it, asynchronously), starting the agent at login, and
// the per-user temporary folder. The Linux login item uses the XDG autostart folder; tests use the fakes below.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

namespace platform {

// The facility's own error text; commands hand it on unchanged.
// `message` is the German text for a person; `code`, where a system call failed, is its kind (its English
// words are for the log).
struct ShellError {
    std::string message;
    std::error_code code = {};
};

// Whether a web address from the page or the cloud may go to the browser: https with a host, or plain http to
// a loopback host (127.0.0.0/8, [::1], localhost); no credentials, blanks or control characters. Otherwise
// the German refusal kWebAddressRefused. At most kMaxWebAddressBytes long.
std::expected<void, ShellError> check_web_address(std::string_view url);
inline constexpr std::string_view kWebAddressRefused =
    "Diese Adresse wird nicht geöffnet: nur https-Adressen sind erlaubt";
inline constexpr std::size_t kMaxWebAddressBytes = 2048;
// The same check for https alone, written "https://" (addresses the window's opener and a customer's record
// take), with the same refusal.
std::expected<void, ShellError> check_https_address(std::string_view url);

// Called exactly once with how opening went, on whichever thread the opener finishes.
using OpenDone = std::function<void(std::expected<void, ShellError>)>;

// Never waits for the desktop (a file manager on D-Bus may take seconds or never answer): each call returns at
// once and `done` follows.
class Opener {
public:
    virtual ~Opener() = default;
    // Opens a folder or file with the default application; fails when its metadata cannot be read.
    virtual void open_path(const std::filesystem::path& path, OpenDone done) = 0;
    // Shows the file in the file manager, selected in its folder.
    virtual void reveal(const std::filesystem::path& file, OpenDone done) = 0;
    // Opens a web address in the default browser once check_web_address lets it pass; every implementation
    // gets the check, since addresses come from the page and the cloud.
    void open_url(std::string_view url, OpenDone done);

protected:
    virtual void launch_url(const std::string& url, OpenDone done) = 0;
};

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual std::expected<bool, ShellError> is_enabled() = 0;
    virtual std::expected<void, ShellError> enable() = 0;
    virtual std::expected<void, ShellError> disable() = 0;
};

// An XDG autostart entry "<app_id>.desktop" in `autostart_dir` that starts `executable` without arguments. With
// an empty folder (no home) nothing is enabled, and enabling fails with kNoAutostartFolder.
std::shared_ptr<LoginItemService> xdg_login_item(std::filesystem::path autostart_dir, std::string app_id,
                                                 std::string display_name, std::filesystem::path executable);
inline constexpr std::string_view kNoAutostartFolder =
    "Autostart kann nicht eingerichtet werden: kein Benutzerordner bekannt (HOME und XDG_CONFIG_HOME sind nicht "
    "gesetzt)";
// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart; empty when neither names an absolute folder.
std::filesystem::path xdg_autostart_dir();

// The per-user temporary folder: $XDG_RUNTIME_DIR when it is an existing folder (private to the user), else
// the system's temporary folder.
std::filesystem::path temp_dir();

// ---- fakes for tests ----

// Finishes every call before it returns.
class FakeOpener final : public Opener {
public:
    void open_path(const std::filesystem::path& path, OpenDone done) override;
    void reveal(const std::filesystem::path& file, OpenDone done) override;

    std::vector<std::filesystem::path> opened() const;
    std::vector<std::filesystem::path> revealed() const;
    std::vector<std::string> opened_urls() const;  // the addresses that passed the check
    void fail_with(std::string message);           // every later call fails with it; "" succeeds again

protected:
    void launch_url(const std::string& url, OpenDone done) override;

private:
    std::expected<void, ShellError> note(std::vector<std::filesystem::path>* paths, const std::filesystem::path& p,
                                         const std::string* url);
    mutable std::mutex mu_;
    std::vector<std::filesystem::path> opened_, revealed_;
    std::vector<std::string> urls_;
    std::string failure_;
};

class FakeLoginItem final : public LoginItemService {
public:
    std::expected<bool, ShellError> is_enabled() override;
    std::expected<void, ShellError> enable() override;
    std::expected<void, ShellError> disable() override;
    void fail_with(std::string message);

private:
    std::mutex mu_;
    bool enabled_ = false;
    std::string failure_;
};

}  // namespace platform
