// The desktop services on real folders: the XDG autostart entry read back by GLib's own desktop-file parser,
// the temporary folder, and the opener's refusal of paths it cannot read.
#include "platform/error_text.hpp"
#include "platform/shell.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace shell_test_file {

namespace fs = std::filesystem;
using namespace platform;

namespace {

// The program GLib would start for the entry ("" when GLib does not take the file as an application): the Exec
// value unescaped by GLib's key-file reader and split by its shell-word parser, as its launcher does.
std::string started_program(const fs::path& desktop_file) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktop_file.c_str());
    if (!info) return {};
    g_object_unref(info);
    GKeyFile* keys = g_key_file_new();
    std::string out;
    if (g_key_file_load_from_file(keys, desktop_file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        char* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
        char** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) out = argv[0];
        g_strfreev(argv);
        g_free(exec);
    }
    g_key_file_free(keys);
    return out;
}

TEST(LoginItem, EnableDisableRoundTripWithAnAwkwardProgramPath) {
    vc_test::TempDir dir;
    const fs::path autostart = dir / "config" / "autostart";
    // GLib takes an entry only when its program exists.
    for (std::string name : {"plain/agent", "a b/\"quoted\" $HOME `x` back\\slash/agent"}) {
        const std::string program = (dir / name).string();
        fs::create_directories(fs::path(program).parent_path());
        vc_test::write_file(program, "#!/bin/sh\n");
        fs::permissions(program, fs::perms::owner_all);
        auto item = xdg_login_item(autostart, "de.vartel.test", "Vartel Rorizar", program);
        ASSERT_EQ(item->is_enabled().value(), false);
        ASSERT_TRUE(item->enable()) << program;
        EXPECT_TRUE(item->is_enabled().value());
        EXPECT_EQ(started_program(autostart / "de.vartel.test.desktop"), program);
        ASSERT_TRUE(item->enable());  // again: replaced in place
        EXPECT_FALSE(fs::exists(autostart / "de.vartel.test.desktop.tmp"));
        ASSERT_TRUE(item->disable());
        EXPECT_FALSE(item->is_enabled().value());
        EXPECT_FALSE(fs::exists(autostart / "de.vartel.test.desktop"));
        EXPECT_TRUE(item->disable());  // nothing to remove is no error
    }
}

TEST(LoginItem, AnEntrySwitchedOffByTheDesktopCountsAsDisabled) {
    vc_test::TempDir dir;
    auto item = xdg_login_item(dir.path(), "app", "App", "/bin/true");
    ASSERT_TRUE(item->enable());
    std::ofstream(dir / "app.desktop", std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(item->is_enabled().value());
}

TEST(LoginItem, FailuresCarryThePlatformText) {
    vc_test::TempDir dir;
    vc_test::write_file(dir / "file", "x");
    auto item = xdg_login_item(dir / "file" / "autostart", "app", "App", "/bin/true");
    auto enabled = item->enable();
    ASSERT_FALSE(enabled);
    EXPECT_NE(enabled.error().message.find("autostart"), std::string::npos) << enabled.error().message;
    // The system's kind is kept for the log; the text for a person has its German words, not the C library's.
    ASSERT_TRUE(enabled.error().code);
    EXPECT_TRUE(enabled.error().message.ends_with(": " + platform::german_error_text(enabled.error().code)))
        << enabled.error().message;
    EXPECT_EQ(enabled.error().message.find(enabled.error().code.message()), std::string::npos)
        << enabled.error().message;
    auto bad = xdg_login_item(dir.path(), "app", "App", "/bin/with\nnewline")->enable();
    ASSERT_FALSE(bad);
    EXPECT_FALSE(fs::exists(dir / "app.desktop"));
}

// Sets or removes an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Without a home the user has no autostart folder: enabling refuses in German, and nothing is written
// anywhere else (never /.config/autostart).
TEST(LoginItem, WithoutAHomeThereIsNoAutostartFolder) {
    const std::pair<const char*, const char*> cases[] = {{nullptr, nullptr}, {"", ""}, {"relativ", "auch/relativ"}};
    for (const auto& [home, config] : cases) {
        SCOPED_TRACE(home ? home : "(unset)");
        ScopedEnv h("HOME", home), c("XDG_CONFIG_HOME", config);
        const fs::path dir = xdg_autostart_dir();
        EXPECT_TRUE(dir.empty()) << dir;
        auto item = xdg_login_item(dir, "app", "App", "/bin/true");
        EXPECT_EQ(item->is_enabled().value_or(true), false);
        auto enabled = item->enable();
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error().message, kNoAutostartFolder);
        EXPECT_TRUE(item->disable());
    }
    ScopedEnv h("HOME", "/home/praxis"), c("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(xdg_autostart_dir(), fs::path("/home/praxis/.config/autostart"));
}

TEST(TempDir, PrefersThePrivateRuntimeFolder) {
    vc_test::TempDir dir;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    EXPECT_EQ(temp_dir(), dir.path());
    setenv("XDG_RUNTIME_DIR", (dir / "missing").c_str(), 1);
    EXPECT_EQ(temp_dir(), fs::temp_directory_path());
    if (old)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace

}  // namespace shell_test_file
