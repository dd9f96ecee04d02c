// Pieces shared by the GDT connector's source files: atomic publishing (gdt_publish.cpp), the settings' readers
// (gdt_settings.cpp), Base64 (gdt_base64.cpp) and the check of a relative reference (gdt_import.cpp).
#pragma once

#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "proxy_core/store/config.hpp"
#include "proxy_core/records/json.hpp"

namespace proxy_core::gdt_detail {

inline std::error_code last_error() { return {errno, std::system_category()}; }

// ---- publishing files for a device ----

// Folder: a folder stands under the name; it would read as busy for ever.
// Same: a file of the name already holds exactly these bytes (written before a kill that came ahead of the
// state's commit).
enum class Publish { Done, Busy, Folder, Same };

std::string folder_name_text(std::string_view name);

// Serialises the moments at which this process puts a file under a device's name or takes one away, so that a
// cancellation's look at a request file and its deletion see the same file.
std::mutex& publish_mutex();

// Writes `bytes` under a temporary name beside `target` and links it to `target` only when nothing of that
// name exists: the device never sees a half-written file, and an existing file (busy) stays untouched.
std::expected<Publish, std::error_code> publish_new_file(const std::filesystem::path& target, std::string_view bytes);

// A failed publish into `export_dir`: Absent when the folder itself is not there or cannot be reached (the
// device's share is not mounted, its PC is off), so that the job waits for it; else an I/O error.
ConnectorError publish_failure(const std::filesystem::path& export_dir, std::error_code ec);

// The spelling of a publish's temporary: "." + a name + "." + a lower-case hyphenated v4 UUID + ".tmp".
bool own_temporary_name(std::string_view name);

// ---- settings ----

const json::Json* member(const DeviceConfig& device, std::string_view key);
std::optional<std::string_view> string_member(const DeviceConfig& device, std::string_view key);
// The clock's duration holds fewer milliseconds than a setting may give: held at its top instead of wrapping.
std::chrono::steady_clock::duration clock_duration(std::chrono::milliseconds ms);

// ---- Base64 (standard alphabet, canonical padding required, nothing else allowed) ----

// The bytes, or the fault as "Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid padding" or
// "Invalid last symbol {}, offset {}.".
std::expected<std::string, std::string> base64_decode(std::string_view in);

// ---- references ----

// A reference is taken only as a relative path of ordinary names ("." components allowed).
bool reference_acceptable(std::string_view reference);

}  // namespace proxy_core::gdt_detail
