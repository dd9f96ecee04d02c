// The GDT connector: examination requests (6302) and lab-request files written into a device's export folder,
// 6310 result files imported from its import folder with their attachments copied into the spool.
// Files for a device are published atomically under their final name; an existing file means the device is busy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "gdt/encoding.hpp"
#include "gdt/message.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/devices/connector.hpp"
#include "proxy_core/store/events.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/records/protocol.hpp"
#include "proxy_core/devices/schema.hpp"
#include "proxy_core/devices/watcher.hpp"
#include "runtime/channel.hpp"

namespace proxy_core {

// The typed view of a GDT device's settings; the views point into the device's `values`.
struct GdtConfig {
    std::filesystem::path export_dir;
    std::filesystem::path import_dir;
    std::string_view gdt_id_geraet;
    std::string_view gdt_id_edv;
    std::string_view dateiname = "EXPORT.GDT";
    bool debug_archive = true;
    gdt::Charset charset = gdt::Charset::Cp437;
};

// How long the import waits for what a device has not finished writing. Tests shorten these; the product keeps
// the defaults.
struct GdtTiming {
    // A result file that stays empty or cut this long is set aside with its reason; a file that a process keeps
    // open for writing, unchanged, is taken after this long all the same.
    std::chrono::steady_clock::duration incomplete_limit = std::chrono::minutes(5);
    // A result waits this long for an attachment it names that is not there yet, then goes with its note.
    std::chrono::steady_clock::duration attachment_wait = std::chrono::minutes(2);
};

class GdtConnector final : public Connector {
public:
    // `events`, when given, learns of every result file that is set aside or waits for its writer.
    explicit GdtConnector(std::filesystem::path spool_dir, std::shared_ptr<EventBuffer> events = nullptr,
                          GdtTiming timing = {});

    std::string_view kind() const override;
    Capabilities capabilities() const override;
    Schema config_schema() const override;
    Task<ConnectorResult> validate_config(const DeviceConfig& device) override;
    Task<ConnectorResult> start_exam(const Job& job, const DeviceConfig& device) override;
    Task<ConnectorResult> cancel_exam(const Job& job, const DeviceConfig& device) override;
    // Watches the import folder until the watch ends or the engine closes the results channel.
    Task<ConnectorResult> run(DeviceConfig device, ResultSender results) override;
    // Watches the export folder: every file that goes from it (the device took it, or a cancellation withdrew it)
    // frees the device; the connector's own temporaries do not count.
    Task<void> watch_taken(DeviceConfig device, runtime::Sender<std::string> taken) override;

    // A German error text when a required setting is missing or the character set is unknown.
    static std::expected<GdtConfig, std::string> extract_config(const DeviceConfig& device);

    // The blocking bodies of the tasks above.
    ConnectorResult validate_config_blocking(const DeviceConfig& device) const;
    ConnectorResult start_exam_blocking(const Job& job, const DeviceConfig& device);
    ConnectorResult cancel_exam_blocking(const Job& job, const DeviceConfig& device);

    const std::filesystem::path& spool_dir() const { return spool_dir_; }

private:
    // The job and bytes of the request this process last published at each request path. Two jobs may have
    // the same request bytes; a cancellation then leaves the other job's request alone.
    struct Published {
        Uuid job_id;
        std::string bytes;
    };
    std::filesystem::path spool_dir_;
    std::shared_ptr<EventBuffer> events_;
    GdtTiming timing_;
    // The watches of the export folders by request path: told of each request put there, so that its taking is
    // seen even where the system's change notification is not to be had.
    std::mutex taken_mutex_;
    std::unordered_map<std::string, WatchRecount> taken_watches_;
    std::mutex published_mutex_;
    std::unordered_map<std::string, Published> published_;
};

// A result file larger than this is not read but set aside into "fehlgeschlagen" (64 MB).
inline constexpr std::uint64_t kMaxResultFileBytes = 64ull * 1024 * 1024;

// The request file name is a plain file name: not empty, no "/", not "." or "..". A German text otherwise.
std::expected<void, std::string> check_request_file_name(std::string_view name);

// Removes the temporary files that a publish of this connector left in `dir` when it was cut short (a crash):
// regular files named "." + a file name + "." + a lower-case v4 UUID + ".tmp". Spares the temporaries of
// publishes still going on in this process and every other entry. Returns how many it removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);

// ---- lab-request files ----

// The file name (the default when the file names none) and the decoded bytes, or a German error text; a name
// that ends in a separator or in "." names a folder and is refused.
std::expected<std::pair<std::string, std::string>, std::string> decode_lab_request(const GdtFile& file,
                                                                                   std::string_view default_name);
// Writes the file unchanged into the device's export folder; Busy while a file of that name is there, a
// configuration error when a folder stands under the name. A file of these very bytes counts as this job's own
// (written before a kill) unless another job of this process wrote it: then it is that job's, and Busy.
ConnectorResult write_lab_request(const DeviceConfig& device, const GdtFile& file, const Uuid& job_id);
// Keeps a copy of a finished lab request under archive_dir/YYYY-MM-DD (UTC day of `created_at`).
// True when a copy was written, false when the payload is no decodable lab request.
std::expected<bool, std::error_code> archive_lab_request(std::string_view payload_json,
                                                         const std::filesystem::path& archive_dir,
                                                         std::int64_t created_at);
// Checks a device chosen as an account's lab-request target; no device id (clearing) always passes.
std::expected<void, std::string> validate_lab_request_target(std::string_view company_uuid,
                                                             const std::optional<std::string>& device_id,
                                                             const std::vector<DeviceConfig>& devices,
                                                             const std::vector<TenantRecord>& bindings);

// ---- result import ----

class SpareResultDir;
// What the import of one device remembers of files that are not complete yet, and since when.
class ImportWaits;
std::shared_ptr<ImportWaits> make_import_waits(GdtTiming timing);

// A device's run among those that read one import folder. Where several share it, a result file is the device's
// whose GDT id its field 8316 (the sender) names; the others leave it alone.
class SharedImportFolder;

struct ImportSettings {
    std::filesystem::path import_dir;
    std::filesystem::path spool_dir;
    std::string device_id;
    gdt::Charset charset = gdt::Charset::Cp437;
    bool debug_archive = true;
    // The device's result folder made ahead; none: each result makes its own.
    std::shared_ptr<SpareResultDir> spare = nullptr;
    // The watch that reported the files: one whose result could not be stored for now is reported again.
    WatchRecount recount{};
    // Where staff read why a result file was set aside or waits; none: the log alone.
    std::shared_ptr<EventBuffer> events = nullptr;
    // The bounds of waiting for an empty or cut file and for attachments missing or still being written. None: an
    // incomplete file stays without a bound, attachments are taken as they are found.
    std::shared_ptr<ImportWaits> waits = nullptr;
    // The watch's: attachments count as finished once they held unchanged this long twice.
    std::chrono::steady_clock::duration poll_interval = std::chrono::seconds(3);
    // The devices that read the same folder; none: this device's alone.
    std::shared_ptr<SharedImportFolder> folder = nullptr;
};

// What reading one ready file came to: nothing to deliver (the file was set aside or left alone), or a result
// together with the source files to clean up once the result is stored. A file that holds more than one record
// is set aside, never merged into one patient's result; a file whose last line is still being written stays
// where it is and is read again once the watcher sees it change.
struct PreparedResult {
    IncomingResult result;
    std::vector<std::filesystem::path> sources;  // the result file first, then the copied attachments
    // Size and modification time (ns) of each source as it was read, in the order of `sources`: a file that took
    // a source's place meanwhile is another result's and stays.
    std::vector<std::pair<std::uint64_t, std::int64_t>> read_as;
    // The file says more than the result carries: it is archived, never deleted, whatever `debug_archive` says.
    bool keep_file = false;
};
std::optional<PreparedResult> prepare_6310(const std::filesystem::path& file, const ImportSettings& settings);

// Imports one ready file: prepares it, hands the result to the engine and, once the engine has confirmed that the
// result is stored, archives or deletes its source files. Without that confirmation the files stay and are
// imported again at the next start. Reports nothing back; every failure is handled and logged here.
Task<void> process_6310(std::filesystem::path file, ImportSettings settings, runtime::Sender<IncomingResult>& results);

// Ready files of one device imported at once, at most: their reads and synced copies overlap, and a burst of
// one device keeps no more results than this ahead of another device's in the engine's channel.
inline constexpr std::size_t kImportsInFlight = 64;

// The import loop of `run`: takes the watcher's reports and imports up to kImportsInFlight files at once, each
// as process_6310 does, handing the results to the engine in the order the files became ready. Ends once the
// watch has ended and every import under way with it, or when the engine closes its side of the results
// channel (the imports under way then stop, their files stay).
Task<void> import_events(runtime::Receiver<WatchEvent>& events, ImportSettings settings, ResultSender& results);

// The shortest poll interval a stored `_test_poll_ms` gives: a pass of a network share every 100 ms at most.
inline constexpr std::chrono::milliseconds kMinPollInterval{100};
// The watcher's poll interval for a device: `_test_poll_ms` when it holds a whole number from 0 up, held between
// kMinPollInterval and the clock's top, else 3 s.
std::chrono::milliseconds poll_interval(const DeviceConfig& device);

// The event that a device's folder is seen by polling alone (the watch's on_polling_only), and those that its
// import folder cannot be listed and is back (on_folder). Nothing without an event log.
std::function<void(const std::string&)> polling_only_notice(std::shared_ptr<EventBuffer> events,
                                                            const DeviceConfig& device, std::string_view folder,
                                                            std::chrono::steady_clock::duration interval);
std::function<void(std::optional<std::error_code>)> folder_notice(std::shared_ptr<EventBuffer> events,
                                                                  const DeviceConfig& device);

// Archives (debug_archive) or deletes one processed file. An archived file of a result is named
// "<result uuid>_<its name>", by which the result retention finds it.
void cleanup_source(const std::filesystem::path& file, const std::filesystem::path& import_dir, bool debug_archive,
                    std::string_view result_uuid = {});
// Removes from "<import_dir>/archiv" the files archived for these results (their uuids), nothing else; returns
// how many went.
std::uint64_t remove_archived_files(const std::filesystem::path& import_dir, std::span<const std::string> result_uuids);
// The same for results of several devices, (result uuid, device id) each: from the folder of each device that
// `device` finds its own results' files; a device it does not find keeps its folder's. Returns how many went.
std::uint64_t remove_archived_files(const std::function<const DeviceConfig*(std::string_view)>& device,
                                    std::span<const std::pair<std::string, std::string>> results);
// What the queue's deletions (a discarded result, a binding's rows) hand their results to: removes their
// archived files from the folders of the devices as the settings file names them at that moment. A settings
// file that cannot be read removes nothing (logged). `settings` must outlive the function.
std::function<void(std::span<const std::pair<std::string, std::string>>)> archived_files_remover(
    const SettingsStore& settings);
// The import folder a GDT device's settings name, even where other settings are missing; empty for another kind.
std::filesystem::path gdt_import_dir(const DeviceConfig& device);
// What "<import_dir>/archiv" holds: regular files, never following a link; none without a readable folder.
struct ArchiveUsage {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
std::optional<ArchiveUsage> archive_usage(const std::filesystem::path& import_dir);
// Sets one file aside in "fehlgeschlagen" beside it; false (and a warning) when it stays.
bool move_to_fehlgeschlagen(const std::filesystem::path& file);

}  // namespace proxy_core
