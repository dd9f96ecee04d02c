#include "platform/error_text.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace error_text_test_file {

namespace {

using platform::german_error_text;

// The common causes of a failed file have their own German words, and none of the C library's English.
TEST(GermanErrorText, CommonCausesHaveGermanWords) {
    const struct {
        int code;
        std::string german;
    } cases[] = {
        {EACCES, "Zugriff verweigert"},
        {EPERM, "Zugriff verweigert"},
        {ENOENT, "Datei oder Ordner nicht vorhanden"},
        {EISDIR, "Ist ein Ordner"},
        {ENOTDIR, "Kein Ordner"},
        {ENOSPC, "Kein Platz mehr auf dem Datenträger"},
        {EROFS, "Datenträger ist schreibgeschützt"},
        {EFBIG, "Datei zu groß für den Datenträger"},
        {ECONNRESET, "Verbindung von der Gegenseite getrennt"},
    };
    for (const auto& c : cases) {
        for (const auto& ec :
             {std::error_code(c.code, std::system_category()), std::error_code(c.code, std::generic_category())}) {
            const auto text = german_error_text(ec);
            EXPECT_EQ(text, c.german) << c.code;
            EXPECT_EQ(text.find(ec.message()), std::string::npos) << text;
            EXPECT_EQ(text.find(std::strerror(c.code)), std::string::npos) << text;
        }
    }
}

// An error without words of its own is named by its number, never by the library's English.
TEST(GermanErrorText, OthersAreNamedByNumber) {
    EXPECT_EQ(german_error_text(std::error_code(EPROTO, std::system_category())),
              "Systemfehler " + std::to_string(EPROTO));
    EXPECT_EQ(german_error_text(std::make_error_code(std::io_errc::stream)), "Systemfehler 1");
}

}  // namespace

}  // namespace error_text_test_file
