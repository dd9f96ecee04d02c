// Installing a package: a tar.gz of the program's install tree (what `cmake --install` puts under a prefix)
// unpacked beside the running tree, synced, and swapped with it in one rename; the old tree stays as
// "<prefix>.old" until the new program has started once.
//
// A tree is swapped only when it holds exactly the files its manifest lists, so a prefix shared with other
// programs is never moved. "<prefix>.new" and "<prefix>.old" are removed only when this program's record (in
// its data folder) names them with the device and inode they had when the install made them; the record is
// written once "<prefix>.new" exists, and an install never removes a folder it did not make. A folder is named
// by its device, inode and birth time, each path by its own folders only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::updater {

// The manifest of an install tree, relative to its prefix: written by `cmake --install` and by every install of
// a package. Its first line is kManifestHeader, then one line per file of the tree (itself included) and one per
// empty folder (ending in "/"). A marker that holds only a version (older installs) lists the program and
// itself.
inline constexpr std::string_view kTreeMarker = "share/vartel-connect/install-tree";
inline constexpr std::string_view kManifestHeader = "# vartel-connect install manifest 1";
// The record of the folders an install made, in the data folder.
inline constexpr std::string_view kInstallRecord = "install-record.json";

// What a package may expand to, read from its headers before anything is written.
struct PackageLimits {
    std::uint64_t max_entries = 10000;
    std::uint64_t max_bytes = 1024ull * 1024 * 1024;  // the regular files' sizes together
};

struct InstallTree {
    std::filesystem::path prefix;      // the folder that holds bin/
    std::filesystem::path executable;  // prefix/bin/<name>
};

// The install tree of `executable` (the running program's path as it was started), or the German reason why it
// is none (a build tree, say).
std::expected<InstallTree, std::string> install_tree_of(const std::filesystem::path& executable);

// The paths a manifest lists ("dir/" for an empty folder), or the German reason it cannot be read.
std::expected<std::vector<std::string>, std::string> read_manifest(const std::filesystem::path& prefix);
// Whether the tree at `prefix` holds exactly what its manifest lists; the German reason when not.
std::expected<void, std::string> check_tree(const std::filesystem::path& prefix);

// Why a package was refused.
struct InstallError {
    std::string message;   // German
    bool discard = false;  // the package itself is unusable (its headers): installing it again cannot succeed
};

// Reads only the package's headers (through `package`, a descriptor read with pread from its start): entry
// count, total size, names and kinds (no links, no special files, no name that leaves the tree or holds a
// control character, no entry twice, names and depth within bounds), that it holds the executable program
// bin/<program> and the manifest, and that the manifest its install writes stays readable. Nothing is written.
std::expected<void, InstallError> scan_package(int package, const PackageLimits& limits, std::string_view program);

// Names the step an install has reached ("recorded", "unpacked", "swapped", "renamed"), for the kill test.
using StepHook = std::function<void(std::string_view)>;

// Checks the running tree against its manifest and the package's headers, records "<prefix>.new" and
// "<prefix>.old" in `data_dir`, unpacks into "<prefix>.new", writes its manifest, syncs it and swaps it with the
// running tree; the German reason on failure, the running tree untouched.
// `package` is read as scan_package reads it: the bytes a caller verified through it are the bytes unpacked.
std::expected<void, InstallError> install_package(int package, const InstallTree& tree,
                                                  const std::filesystem::path& data_dir, const PackageLimits& limits,
                                                  const StepHook& hook = {});

// Removes "<prefix>.new" and "<prefix>.old" of the running tree at `prefix` (the tree kept from the last
// install, a half-made one) where the record in `data_dir` names them and they are still the folders that
// install made (device and inode), then the record; a failure is left for the next start. Anything else the
// record names stays, and the German warning that says so is the answer.
std::optional<std::string> remove_previous_tree(const std::filesystem::path& data_dir,
                                                const std::optional<std::filesystem::path>& prefix);

}  // namespace desktop::updater
