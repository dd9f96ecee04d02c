/*
 * Checks the texts that a user reads when an update or a command fails. updater_text picks a
 * German sentence from the kind of error and, for transfers, system errors and HTTP answers, from
 * the number that came with it. internal_error does the same for an exception that ends a handler:
 * it returns a fixed sentence and writes the details to the log. The tests therefore compare whole
 * sentences and feed in English log words that must not show up in them.
 */
#include "desktop/core/cause_text.hpp"
#include "desktop/core/dispatcher.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/log_lines.hpp"

namespace cause_text_test_file {

namespace {

using desktop::updater_text;
using desktop::UpdaterCause;
using desktop::UpdaterError;

// Each kind of updater error has its German text; what libcurl or the system said in English plays no part.
TEST(CauseText, EachUpdaterErrorReadsInGermanFromItsKind) {
    struct Case {
        UpdaterError error;
        std::string out;
    };
    // The second value is the log text, the third the server shown in brackets and the last the
    // number from libcurl or errno. With an empty server the brackets disappear, as in the case of
    // the unsupported protocol. A transfer with code 0 has no known reason and gets the general
    // sentence. The kind german is the exception to the rule: its own text is passed through
    // unchanged.
    const Case cases[] = {
        {{UpdaterCause::transfer,
          "Could not resolve host: updates.vartel.example",
          "updates.vartel.example",
          {},
          CURLE_COULDNT_RESOLVE_HOST},
         "Server nicht gefunden (updates.vartel.example)"},
        {{UpdaterCause::transfer,
          "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
          "127.0.0.1:9",
          {},
          CURLE_COULDNT_CONNECT},
         "Keine Verbindung zum Server (127.0.0.1:9)"},
        {{UpdaterCause::transfer,
          "Operation timed out after 30001 milliseconds with 0 bytes received",
          "u.example",
          {},
          CURLE_OPERATION_TIMEDOUT},
         "Zeitüberschreitung (u.example)"},
        {{UpdaterCause::transfer,
          "SSL certificate problem: self-signed certificate",
          "u.example",
          {},
          CURLE_PEER_FAILED_VERIFICATION},
         "Zertifikat des Servers nicht vertrauenswürdig (u.example)"},
        {{UpdaterCause::transfer, "Recv failure: Connection reset by peer", "u.example", {}, CURLE_RECV_ERROR},
         "Verbindung beim Empfangen unterbrochen (u.example)"},
        {{UpdaterCause::transfer, "Protocol \"http\" not supported", "", {}, CURLE_UNSUPPORTED_PROTOCOL},
         "Protokoll der Adresse nicht unterstützt"},
        {{UpdaterCause::transfer, "something new", "", {}, 0}, "Die Übertragung vom Update-Server ist fehlgeschlagen"},
        {{UpdaterCause::feed_address, "invalid URL: x"}, "Die Adresse des Update-Servers ist ungültig"},
        {{UpdaterCause::feed_insecure, "must use https"}, "Der Update-Server wird nur über HTTPS gefragt"},
        {{UpdaterCause::feed_status, "Could not fetch a valid release JSON from the remote"},
         "Keine gültige Versionsauskunft vom Update-Server"},
        {{UpdaterCause::os, "Permission denied", {}, {}, EACCES}, "Zugriff verweigert"},
        {{UpdaterCause::os, "No space left on device", {}, {}, ENOSPC}, "Kein Platz mehr auf dem Datenträger"},
        {{UpdaterCause::german, "Unser eigener Text"}, "Unser eigener Text"},
    };
    for (const auto& c : cases) {
        // The log text names the failing case, since the loop runs through them all in one test.
        SCOPED_TRACE(c.error.log);
        EXPECT_EQ(updater_text(c.error), c.out);
    }
}

// A status the server answered is named from its number; the words beside it in the log play no part.
TEST(CauseText, AnUpdaterStatusIsNamedByItsNumber) {
    // 418 stands for a number without a German name: the sentence then ends after the number, with
    // no empty brackets.
    const std::pair<int, std::string> cases[] = {
        {503, "Server antwortete mit HTTP 503 (Dienst nicht verfügbar)"},
        {404, "Server antwortete mit HTTP 404 (Nicht gefunden)"},
        {418, "Server antwortete mit HTTP 418"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(desktop::updater_text({desktop::UpdaterCause::http_status, "status unknown", {}, {}, code}), text);
}

// A handler that ends in an exception: the page reads German, the exception's words and the command's name stay
// in the log.
TEST(CauseText, AnExceptionOfAHandlerReadsInGerman) {
    // The two results are checked apart: the returned sentence must match in full, so nothing of
    // the exception can be in it, while the log must hold the exception's words.
    const std::string shown = desktop::detail::internal_error("export_debug_bundle", "basic_string::_M_create");
    EXPECT_EQ(shown, "Interner Fehler: der Vorgang wurde abgebrochen, Einzelheiten stehen im Protokoll");
    EXPECT_TRUE(vc_test::logged("basic_string::_M_create"));
}

}  // namespace

}  // namespace cause_text_test_file
