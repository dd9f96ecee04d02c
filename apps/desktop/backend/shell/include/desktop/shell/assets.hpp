// The page's files as the program carries them (Brotli-compressed, keyed by URL path, generated at build time
// from the page's build), their lookup for a request, and the content security policy each HTML answer gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace desktop::shell {

struct Asset {
    std::string_view path;                 // absolute URL path, e.g. "/index.html"
    std::span<const std::uint8_t> brotli;  // the file, compressed
    std::size_t plain_size = 0;
    std::span<const std::string_view> hashes;  // HTML only: "'sha256-...'" of its inline scripts
};

struct AssetSet {
    std::span<const Asset> assets;                    // ordered by path
    std::span<const std::string_view> script_hashes;  // "'sha256-...'" of every script file, ascending
};

// The table generated from the page's build.
const AssetSet& embedded_assets();

// Images carried beside the page: the window icon (32 x 32) and the tray icon, PNG.
struct EmbeddedImages {
    std::span<const std::uint8_t> window_icon_png;
    std::span<const std::uint8_t> tray_icon_png;
};
const EmbeddedImages& embedded_images();

// The asset for a request path: without one trailing "/", percent escapes decoded, then the exact key, the key
// + ".html", the key + "/index.html", and at last "/index.html". Null only when the set has no index page.
const Asset* lookup_asset(const AssetSet& set, std::string_view request_path);

// The plain bytes, decompressed anew for every call; the error text when the data is damaged.
std::expected<std::string, std::string> decompress(const Asset& asset);

// The content type of a path by its extension, without parameters ("text/html" ...): WebKit compares the
// whole text when it checks a style sheet's or module's type.
std::string_view mime_type(std::string_view path);
bool is_html(std::string_view path);

// The policy of the program: default-src, connect-src (own origin and, when given, the error-report service's
// origin "{scheme}://{host}[:{port}]"), style-src and img-src.
std::string base_policy(std::string_view error_report_origin);
// The directives every page gets, whatever the base policy says.
inline constexpr const char* kFixedPolicy =
    "form-action 'none'; base-uri 'none'; frame-src 'none'; child-src 'none'; object-src 'none'";
// The "Content-Security-Policy" value for an HTML asset: `policy`, the fixed directives, then "script-src 'self'"
// and the set's script hashes followed by the page's own.
std::string page_policy(std::string_view policy, const AssetSet& set, const Asset& page);

}  // namespace desktop::shell
