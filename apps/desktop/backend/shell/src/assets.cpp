/*
 * Finds the embedded page file for a request path, unpacks it and gives its content type and
 * content security policy. A path is decoded and looked up in the sorted asset table; a path that
 * matches nothing gets the start page instead of an error. The asset found then feeds decompress
 * and page_policy, which adds script hashes to a base text such as the one base_policy builds. The
 * functions keep no state between calls.
 */
#include "desktop/shell/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace desktop::shell {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A broken escape stays as it is: the exact lookup then simply misses and the page is served.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // An escape needs two characters after the percent sign: in "%41" the test is 0 + 2 < 3,
        // while "%4" is copied unchanged. Decoding is a single pass, so "%2541" becomes "%41", not
        // "A".
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

const Asset* find_exact(const AssetSet& set, std::string_view key) {
    // The binary search needs set.assets sorted by path in byte order; in an unsorted table
    // existing files would be missed. The pointer returned points into the set and is valid only
    // as long as its assets are.
    auto it = std::lower_bound(set.assets.begin(), set.assets.end(), key,
                               [](const Asset& a, std::string_view k) { return a.path < k; });
    return it != set.assets.end() && it->path == key ? &*it : nullptr;
}

bool ends_with(std::string_view s, std::string_view tail) {
    // The size test must come first: with a longer tail the subtraction would wrap around and
    // substr would throw.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

const Asset* lookup_asset(const AssetSet& set, std::string_view request_path) {
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    // The table's keys are absolute; a request for the bare origin means the page.
    if (path.empty()) path = "/index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');
    // For "/help/" the keys tried are "/help", "/help.html", "/help/index.html" and last
    // "/index.html". Null is returned only when the table lacks the start page too.
    for (const std::string& key : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
        if (const Asset* a = find_exact(set, key)) return a;
    }
    return nullptr;
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
    std::string out(asset.plain_size, '\0');
    std::size_t size = out.size();
    // size goes in as the buffer's capacity and comes back as the bytes written. Data longer than
    // plain_size fails in the decoder, shorter data fails the size comparison.
    auto rc = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size)
        return std::unexpected("Seitendatei " + std::string(asset.path) + " ist beschädigt");
    return out;
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    }};
    for (const auto& [ext, type] : kTypes) {
        if (ends_with(path, ext)) return type;
    }
    return "application/octet-stream";
}

bool is_html(std::string_view path) { return ends_with(path, ".html"); }

std::string base_policy(std::string_view error_report_origin) {
    std::string p = "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost";
    // The origin must be added before the next semicolon, so that it extends connect-src.
    if (!error_report_origin.empty()) p += " " + std::string(error_report_origin);
    p += "; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
    return p;
}

std::string page_policy(std::string_view policy, const AssetSet& set, const Asset& page) {
    std::string p(policy);
    if (!p.empty()) p += "; ";
    // Whatever the base allows, the page neither sends forms, nor changes its base address, nor holds frames
    // or plug-ins.
    p += kFixedPolicy;
    // Browsers keep the first of repeated directives, so a script-src already in the base policy
    // would override this one and its hashes.
    p += "; script-src 'self'";
    for (std::string_view h : set.script_hashes) p += " " + std::string(h);
    for (std::string_view h : page.hashes) p += " " + std::string(h);
    return p;
}

}  // namespace desktop::shell
