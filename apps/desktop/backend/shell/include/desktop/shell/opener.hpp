// Opening addresses and folders with the user's own programs through GIO, asynchronously: nothing here waits
// on the main thread. Also the allow list that the page's opener commands pass first.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace desktop::shell {

inline constexpr const char* kPathRefused =
    "Dieser Pfad wird nicht angezeigt: versteckte Ordner und Dateien sind ausgenommen";

// Called on the main thread once the opener has handed the target over, or with its error text.
using OpenDone = std::function<void(std::expected<void, std::string>)>;

// An address (https:, mailto: ...) with its default handler.
void open_uri_async(std::string uri, OpenDone done);
// Shows the files selected in the file manager (org.freedesktop.FileManager1), else opens the folder of the
// first one.
void reveal_async(std::vector<std::filesystem::path> paths, OpenDone done);

// The program's one opener: the calls above, begun on the main thread from whichever thread asks, after the path's
// metadata was read on the asking thread (a path that cannot be read is refused in German, the path named).
std::shared_ptr<platform::Opener> desktop_opener();

// The page may open https addresses that pass the program's strict check (platform::check_https_address), and
// of mail addresses exactly those the program names to it (its support address), each a plain "mailto:"
// address without query; otherwise platform::kWebAddressRefused. The address is not echoed.
std::expected<void, std::string> check_page_url(std::string_view url,
                                                const std::vector<std::string>& mail_addresses = {});
// The page may reveal any path without a component that begins with a dot; otherwise kPathRefused (the path
// is not echoed). The folders the program itself names to the page (its data directory)
// count as given: only the part of a path below one of them is checked.
std::expected<void, std::string> check_page_path(std::string_view path,
                                                 const std::vector<std::filesystem::path>& named_folders = {});

}  // namespace desktop::shell
