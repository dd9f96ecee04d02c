// What the page may reveal: no hidden component in a path it hands in, except where the path lies in a folder
// the program itself names (its data directory below ~/.local/share). What it may open: https addresses that
// pass the strict check, and the program's own mail address as it stands. How it fails: in German.
#include "desktop/shell/opener.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace shell = desktop::shell;

TEST(PagePaths, HiddenComponentsAreRefusedOutsideTheNamedFolders) {
    const std::vector<std::filesystem::path> named{"/home/u/.local/share/de.vartel.connect"};
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {"/home/u/.local/share/de.vartel.connect", true},
        {"/home/u/.local/share/de.vartel.connect/", true},
        {"/home/u/.local/share/de.vartel.connect/logs/vartel-connect.2026-01-02.log", true},
        {"/home/u/Dokumente/befund.pdf", true},
        {"/home/u/.local/share/de.vartel.connect/.hidden", false},
        {"/home/u/.local/share/de.vartel.connect/../../.ssh/id", false},
        {"/home/u/.local/share/de.vartel.connectX/a", false},
        {"/home/u/.local/share/other", false},
        {"/home/u/.ssh/id_ed25519", false},
    };
    for (const auto& c : cases) {
        auto r = shell::check_page_path(c.path, named);
        EXPECT_EQ(r.has_value(), c.allowed) << c.path;
        if (!r) {
            EXPECT_EQ(r.error(), shell::kPathRefused);
        }
    }
    // Without named folders the data directory is a hidden path like any other.
    EXPECT_FALSE(shell::check_page_path("/home/u/.local/share/de.vartel.connect"));
}

TEST(PageUrls, HttpsThatPassesTheStrictCheckAndTheNamedMailAddressAlone) {
    const std::vector<std::string> mail{"mailto:hilfe@example.org"};
    struct Case {
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://hilfe.example.org/seite?x=1#a", true},
        {"mailto:hilfe@example.org", true},
        {"mailto:hilfe@example.org?attach=/etc/passwd", false},
        {"mailto:hilfe@example.org?subject=x", false},
        {"mailto:hilfe@example.org,fremd@example.org", false},
        {"mailto:a@example.org?attach=/etc/passwd", false},
        {"mailto:fremd@example.org", false},
        {"MAILTO:hilfe@example.org", false},
        {"https://kunden.example.org\\@bank.example/akte", false},
        {"https://kunden.example.org/ak te", false},
        {"https://kunden.example.org/akte\n", false},
        {"https://kunde:geheim@kunden.example.org/akte", false},
        {"https://kunden.example.org/" + std::string(10 * 1024, 'a'), false},
        {"HTTPS://kunden.example.org/", false},
        {"http://127.0.0.1/", false},
        {"tel:+431234", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = shell::check_page_url(c.url, mail);
        EXPECT_EQ(r.has_value(), c.allowed) << c.url.substr(0, 80);
        if (!r) {
            EXPECT_EQ(r.error(), "Diese Adresse wird nicht geöffnet: nur https-Adressen sind erlaubt");
        }
    }
    // Without a named address no mail address passes; a named one with a query is none either.
    EXPECT_FALSE(shell::check_page_url("mailto:hilfe@example.org"));
    EXPECT_FALSE(shell::check_page_url("mailto:hilfe@example.org?cc=x@example.org",
                                       {"mailto:hilfe@example.org?cc=x@example.org"}));
}

// A failure of the user's programs reaches the page in German, whatever GLib said (its words go to the log).
TEST(Opener, AnAddressNoProgramTakesIsRefusedInGerman) {
    std::optional<std::expected<void, std::string>> got;
    shell::open_uri_async("vc-unbekannt:akte/4711", [&](std::expected<void, std::string> r) { got = std::move(r); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!got && std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(got) << "no answer from the opener";
    ASSERT_FALSE(got->has_value());
    const std::set<std::string> german = {"Vorgang nicht unterstützt: kein Programm zum Öffnen eingerichtet",
                                          "Kein Programm zum Öffnen gefunden", "Zugriff verweigert",
                                          "Das Öffnen ist fehlgeschlagen"};
    EXPECT_TRUE(german.contains(got->error())) << got->error();
}

// A path that cannot be read is refused at once, the path named, before anything is handed to the desktop.
TEST(Opener, RefusesPathsItCannotRead) {
    vc_test::TempDir tmp;
    const auto dir = tmp / "vc-opener-test-missing";
    auto opener = shell::desktop_opener();
    std::vector<std::expected<void, platform::ShellError>> results;
    opener->open_path(dir, [&](std::expected<void, platform::ShellError> r) { results.push_back(std::move(r)); });
    opener->reveal(dir / "file.gdt",
                   [&](std::expected<void, platform::ShellError> r) { results.push_back(std::move(r)); });
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) {
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find("vc-opener-test-missing"), std::string::npos) << result.error().message;
        EXPECT_NE(result.error().message.find("nicht gefunden"), std::string::npos) << result.error().message;
    }
}
