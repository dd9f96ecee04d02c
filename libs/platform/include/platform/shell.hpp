// What the application core needs of the desktop around it: opening a folder or revealing a file with the
// user's own applications, starting the agent at login, and the per-user temporary folder. The Linux
// implementations use GIO and the XDG autostart folder; tests use the fakes below.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// The facility's own error text; commands hand it on unchanged.
struct ShellError {
    std::string message;
};

class Opener {
public:
    virtual ~Opener() = default;
    // Opens a folder or file with the default application; fails when its metadata cannot be read.
    virtual std::expected<void, ShellError> open_path(const std::filesystem::path& path) = 0;
    // Shows the file in the file manager, selected in its folder.
    virtual std::expected<void, ShellError> reveal(const std::filesystem::path& file) = 0;
    // Hands an address to its default handler (the browser); callers decide which addresses may go out.
    virtual std::expected<void, ShellError> open_url(const std::string& url) = 0;
};

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual std::expected<bool, ShellError> is_enabled() = 0;
    virtual std::expected<void, ShellError> enable() = 0;
    virtual std::expected<void, ShellError> disable() = 0;
};

// GIO's default applications; revealing asks the file manager over D-Bus (org.freedesktop.FileManager1) and
// opens the containing folder when no file manager answers. Never runs a shell.
std::shared_ptr<Opener> system_opener();

// An XDG autostart entry "<app_id>.desktop" in `autostart_dir` that starts `executable` without arguments.
std::shared_ptr<LoginItemService> xdg_login_item(std::filesystem::path autostart_dir, std::string app_id,
                                                 std::string display_name, std::filesystem::path executable);
// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
std::filesystem::path xdg_autostart_dir();

// The per-user temporary folder: $XDG_RUNTIME_DIR when it is an existing folder (private to the user), else
// the system's temporary folder.
std::filesystem::path temp_dir();

// ---- fakes for tests ----

class FakeOpener final : public Opener {
public:
    std::expected<void, ShellError> open_path(const std::filesystem::path& path) override;
    std::expected<void, ShellError> reveal(const std::filesystem::path& file) override;
    std::expected<void, ShellError> open_url(const std::string& url) override;

    std::vector<std::filesystem::path> opened() const;
    std::vector<std::filesystem::path> revealed() const;
    std::vector<std::string> urls() const;
    void fail_with(std::string message);  // every later call fails with it; "" succeeds again

private:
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
