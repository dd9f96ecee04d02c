// The self-updater as the start-up task and the commands call it: the feed question, the signed download
// streamed into the staging folder, installing a staged package at start, the update status and the four
// updater commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/core/dispatcher.hpp"
#include "desktop/updater/install.hpp"
#include "desktop/updater/release.hpp"
#include "desktop/updater/staged.hpp"
#include "desktop/core/state.hpp"
#include "runtime/core.hpp"

namespace desktop::updater {

// What the updater takes from the application configuration and the build.
struct Config {
    std::string update_base;  // https origin without a trailing "/"
    std::string pubkey;       // Base64 of the minisign public-key file
    std::string target = "linux";
    std::string arch;                  // of the running machine ("x86_64", "aarch64")
    std::filesystem::path executable;  // the running program as it was started
    // Trust for the update server beyond the application's (a test's own authority); none in the shipped program.
    std::optional<std::filesystem::path> ca_file;
    // Bounds of a package download: the busy flag is held meanwhile.
    std::chrono::seconds download_deadline{std::chrono::minutes(30)};
    std::chrono::seconds stall_timeout{std::chrono::seconds(60)};
    // A package arriving slower than this (bytes per second) for `stall_timeout` is given up: a line that slow
    // would not bring it within the deadline anyway, and a server that trickles holds the check for good.
    std::uint64_t min_package_rate = 16 * 1024;
    std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
    // What a package may expand to (entries and bytes), checked from its headers before it is staged or unpacked.
    PackageLimits package_limits;
};

// What a check says, once per run, in a build without a public key: it checks nothing.
inline constexpr std::string_view kNotConfigured = "Updates sind in diesem Build nicht eingerichtet";

// The channel whose feed is asked: "beta" when set so, "stable" for anything else (absent, unknown).
std::string known_channel(std::string_view channel);

// The build's values: the built-in update server, the built-in key, this machine, /proc/self/exe now.
Config default_config();
// Replaces the configuration every later check and install uses (the program's wiring; tests).
void configure(Config config);
Config config();

// The feed address of `channel` below `base` (updater.cpp), its placeholders {{target}} and {{arch}} left in.
std::string endpoint_for(const std::string& base, const std::string& channel);
// The platform keys tried, in order: "<target>-<arch>-tar", "<target>-<arch>".
std::vector<std::string> platform_keys(const Config& config);

struct NoUpdate {};
struct Offered {
    std::string version;  // plain notation
    ReleaseEntry entry;
};
using EndpointAnswer = std::variant<NoUpdate, Offered>;

// One question to the feed at `endpoint` (placeholders filled in here) with the overall limit `limit`.
// A failure carries its kind; it is put into German where it leaves for the page or an event.
runtime::Task<std::expected<EndpointAnswer, UpdaterError>> check_endpoint(std::shared_ptr<AppState> state,
                                                                          std::string endpoint,
                                                                          std::chrono::milliseconds limit);

void set_status(AppState& state, std::string update_state, std::optional<std::string> version);
void set_failed(AppState& state, std::optional<std::string> version, std::string message);
// The status the staged files imply, given the version offered now (if known).
void set_status_from_staging(AppState& state, const std::optional<std::string>& offered);
// The staged record when its package is newer than the running program and passes its checks again; a stale
// or failing package is removed and reported.
std::optional<StagedUpdate> read_applicable_staged(AppState& state);

// Installs a staged package that is still offered and restarts (then it does not return); in every other
// outcome it reports through events and the update status and returns. `channel` is the setting as read now
// (nothing when it cannot be read): a package staged from another channel is discarded.
runtime::Task<void> apply_staged_if_any(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                        std::optional<std::string> channel = std::nullopt);

struct Skipped {};
struct Done {};
struct Failed {
    std::string message;
};
using CheckOutcome = std::variant<Skipped, Done, Failed>;

// One check of `channel` ("stable" or "beta"); with `download`, a newer version is downloaded, verified and
// staged. Answers at once, doing nothing, while another check runs.
runtime::Task<CheckOutcome> check_once(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                       std::string channel, bool download);
// The same for the start-up task, which does not look at the outcome.
runtime::Task<void> run_check(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, std::string channel,
                              bool download);

// Downloads `offered` into the staging folder while checking its signature, then stages it.
runtime::Task<void> check_and_stage(std::shared_ptr<AppState> state, Offered offered, std::string channel);

// The settings the manual check reads (the commands' settings getters, handed in by the wiring).
struct SettingsReaders {
    std::function<std::expected<std::string, std::string>(const AppCore&)> update_channel;
    std::function<std::expected<bool, std::string>(const AppCore&)> auto_update;
};

// The rows of get_update_status, check_for_update_now, update_safe_to_install and restart_app, which the
// program adds to the core's table.
std::vector<Command> commands(SettingsReaders settings);

}  // namespace desktop::updater
