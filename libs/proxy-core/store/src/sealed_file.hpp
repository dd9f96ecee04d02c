// The settings file's sealing and durable replacement, for the other small files sealed with the settings key.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_core/store/config.hpp"

namespace proxy_core::detail {

// ChaCha20-Poly1305 under `key` with a fresh nonce, in the settings file's layout.
std::string seal_text(const ConfigKey& key, std::string_view plain);
// None when `sealed` is not of that layout or does not open with `key`.
std::optional<std::string> unseal_text(const ConfigKey& key, std::string_view sealed);
// None when the file does not exist; the system's text for any other failure.
std::expected<std::optional<std::string>, std::string> read_file_bytes(const std::filesystem::path& path);
// "*.tmp" beside it, 0600, synced, renamed over it, the folder synced.
std::expected<void, std::string> replace_file_synced(const std::filesystem::path& path, std::string_view bytes);

}  // namespace proxy_core::detail
