// The page's lookup, decompression and policy, on a table of our own and on the embedded page.
#include "desktop/shell/assets.hpp"

#include <brotli/encode.h>

#include "stand_in_page.hpp"
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell = desktop::shell;

namespace {

std::vector<std::uint8_t> compress(const std::string& plain) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data());
    out.resize(size);
    return out;
}

struct Table {
    std::vector<std::string> keys{"/about.html", "/docs/index.html", "/index.html", "/x y.js"};
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<shell::Asset> assets;
    shell::AssetSet set;
    Table() {
        for (const auto& k : keys) data.push_back(compress("content of " + k));
        for (std::size_t i = 0; i < keys.size(); ++i)
            assets.push_back({keys[i], data[i], ("content of " + keys[i]).size(), {}});
        set = {assets, {}};
    }
};

TEST(PageAssets, LookupFollowsTheFallbacks) {
    Table t;
    struct Case {
        const char* request;
        const char* key;
    } cases[] = {
        {"/index.html", "/index.html"},  {"/", "/index.html"},           {"", "/index.html"},
        {"/about", "/about.html"},       {"/about/", "/about.html"},     {"/about.html", "/about.html"},
        {"/docs", "/docs/index.html"},   {"/docs/", "/docs/index.html"}, {"/x%20y.js", "/x y.js"},
        {"/favicon.ico", "/index.html"}, {"/about//", "/index.html"},    {"/%zz", "/index.html"},
        {"/ABOUT", "/index.html"},       {"/x%20y.js%", "/index.html"},
    };
    for (const auto& c : cases) {
        const shell::Asset* a = shell::lookup_asset(t.set, c.request);
        ASSERT_NE(a, nullptr) << c.request;
        EXPECT_EQ(a->path, c.key) << c.request;
    }
    shell::AssetSet without_index{std::span(t.assets).first(2), {}};
    EXPECT_EQ(shell::lookup_asset(without_index, "/nothing"), nullptr);
}

TEST(PageAssets, DecompressesEveryRequestAndRefusesDamagedData) {
    Table t;
    auto plain = shell::decompress(t.assets[0]);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, "content of /about.html");
    auto damaged = t.data[0];
    damaged.resize(damaged.size() / 2);
    shell::Asset broken{t.assets[0].path, damaged, t.assets[0].plain_size, {}};
    EXPECT_FALSE(shell::decompress(broken));
}

TEST(PageAssets, EmbeddedPageHasItsHashesAndPolicy) {
    const auto& set = stand_in_page::embedded_assets();
    const shell::Asset* index = shell::lookup_asset(set, "/");
    ASSERT_NE(index, nullptr);
    auto html = shell::decompress(*index);
    ASSERT_TRUE(html) << html.error();
    EXPECT_NE(html->find("<html"), std::string::npos);
    ASSERT_EQ(index->hashes.size(), 1u);  // the stand-in page's one inline script
    ASSERT_FALSE(set.script_hashes.empty());
    for (auto h : set.script_hashes) EXPECT_EQ(h.size(), 53u) << h;

    const std::string base = shell::base_policy("https://errors.example.org");
    EXPECT_EQ(base,
              "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost https://errors.example.org; "
              "style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    const std::string page = shell::page_policy(base, set, *index);
    EXPECT_TRUE(page.starts_with(base +
                                 "; form-action 'none'; base-uri 'none'; frame-src 'none'; child-src 'none'; "
                                 "object-src 'none'; script-src 'self' " +
                                 std::string(set.script_hashes[0])))
        << page;
    EXPECT_TRUE(page.ends_with(std::string(index->hashes[0])));
    EXPECT_EQ(shell::mime_type("/index.html"), "text/html");
    EXPECT_EQ(shell::mime_type("/assets/a.js"), "text/javascript");
}

}  // namespace

namespace {

TEST(PageAssets, ProgramCarriesItsPage) {
    const auto& set = shell::embedded_assets();
    const shell::Asset* index = shell::lookup_asset(set, "/");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->path, "/index.html");
    auto html = shell::decompress(*index);
    ASSERT_TRUE(html) << html.error();
    EXPECT_NE(html->find("<html"), std::string::npos);
    for (auto h : set.script_hashes) EXPECT_EQ(h.size(), 53u) << h;
    for (const auto& a : set.assets) EXPECT_TRUE(shell::decompress(a)) << a.path;
    EXPECT_FALSE(shell::embedded_images().window_icon_png.empty());
    EXPECT_FALSE(shell::embedded_images().tray_icon_png.empty());
}

}  // namespace
