// The processed files a GDT import archived, as the result retention and the diagnostics see them.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "proxy_core/devices/connectors/gdt.hpp"

namespace proxy_core {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kUuidLength = 36;

// The result uuid an archived name starts with, or empty: only a name of the archive's own form
// ("<36-character uuid>_<rest>") counts.
std::string_view archived_for(std::string_view name) {
    // The size test comes first so that index 36 exists: a name of exactly 36 characters is
    // refused, one with "_" at index 36 yields the 36 characters before it. Whether they form a
    // uuid is not checked; the callers' lookup among known uuids settles that.
    if (name.size() <= kUuidLength || name[kUuidLength] != '_') return {};
    return name.substr(0, kUuidLength);
}

}  // namespace

fs::path gdt_import_dir(const DeviceConfig& device) {
    if (device.connector != "gdt" || !device.values.is_object()) return {};
    auto it = device.values.find("import_dir");
    if (it == device.values.end() || !it->is_string()) return {};
    fs::path dir(it->get<std::string>());
    if (!dir.is_absolute()) return {};  // as the settings refuse it: never a folder below the working folder
    return dir;
}

std::uint64_t remove_archived_files(const fs::path& import_dir, std::span<const std::string> result_uuids) {
    // The transparent comparison lets the string_view from archived_for be looked up without
    // building a string. Entries of another length could never match and are dropped, so a list of
    // only such entries returns before the folder is opened.
    std::set<std::string, std::less<>> doomed;
    for (const auto& uuid : result_uuids)
        if (uuid.size() == kUuidLength) doomed.insert(uuid);
    if (doomed.empty() || import_dir.empty()) return 0;
    const fs::path dir = import_dir / "archiv";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;  // no archive yet, or not readable: nothing of it can go
    // Paths are gathered first and removed after the walk, since it is unspecified whether a
    // directory iterator notices changes made under it.
    std::vector<fs::path> gone;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // A listing that fails midway ends the walk; what was gathered until then is still
        // removed.
        if (ec) break;
        const std::string name = it->path().filename().string();
        const std::string_view uuid = archived_for(name);
        if (uuid.empty() || !doomed.contains(uuid)) continue;
        std::error_code type_ec;
        // is_regular_file follows a link to its target, so the second test is what keeps links
        // out.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        gone.push_back(it->path());
    }
    std::uint64_t removed = 0;
    for (const auto& file : gone) {
        std::error_code rm;
        // A file that has already gone gives false without an error: it is neither counted nor
        // logged.
        if (fs::remove(file, rm))
            ++removed;
        else if (rm)
            spdlog::warn("Archivierte Datei konnte nicht gelöscht werden: {}", rm.message());
    }
    return removed;
}

std::uint64_t remove_archived_files(const std::function<const DeviceConfig*(std::string_view)>& device,
                                    std::span<const std::pair<std::string, std::string>> results) {
    // Grouping lists each device's folder once per call: (A, d1), (B, d2), (C, d1) become d1 with
    // A and C, and d2 with B.
    std::map<std::string, std::vector<std::string>, std::less<>> by_device;
    for (const auto& [uuid, device_id] : results) by_device[device_id].push_back(uuid);
    std::uint64_t removed = 0;
    // A device found without a usable import folder yields an empty path, for which the inner
    // overload returns 0.
    for (const auto& [device_id, uuids] : by_device)
        if (const DeviceConfig* found = device(device_id))
            removed += remove_archived_files(gdt_import_dir(*found), uuids);
    return removed;
}

std::function<void(std::span<const std::pair<std::string, std::string>>)> archived_files_remover(
    const SettingsStore& settings) {
    return [&settings](std::span<const std::pair<std::string, std::string>> results) {
        auto document = settings.read();
        if (!document) {
            spdlog::warn("Archivierte Dateien nicht gelöscht, Einstellungen nicht lesbar: {}",
                         document.error().message());
            return;
        }
        const auto& devices = document->devices;
        // The pointer handed out points into `document`, which lives until this call ends; it must
        // not be kept longer.
        auto find = [&devices](std::string_view id) -> const DeviceConfig* {
            auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceConfig& d) { return d.id == id; });
            return it == devices.end() ? nullptr : &*it;
        };
        if (auto n = remove_archived_files(find, results); n > 0)
            spdlog::debug("{} archivierte Datei(en) gelöschter Ergebnisse entfernt", n);
    };
}

// An archive folder that is there but empty gives zero counts, not none. A listing that breaks off
// midway returns the counts reached so far.
std::optional<ArchiveUsage> archive_usage(const fs::path& import_dir) {
    if (import_dir.empty()) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(import_dir / "archiv", ec);
    if (ec) return std::nullopt;
    ArchiveUsage usage;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        // lstat describes the entry itself, so a link is skipped instead of adding its target's
        // size; a file that vanished since the listing is skipped too.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ++usage.files;
        usage.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    return usage;
}

}  // namespace proxy_core
