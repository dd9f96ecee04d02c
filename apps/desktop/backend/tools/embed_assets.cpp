// Build step: compresses every file of the page's build folder with Brotli, hashes the inline scripts of its
// HTML files (SHA-256, Base64, the policy's hash-source form) and the script files, and writes a C++ source
// with the table the program serves the page from, plus the window and tray icons.
//   embed_assets <page-dir> <window-icon.png> <tray-icon.png> <out.cpp> [namespace]
// The namespace (default desktop::shell) lets a test carry a page of its own beside the program's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <sodium.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string brotli(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli failed");
    out.resize(size);
    return out;
}

std::string hash_source(const std::string& text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The bodies of <script> elements without a src attribute: what the browser hashes for an inline script.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = low.substr(pos, tag_end - pos);
        std::size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                       tag.find("\nsrc=") != std::string::npos;
        if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return out;
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
    out << "alignas(8) const std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out << "\n   ";
        out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    if (bytes.empty()) out << "0";
    out << "\n};\n";
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::cerr << "usage: embed_assets <page-dir> <window-icon.png> <tray-icon.png> <out.cpp> [namespace]\n";
        return 2;
    }
    try {
        if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
        const fs::path dir = argv[1];
        const std::string ns = argc == 6 ? argv[5] : "desktop::shell";
        struct Entry {
            std::string key, brotli;
            std::size_t plain = 0;
            std::vector<std::string> hashes;
        };
        std::vector<Entry> entries;
        std::vector<std::string> script_hashes;
        for (const auto& f : fs::recursive_directory_iterator(dir)) {
            if (!f.is_regular_file()) continue;
            std::string key = "/" + fs::relative(f.path(), dir).generic_string();
            std::string plain = read_file(f.path());
            Entry e{key, brotli(plain), plain.size(), {}};
            if (key.ends_with(".js") || key.ends_with(".mjs")) script_hashes.push_back(hash_source(plain));
            if (key.ends_with(".html")) {
                for (const auto& s : inline_scripts(plain)) e.hashes.push_back(hash_source(s));
                std::sort(e.hashes.begin(), e.hashes.end());
            }
            entries.push_back(std::move(e));
        }
        if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.key == "/index.html"; }))
            throw std::runtime_error(dir.string() + " has no index.html");
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        std::sort(script_hashes.begin(), script_hashes.end());

        std::ostringstream out;
        out << "// Generated by embed_assets from the page's build; do not edit.\n"
               "#include \"desktop/shell/assets.hpp\"\n\nnamespace "
            << ns
            << " {\nusing desktop::shell::Asset;\nusing desktop::shell::AssetSet;\n"
               "using desktop::shell::EmbeddedImages;\nnamespace {\n\n";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            write_bytes(out, "kData" + std::to_string(i), entries[i].brotli);
            out << "constexpr std::string_view kHashes" << i << "[] = {";
            for (const auto& h : entries[i].hashes) out << quoted(h) << ", ";
            out << "\"\"};\n";
        }
        out << "constexpr std::string_view kScriptHashes[] = {";
        for (const auto& h : script_hashes) out << quoted(h) << ", ";
        out << "\"\"};\n";
        write_bytes(out, "kWindowIcon", read_file(argv[2]));
        write_bytes(out, "kTrayIcon", read_file(argv[3]));
        out << "\nconst Asset kAssets[] = {\n";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            out << "    {" << quoted(entries[i].key) << ", {kData" << i << ", " << entries[i].brotli.size() << "}, "
                << entries[i].plain << ", {kHashes" << i << ", " << entries[i].hashes.size() << "}},\n";
        }
        out << "};\n\n}  // namespace\n\n"
               "const AssetSet& embedded_assets() {\n"
               "    static const AssetSet set{kAssets, {kScriptHashes, "
            << script_hashes.size()
            << "}};\n    return set;\n}\n\n"
               "const EmbeddedImages& embedded_images() {\n"
               "    static const EmbeddedImages images{kWindowIcon, kTrayIcon};\n    return images;\n}\n\n"
               "}  // namespace "
            << ns << "\n";
        // Written only when it changed, so that an unchanged page does not rebuild the shell.
        const fs::path target = argv[4];
        std::string text = out.str();
        std::error_code ec;
        if (fs::exists(target, ec) && read_file(target) == text) return 0;
        std::ofstream o(target, std::ios::binary | std::ios::trunc);
        o << text;
        if (!o) throw std::runtime_error("cannot write " + target.string());
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
