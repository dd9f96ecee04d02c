// A window-less application handle for tests: a registered state (or none), a data directory or the shell's
// failure text, and the platform fakes.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/commands.hpp"
#include "platform/shell.hpp"

namespace desktop_test {

class FakeApp final : public desktop::AppHandle {
public:
    std::shared_ptr<desktop::AppState> registered;
    std::expected<std::filesystem::path, std::string> data_dir = std::filesystem::path("/nonexistent");
    platform::FakeOpener fake_opener;
    platform::FakeLoginItem fake_login;
    int restarts = 0;
    std::filesystem::path temp = std::filesystem::temp_directory_path();  // what temp_dir() reports
    std::vector<bool> error_reporting_switches;  // every switch, in order

    std::shared_ptr<desktop::AppState> state() const override { return registered; }
    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir; }
    platform::Opener& opener() override { return fake_opener; }
    platform::LoginItemService& login_items() override { return fake_login; }
    std::filesystem::path temp_dir() const override { return temp; }
    void restart() override { ++restarts; }
    void set_error_reporting(bool enabled) override { error_reporting_switches.push_back(enabled); }
};

}  // namespace desktop_test
