/*
 * Looks for a newer program version in a feed, stages the signed package under the data directory
 * and installs it at a later start. check_once asks the feed through check_endpoint and, when
 * downloading is wanted, hands the offer to check_and_stage, which writes, verifies and scans the
 * package before it commits a staged record. apply_staged_if_any takes that record up at the next
 * start, asks the feed again, verifies the bytes once more, installs and restarts. The runs share
 * the process-wide config, the update status in AppState and two records on disk: the staged
 * package and the refused one. Both records steer later checks, so what a failure writes or clears
 * decides whether a package is fetched or tried again.
 */
#include "desktop/updater/updater.hpp"

#include <sys/utsname.h>

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "desktop/core/cause_text.hpp"
#include "desktop/updater/download.hpp"
#include "desktop/core/event_codes.hpp"
#include "desktop/core/http_reason.hpp"
#include "desktop/updater/install.hpp"
#include "desktop/updater/minisign.hpp"
#include "desktop/updater/semver.hpp"
#include "proxy_core/store/queue.hpp"
#include "proxy_core/cloud/variant.hpp"
#include "runtime/blocking.hpp"

#ifndef VC_UPDATER_PUBKEY
#define VC_UPDATER_PUBKEY ""
#endif

namespace desktop::updater {

namespace fs = std::filesystem;
namespace http = proxy_core::http;
using proxy_core::EventLevel;
using proxy_core::json::OJson;

namespace {

using Checked = std::expected<void, UpdaterError>;

// Caps the feed answer at 1 MiB (1,048,576 bytes); packages have their own cap in the config.
constexpr std::uint64_t kMaxReleaseBytes = 1024 * 1024;
// Time limit for a feed request made by check_once; the start uses the shorter one below, since
// installing waits for that answer.
constexpr auto kCheckLimit = std::chrono::seconds(15);
constexpr auto kStartupLimit = std::chrono::seconds(10);

// Guards current_config. Only configure and config touch the value, and config returns a copy, so
// no lock is held across a co_await.
std::mutex config_mutex;
std::optional<Config> current_config;

// Goes on searching behind the inserted text, so a replacement that contains the pattern is not
// replaced again. With an 8-character placeholder found at 5 and a 6-character value, the next
// search begins at 11. `what` must not be empty, or the search would keep matching.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

void push(AppState& state, EventLevel level, std::string_view code, std::string message) {
    state.events->push_entry(std::nullopt, level, code, std::move(message));
}

// The German text of `error` for the page, the status and the events; the log keeps the reporter's own words.
std::string shown(const UpdaterError& error) {
    if (error.cause != UpdaterCause::german) spdlog::warn("Updater: {}", error.log);
    return updater_text(error);
}

// For text that is already German: the cause makes shown() skip the log line.
UpdaterError ours(std::string german) { return UpdaterError{UpdaterCause::german, std::move(german)}; }

UpdaterError os_error(const std::error_code& ec) {
    return UpdaterError{UpdaterCause::os, ec.message(), {}, {}, ec.value()};
}

// The host and port of `url` as libcurl reads it; empty where it reads none.
std::string server_of(const std::string& url) {
    // The handle is freed on each return below, also when the URL does not parse.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    // libcurl allocates the text it returns, so it is copied into a string and released with
    // curl_free, which accepts null as well.
    auto part = [&](CURLUPart which, unsigned flags) {
        char* text = nullptr;
        std::string out;
        if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text) out = text;
        curl_free(text);
        return out;
    };
    std::string host = part(CURLUPART_HOST, 0);
    if (host.empty()) return {};
    // With flags 0 libcurl reports a port only where the URL states one: a URL with :8443 gives
    // "host:8443", one without a port gives just "host".
    const std::string port = part(CURLUPART_PORT, 0);
    return port.empty() ? host : host + ":" + port;
}

// A message the downloader already worded in German passes unchanged. Any other error takes along
// the server and the curl code.
UpdaterError transfer_error(const DownloadError& e, const std::string& url) {
    if (e.german) return ours(e.message);
    return UpdaterError{UpdaterCause::transfer, e.message, server_of(url), {}, e.curl_code};
}

// Joins the keys with a comma and a space: {"a", "b"} becomes "a, b", an empty list an empty
// string.
std::string keys_text(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
    return out;
}

// Falls back to 0 when the clock's time has no value as unix seconds, so staging does not fail
// over a timestamp.
std::uint64_t now_seconds() {
    auto secs = unix_seconds(std::chrono::system_clock::now());
    return secs ? *secs : 0;
}

// A failed install that the next start tries again: why (with what to do where it is known), and that nothing
// changed meanwhile.
std::string retried_text(const std::string& version, const std::string& reason) {
    // Without a reason the colon is left out too, so the sentence stays whole.
    return "Update " + version + " konnte nicht eingespielt werden" + (reason.empty() ? "" : ": " + reason) +
           ". Das Programm bleibt, wie es ist; der nächste Start versucht es erneut";
}

// Resets the busy flag on every way out of a check.
struct BusyGuard {
    // A reference, so the flag must outlive the guard. In check_once it does: the coroutine frame
    // holds the shared state as a parameter, and locals are destroyed before parameters.
    std::atomic<bool>& flag;
    ~BusyGuard() { flag.store(false, std::memory_order_relaxed); }
};

// The bare number where no reason is known for the code, otherwise the number, a space and the
// English reason.
std::string status_line(long code) {
    std::string out = std::to_string(code);
    if (const auto* reason = http_reason(code)) out += " " + std::string(reason->english);
    return out;
}

// Works on a copy of the shared client's options, so a CA file set for the updater does not change
// other requests.
http::ClientOptions client_options(const http::Client& client, const Config& cfg) {
    auto options = client.options();
    if (cfg.ca_file) options.ca_file = cfg.ca_file;
    return options;
}

}  // namespace

// Runs inside config() while config_mutex is held, so it must not call config() or configure():
// the mutex is not recursive and the thread would block on itself.
Config default_config() {
    Config c;
    c.update_base = proxy_core::update_base();
    c.pubkey = VC_UPDATER_PUBKEY;
    struct utsname u {};
    // The machine name goes into both the feed address and the platform keys; x86_64 is the
    // fallback when uname fails.
    c.arch = ::uname(&u) == 0 ? u.machine : "x86_64";
    std::error_code ec;
    // The overload with an error code does not throw. On failure the path stays empty, and
    // check_and_stage then uses a fixed program name.
    c.executable = fs::read_symlink("/proc/self/exe", ec);
    return c;
}

// Replaces the config as a whole. A run that has already taken its copy finishes with the old
// values.
void configure(Config config) {
    std::lock_guard lock(config_mutex);
    current_config = std::move(config);
}

// Builds the defaults at the first call unless configure came before; later calls return a copy of
// the same config.
Config config() {
    std::lock_guard lock(config_mutex);
    if (!current_config) current_config = default_config();
    return *current_config;
}

// Anything but "beta" counts as stable, so a setting with an unknown value cannot reach the feed
// address or the staged record.
std::string known_channel(std::string_view channel) { return channel == "beta" ? "beta" : "stable"; }

// Fills in only the channel. The placeholders for target and architecture stay in the text until
// check_endpoint replaces them from the config.
std::string endpoint_for(const std::string& base, const std::string& channel) {
    return base + "/rorizar/pointer-" + channel + "-{{target}}-{{arch}}/current/latest.json";
}

// For target "linux" and arch "aarch64" this gives "linux-aarch64-tar", then "linux-aarch64". The
// same list is used to pick the package and to name the missing keys in the error.
std::vector<std::string> platform_keys(const Config& c) {
    return {c.target + "-" + c.arch + "-tar", c.target + "-" + c.arch};
}

// ---- status --------------------------------------------------------------------------------------------------

void set_status(AppState& state, UpdateState update_state, std::optional<std::string> version) {
    (void)state.update_status.with([&](UpdateStatus& s) { s = UpdateStatus{update_state, std::move(version), {}}; });
}

// Assigns the whole status, as set_status does, so no field of an earlier state survives: a later
// set_status also drops the failure message.
void set_failed(AppState& state, std::optional<std::string> version, std::string message) {
    (void)state.update_status.with([&](UpdateStatus& s) {
        s = UpdateStatus{UpdateState::failed, std::move(version), std::move(message)};
    });
}

// Derives the status from disk, and a staged record wins over an offer. With 1.5.0 staged and
// 1.6.0 offered the status is about 1.5.0: failed if its install failed, otherwise ready. Only
// without a record does the offer show as available, and without either the status is idle.
void set_status_from_staging(AppState& state, const std::optional<std::string>& offered) {
    if (auto staged = read_staged(state.data_dir)) {
        if (staged->install_failed)
            set_failed(state, staged->version, retried_text(staged->version, staged->install_error));
        else
            set_status(state, UpdateState::ready, staged->version);
    } else if (offered) {
        set_status(state, UpdateState::available, *offered);
    } else {
        set_status(state, UpdateState::idle, std::nullopt);
    }
}

namespace {

// The staged record when its package (`package`, staged.bin opened once) is newer than the running program and
// passes its checks; a stale or failing package is removed and reported.
std::optional<StagedUpdate> applicable(AppState& state, StagedUpdate staged, const PackageFile* package) {
    // Only a strictly newer version passes: staged 1.5.0 over running 1.4.2 does, 1.4.2 over 1.4.2
    // does not. A version that does not parse, on either side, is treated like one that is not
    // newer, and the record is cleared.
    auto theirs = Semver::parse(staged.version);
    auto ours = Semver::parse(state.app_version);
    if (!theirs || !ours || !(*theirs > *ours)) {
        (void)clear_staged(state.data_dir);
        push(
            state, EventLevel::info, "update_staged_discarded",
            "Abgelegtes Update " + staged.version + " wird verworfen: Version " + state.app_version + " läuft bereits");
        return std::nullopt;
    }
    // A key that cannot be decoded takes the same path as a failed check below, so the staged
    // package is discarded with that reason.
    auto key = minisign::decode_public_key(config().pubkey);
    Checked checked = key ? Checked{} : Checked(std::unexpected(key.error()));
    if (checked)
        checked = package ? verify_staged(*package, staged, *key) : verify_staged(state.data_dir, staged, *key);
    if (!checked) {
        (void)clear_staged(state.data_dir);
        push(state, EventLevel::info, "update_staged_discarded",
             "Abgelegtes Update " + staged.version + " wird verworfen: " + shown(checked.error()));
        return std::nullopt;
    }
    return staged;
}

}  // namespace

// More than a read: a stale or failing package is deleted and an event pushed. With no open
// package passed, the check goes through the data directory.
std::optional<StagedUpdate> read_applicable_staged(AppState& state) {
    auto staged = read_staged(state.data_dir);
    if (!staged) return std::nullopt;
    return applicable(state, std::move(*staged), nullptr);
}

// ---- feed ----------------------------------------------------------------------------------------------------

runtime::Task<std::expected<EndpointAnswer, UpdaterError>> check_endpoint(std::shared_ptr<AppState> state,
                                                                          std::string endpoint,
                                                                          std::chrono::milliseconds limit) {
    using R = std::expected<EndpointAnswer, UpdaterError>;
    // One copy for the whole request, so the address, limits and platform keys belong together
    // even if configure runs meanwhile.
    const Config cfg = config();
    // Filled in before the check, so validity and the https rule are tested on the address that is
    // really requested.
    std::string url = replace_all(replace_all(std::move(endpoint), "{{target}}", cfg.target), "{{arch}}", cfg.arch);
    if (!valid_url(url)) co_return R(std::unexpected(UpdaterError{UpdaterCause::feed_address, "invalid URL: " + url}));
    if (!url.starts_with("https://"))
        co_return R(std::unexpected(UpdaterError{
            UpdaterCause::feed_insecure, "The configured updater endpoint must use a secure protocol like `https`."}));
    auto client = state->http_client->get();
    if (!client) co_return R(std::unexpected(ours(client.error())));
    // Read with a cap: the document is small, and an endless answer must not fill the memory.
    std::string body;
    // The job captures url, cfg and body by reference. That holds because they live in this
    // coroutine's frame, which stays suspended until the job is done; nothing reads body before
    // then.
    auto job = [&, options = client_options(*client, cfg)] {
        // The cast to seconds cuts off fractions: 1500 ms would become 1 s. The two limits passed
        // in this code are whole seconds.
        DownloadLimits limits{std::chrono::duration_cast<std::chrono::seconds>(limit), cfg.stall_timeout,
                              kMaxReleaseBytes};
        return download(url, {{"Accept", "application/json"}}, options, limits, [&](std::string_view bytes) {
            body.append(bytes);
            return true;
        });
    };
    // The task gets a name before it is awaited, here and at the other awaits;
    // check_for_update_now gives the reason.
    auto asking = runtime::spawn_blocking(std::move(job));
    auto res = co_await std::move(asking);
    if (!res) co_return R(std::unexpected(transfer_error(res.error(), url)));
    const long status = *res;
    // Must come before the range check and the parsing: 204 lies within 200 to 299 but has no
    // body, so it would end as a broken document instead of "no update".
    if (status == 204) co_return R(NoUpdate{});
    if (status < 200 || status > 299)
        co_return R(std::unexpected(
            UpdaterError{UpdaterCause::feed_status, "Could not fetch a valid release JSON from the remote"}));
    auto release = read_release(body);
    if (!release) co_return R(std::unexpected(UpdaterError{UpdaterCause::feed_document, release.error()}));
    // The feed cannot lead to a downgrade: an equal or older version counts as no update. So does
    // a running version that does not parse.
    auto running = Semver::parse(state->app_version);
    if (!running || !(release->version > *running)) co_return R(NoUpdate{});
    const auto keys = platform_keys(cfg);
    auto entry = pick_platform(*release, keys);
    // Two different failures: a feed with a proper platform list that lacks this machine's keys,
    // reported with those keys, and a feed whose platform part is malformed.
    if (!entry)
        co_return R(std::unexpected(release->platform_form
                                        ? UpdaterError{UpdaterCause::feed_no_package, entry.error(), keys_text(keys)}
                                        : UpdaterError{UpdaterCause::feed_document, entry.error()}));
    // Passes on the version as the feed wrote it. Later comparisons with the staged and refused
    // records compare this text, not parsed versions.
    co_return R(Offered{release->version_text, std::move(*entry)});
}

// ---- download and staging ------------------------------------------------------------------------------------

runtime::Task<void> check_and_stage(std::shared_ptr<AppState> state, Offered offered, std::string channel) {
    // The steps run from cheap to final: decode key and signature, open the file, fetch, verify,
    // scan, commit. Each failure returns before the commit, so no staged record is written for a
    // package that failed a step.
    const Config cfg = config();
    // Reports a failure of the source or the package: one event, and the same text as the status.
    // stage_failed does the same for local disk errors under its own event code.
    auto download_failed = [&](const UpdaterError& why) {
        auto message = "Update " + offered.version + " konnte nicht geladen werden: " + shown(why);
        push(*state, EventLevel::warn, event_code::update_download_failed, message);
        set_failed(*state, offered.version, std::move(message));
    };
    auto stage_failed = [&](const UpdaterError& why) {
        auto message = "Update " + offered.version + " konnte nicht abgelegt werden: " + shown(why);
        push(*state, EventLevel::warn, event_code::update_stage_failed, message);
        set_failed(*state, offered.version, std::move(message));
    };
    // Key and signature are decoded before any request, so a bad one costs no download.
    auto key = minisign::decode_public_key(cfg.pubkey);
    if (!key) co_return download_failed(key.error());
    auto sig = minisign::decode_signature(offered.entry.signature);
    if (!sig) co_return download_failed(sig.error());
    // A package signed by another key is refused before a byte of it is fetched.
    if (sig->key_id != key->key_id)
        co_return download_failed(UpdaterError{UpdaterCause::other_key, std::string(minisign::kOtherKey)});
    auto client = state->http_client->get();
    if (!client) co_return download_failed(ours(client.error()));
    // Opened before the fetch, so a data directory that cannot be written to is reported without
    // downloading anything.
    auto writer = PackageWriter::open(state->data_dir);
    if (!writer) co_return stage_failed(os_error(writer.error()));

    minisign::Verifier verifier(*key, *sig);
    // Remembers a failed write, since the sink can only answer with false and the downloader does
    // not know why it was stopped.
    std::optional<std::error_code> write_error;
    // Written and hashed as it arrives: the package never sits in memory as a whole.
    auto job = [&, options = client_options(*client, cfg)] {
        DownloadLimits limits{cfg.download_deadline, cfg.stall_timeout, cfg.max_package_bytes, cfg.min_package_rate};
        return download(offered.entry.url, {{"Accept", "application/octet-stream"}}, options, limits,
                        [&](std::string_view bytes) {
                            // Write first, then hash: the verifier sees just the bytes that
                            // reached the file. False stops the transfer at the first failed
                            // write.
                            if (auto w = writer->write(bytes); !w) {
                                write_error = w.error();
                                return false;
                            }
                            verifier.update(bytes);
                            return true;
                        });
    };
    auto fetching = runtime::spawn_blocking(std::move(job));
    auto res = co_await std::move(fetching);
    // Asked before the transfer result: a failed write stops the download too, and would otherwise
    // be shown as a network error.
    if (write_error) co_return stage_failed(os_error(*write_error));
    if (!res) co_return download_failed(transfer_error(res.error(), offered.entry.url));
    // The body of an error answer has by now been written to the file as well; returning here
    // keeps it from being committed.
    if (*res < 200 || *res > 299)
        co_return download_failed(UpdaterError{UpdaterCause::http_status,
                                               "Download request failed with status: " + status_line(*res),
                                               {},
                                               {},
                                               static_cast<int>(*res)});
    // A package that fails its signature fails it at every download: it is not fetched again.
    if (auto verified = verifier.finish(offered.version); !verified) {
        // The signature is recorded with the version, so check_once can tell this package from one
        // published again under the same version.
        write_refused(state->data_dir, {offered.version, shown(verified.error()), offered.entry.signature});
        co_return download_failed(verified.error());
    }
    // What the package would expand to, from its headers: a package too big to unpack is never staged.
    const std::string program = cfg.executable.empty() ? "vartel-connect" : cfg.executable.filename().string();
    // Takes the descriptor by value; the writer stays open in this frame until the scan has
    // finished.
    auto scan = [fd = writer->fd(), limits = cfg.package_limits, program] { return scan_package(fd, limits, program); };
    auto scanning = runtime::spawn_blocking(std::move(scan));
    auto scanned = co_await std::move(scanning);
    // A refusal by the scan is recorded like a bad signature: the same package would fail again,
    // so it is not worth another download.
    if (!scanned) {
        write_refused(state->data_dir, {offered.version, scanned.error().message, offered.entry.signature});
        co_return download_failed(ours(scanned.error().message));
    }

    // The channel is kept so that a start can drop the package after the user changed channels,
    // the signature so that a refused install can be recorded against this very package.
    StagedUpdate record{offered.version, channel, now_seconds(), false, 0, {}, offered.entry.signature, {}};
    // The last step that can fail. The status turns to ready only after it, so the page does not
    // announce a package that is not on disk.
    if (auto committed = writer->commit(std::move(record)); !committed)
        co_return stage_failed(os_error(committed.error()));
    set_status(*state, UpdateState::ready, offered.version);
    push(*state, EventLevel::info, "update_staged",
         "Update " + offered.version + " liegt bereit und wird beim nächsten Start eingespielt");
}

runtime::Task<CheckOutcome> check_once(std::shared_ptr<AppHandle>, std::shared_ptr<AppState> state, std::string channel,
                                       bool download) {
    const Config cfg = config();
    if (cfg.pubkey.empty()) {
        // Nothing could be verified: nothing is asked, and the run says so once.
        if (!state->update_unconfigured_told.exchange(true, std::memory_order_relaxed))
            push(*state, EventLevel::info, event_code::update_check_failed, std::string(kNotConfigured));
        // The event comes once, but each call gets this failure as its result.
        co_return Failed{std::string(kNotConfigured)};
    }
    // Normalized before use, because the name also goes into the staged record, and the start
    // compares that record with a normalized name.
    channel = known_channel(channel);
    const std::string endpoint = endpoint_for(cfg.update_base, channel);
    // Tests and sets in one step, so of two checks at the same moment only one goes on. The guard
    // may be made only after winning: a skipped run holding one would clear the flag of the check
    // still running.
    if (state->update_check_running.exchange(true, std::memory_order_relaxed)) co_return Skipped{};
    BusyGuard busy{state->update_check_running};
    auto asked = check_endpoint(state, endpoint, kCheckLimit);
    auto answer = co_await std::move(asked);
    // A failed request leaves the update status as it was; only the event and the returned outcome
    // tell of it.
    if (!answer) {
        auto message = shown(answer.error());
        push(*state, EventLevel::warn, event_code::update_check_failed, message);
        co_return Failed{std::move(message)};
    }
    if (std::holds_alternative<NoUpdate>(*answer)) {
        // No newer offer does not mean idle: a package staged earlier still shows as ready or
        // failed.
        set_status_from_staging(*state, std::nullopt);
        co_return Done{};
    }
    auto offered = std::get<Offered>(std::move(*answer));
    // Without permission to download, the offer is only shown, and nothing is fetched.
    if (!download) {
        set_status_from_staging(*state, offered.version);
        co_return Done{};
    }
    // The package is already on disk and only its install failed. The next start tries it again,
    // so fetching the same version would gain nothing.
    if (auto staged = read_staged(state->data_dir);
        staged && staged->install_failed && staged->version == offered.version) {
        set_status_from_staging(*state, offered.version);
        co_return Done{};
    }
    // A package refused for good is not fetched again while the feed names it; it was reported when refused.
    if (auto refused = read_refused(state->data_dir);
        refused && refused->version == offered.version &&
        (refused->signature.empty() || refused->signature == offered.entry.signature) &&
        !read_staged(state->data_dir)) {
        // Only the status is set, without a new event. A package published again under the same
        // version has another signature and is fetched; a refusal recorded without a signature
        // blocks the version as a whole.
        set_failed(*state, offered.version,
                   "Update " + offered.version + " konnte nicht geladen werden: " + refused->reason);
        co_return Done{};
    }
    auto staging = check_and_stage(state, std::move(offered), std::move(channel));
    co_await std::move(staging);
    // Also the outcome after a failed download: check_and_stage returns nothing and reports
    // through the status and an event, so callers must read the status.
    co_return Done{};
}

runtime::Task<void> run_check(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, std::string channel,
                              bool download) {
    // The outcome is dropped; what came of the check remains in the status and the events.
    auto check = check_once(std::move(app), std::move(state), std::move(channel), download);
    (void)co_await std::move(check);
}

// ---- install at start ----------------------------------------------------------------------------------------

runtime::Task<void> apply_staged_if_any(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                        std::optional<std::string> channel) {
    const Config cfg = config();
    // This start is the new tree's first: the kept one is no longer needed as a way back, and a half-made one
    // (a kill during the last install) goes too.
    auto tree = install_tree_of(cfg.executable);
    // Done before the early returns below, so old trees are cleared even when there is no staged
    // update. A failure here is only logged.
    if (auto left = remove_previous_tree(state->data_dir, tree ? std::optional(tree->prefix) : std::nullopt))
        spdlog::warn("Updater: {}", *left);
    if (cfg.pubkey.empty()) co_return;  // nothing staged can be verified; the check says why
    auto recorded = read_staged(state->data_dir);
    if (!recorded) co_return;
    // The user left that channel: its feed no longer decides what this program runs.
    if (channel && known_channel(*channel) != recorded->channel) {
        (void)clear_staged(state->data_dir);
        push(*state, EventLevel::info, "update_staged_discarded",
             "Abgelegtes Update " + recorded->version + " wird verworfen: es stammt aus dem Kanal „" +
                 recorded->channel + "“, eingestellt ist „" + known_channel(*channel) + "“");
        co_return;
    }
    // Opened once: what is verified below is what is unpacked, whatever is renamed over the path meanwhile.
    auto package = open_staged_bytes(state->data_dir);
    // The record stays when its package cannot be opened.
    if (!package) co_return;
    // recorded is moved from here on; the code below works with staged.
    auto staged = applicable(*state, std::move(*recorded), &*package);
    if (!staged) co_return;
    // Shows the package as ready, or its last failed install, while the feed is being asked.
    set_status_from_staging(*state, std::nullopt);
    // Asks the feed of the channel the package came from, also when the caller named no channel.
    auto asked = check_endpoint(state, endpoint_for(cfg.update_base, staged->channel), kStartupLimit);
    auto answer = co_await std::move(asked);
    // Nothing is installed unless the feed confirms it now. With 1.4.0 running and 1.5.0 staged, a
    // feed that went back to 1.4.0 answers "no update", and like an unreachable feed that leaves
    // the package lying for a later start.
    if (!answer || std::holds_alternative<NoUpdate>(*answer)) {
        push(*state, EventLevel::warn, "update_apply_skipped",
             "Abgelegtes Update " + staged->version + " bleibt liegen: der Endpunkt gibt keine Auskunft");
        co_return;
    }
    const auto& offered = std::get<Offered>(*answer);
    // Any other version drops the package, newer or older: with 1.5.0 staged and 1.6.0 offered,
    // 1.5.0 is cleared and 1.6.0 shown as available. It is not downloaded here; that is left to a
    // check.
    if (offered.version != staged->version) {
        (void)clear_staged(state->data_dir);
        push(*state, EventLevel::info, "update_staged_discarded",
             "Abgelegtes Update " + staged->version + " wird nicht mehr angeboten");
        set_status(*state, UpdateState::available, offered.version);
        co_return;
    }
    // Checked once more right before it replaces the program, into a private copy: what is unpacked is what was
    // verified, whatever is written into staged.bin meanwhile.
    auto key = minisign::decode_public_key(cfg.pubkey);
    auto copy = key ? verified_copy(*package, *staged, *key, state->data_dir)
                    : std::expected<PackageFile, UpdaterError>(std::unexpected(key.error()));
    // The staged record is not cleared here, unlike after the check in applicable.
    if (!copy) {
        auto message = "Abgelegtes Update " + staged->version + " ist nicht lesbar: " + shown(copy.error());
        push(*state, EventLevel::warn, event_code::update_install_failed, message);
        set_failed(*state, staged->version, std::move(message));
        co_return;
    }
    using Installed = std::expected<void, InstallError>;
    // Captures by reference; copy, tree and cfg live in this frame until the blocking job is done.
    auto install = [&]() -> Installed {
        // An unknown install tree is no fault of the package, so discard is false and the package
        // is kept.
        if (!tree) return std::unexpected(InstallError{tree.error(), false});
        return install_package(copy->get(), *tree, state->data_dir, cfg.package_limits);
    };
    auto installing = runtime::spawn_blocking(std::move(install));
    const Installed installed = co_await std::move(installing);
    // The record is cleared before the restart, since nothing after restart() can be relied on to
    // run. Left in place, the new program would find its own version staged and report it as
    // discarded.
    if (installed) {
        (void)clear_staged(state->data_dir);
        app->restart();
        co_return;
    }
    std::string message;
    if (installed.error().discard) {
        // The package itself cannot be unpacked: it goes now, so no later start tries it again, and no check
        // fetches it again.
        message = "Update " + staged->version + " konnte nicht eingespielt werden: " + installed.error().message;
        (void)clear_staged(state->data_dir);
        // Stores the signature from the staged record, so the next check recognizes the feed's
        // entry and skips the download.
        write_refused(state->data_dir, {staged->version, installed.error().message, staged->signature});
    } else {
        // Kept with its reason: the status says it until the next start tries again.
        message = retried_text(staged->version, installed.error().message);
        // Written to disk, because two later readers need it: set_status_from_staging shows the
        // reason, and check_once does not fetch the version again.
        staged->install_failed = true;
        staged->install_error = installed.error().message;
        (void)write_staged_meta(state->data_dir, *staged);
    }
    push(*state, EventLevel::warn, event_code::update_install_failed, message);
    set_failed(*state, staged->version, std::move(message));
}

// ---- commands ------------------------------------------------------------------------------------------------

namespace {

// Copies the status inside with(), so the JSON is built from one consistent state.
Reply get_update_status(const Ctx& ctx) {
    auto status = ctx.state->update_status.with([](UpdateStatus& s) { return s; });
    if (!status) return std::unexpected(std::move(status.error()));
    return status->to_json();
}

runtime::Task<void> check_for_update_now(SettingsReaders settings, Ctx ctx, proxy_core::json::Json args,
                                         Answer answer) {
    // Declared outside the try, so the normal path and the exception path meet at the single
    // answer below and the page gets one reply.
    Reply reply;
    try {
        // body captures by reference and is a coroutine, so the lambda object itself must live
        // until its task is finished; as a named local it does.
        auto body = [&]() -> runtime::Task<Reply> {
            auto values = detail::read_args<bool>(ctx.command, args, std::tuple{arg<bool>("download")});
            if (!values) co_return std::unexpected(std::move(values.error()));
            const AppCore core = desktop::core(*ctx.state);
            auto channel = settings.update_channel(core);
            if (!channel) co_return std::unexpected(std::move(channel.error()));
            auto automatic = settings.auto_update(core);
            if (!automatic) co_return std::unexpected(std::move(automatic.error()));
            // Either is enough: the page's explicit request or the automatic setting. With
            // download false and automatic updates on, the package is still fetched.
            auto check = check_once(ctx.app, ctx.state, *channel, std::get<0>(*values) || *automatic);
            auto outcome = co_await std::move(check);
            // Null tells the page that another check is running, which differs from a failure and
            // from a status.
            if (std::holds_alternative<Skipped>(outcome)) co_return OJson(nullptr);
            if (auto* failed = std::get_if<Failed>(&outcome)) co_return std::unexpected(failed->message);
            // Read after the check, so a download that failed comes back as a failed status, not
            // as an error reply.
            co_return get_update_status(ctx);
        };
        // Named first: g++ 12 mishandles lambda temporaries inside a co_await expression.
        auto task = body();
        reply = co_await std::move(task);
    } catch (const std::exception& e) {
        // Turns an exception from reading settings or from the check into an error reply, so the
        // page is not left waiting.
        reply = std::unexpected(detail::internal_error(ctx.command, e.what()));
    }
    answer(std::move(reply));
}

// A queue that cannot be read is no sign that nothing is open.
Reply update_safe_to_install(const Ctx& ctx) {
    auto open = proxy_core::open_job_count_checked_readonly(ctx.state->queue_path);
    // True only for a readable queue with exactly 0 open jobs; 2 open jobs or a read error both
    // give false.
    return OJson(open.has_value() && *open == 0);
}

}  // namespace

std::vector<Command> commands(SettingsReaders settings) {
    Command check{
        "check_for_update_now", Mode::runtime_task, kState | kApp, {ArgSpec{"download", ArgType::boolean}}, {}, {}};
    // This lambda is no coroutine: it passes a copy of settings on, and the frame of
    // check_for_update_now owns it. The running task therefore does not depend on how long the
    // lambda lives.
    check.run_async = [settings](Ctx ctx, proxy_core::json::Json args, Answer answer) {
        return check_for_update_now(settings, std::move(ctx), std::move(args), std::move(answer));
    };
    Command restart{"restart_app", Mode::runtime_task, kApp, {}, {}, {}};
    // Never answers: the program ends inside restart().
    restart.run_async = [](Ctx ctx, proxy_core::json::Json, Answer) -> runtime::Task<void> {
        ctx.app->restart();
        co_return;
    };
    return {
        sync_command("get_update_status", kState, &get_update_status),
        std::move(check),
        sync_command("update_safe_to_install", kState, &update_safe_to_install),
        std::move(restart),
    };
}

}  // namespace desktop::updater
