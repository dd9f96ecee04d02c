// What the page may reveal: no hidden component in a path it hands in, except where the path lies in a folder
// the program itself names (its data directory below ~/.local/share).
#include "desktop/shell/opener.hpp"

#include <gtest/gtest.h>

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
            EXPECT_EQ(r.error(), "Not allowed to open path " + c.path);
        }
    }
    // Without named folders the data directory is a hidden path like any other.
    EXPECT_FALSE(shell::check_page_path("/home/u/.local/share/de.vartel.connect"));
}
