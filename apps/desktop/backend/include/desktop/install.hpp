// Installing a package: a tar.gz of the program's install tree (what `cmake --install` puts under a prefix)
// unpacked beside the running tree, synced, and swapped with it in one rename; the old tree stays as
// "<prefix>.old" until the new program has started once.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace desktop::updater {

// File of an install tree, relative to its prefix, that `cmake --install` writes; a build tree has none.
inline constexpr std::string_view kTreeMarker = "share/vartel-connect/install-tree";

struct InstallTree {
    std::filesystem::path prefix;      // the folder that holds bin/
    std::filesystem::path executable;  // prefix/bin/<name>
};

// The install tree of `executable` (the running program's path as it was started), or the German reason why it
// is none (a build tree, say).
std::expected<InstallTree, std::string> install_tree_of(const std::filesystem::path& executable);

// Unpacks `package` into "<prefix>.new", checks that it is an install tree with the same executable, syncs it
// and swaps it with the running tree; the German reason on failure, the running tree untouched.
std::expected<void, std::string> install_package(const std::filesystem::path& package, const InstallTree& tree);

// Removes the tree kept from the last install, if any; a failure is left for the next start.
void remove_previous_tree(const InstallTree& tree);

}  // namespace desktop::updater
