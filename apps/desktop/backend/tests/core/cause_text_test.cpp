#include "desktop/core/cause_text.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace cause_text_test_file {

namespace {

using desktop::german_cause;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

TEST(CauseText, TheCommonCausesReadInGerman) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        // the file system, as the C library words it
        {"Protokollverzeichnis nicht lesbar (/tmp/x/logs): " + errno_text(ENOENT),
         "Protokollverzeichnis nicht lesbar (/tmp/x/logs): Datei oder Ordner nicht vorhanden"},
        {"Zielpfad nicht beschreibbar (/root/a.zip): " + errno_text(EACCES),
         "Zielpfad nicht beschreibbar (/root/a.zip): Zugriff verweigert"},
        {"Protokolldatei \"a.log\" nicht lesbar: " + errno_text(EPERM),
         "Protokolldatei \"a.log\" nicht lesbar: Zugriff verweigert"},
        {errno_text(EROFS), "Datenträger ist schreibgeschützt"},
        {"import_dir: Verzeichnis nicht schreibbar: " + errno_text(ENOTDIR),
         "import_dir: Verzeichnis nicht schreibbar: Kein Ordner"},
        {"Anhang konnte nicht gespooled werden: " + errno_text(EISDIR),
         "Anhang konnte nicht gespooled werden: Ist ein Ordner"},
        {errno_text(ENOTSUP), "Vorgang nicht unterstützt"},
        // libcurl's texts, as its error buffer and curl_easy_strerror give them
        {"Update 1.2.0 konnte nicht geladen werden: Could not resolve host: updates.vartel.example",
         "Update 1.2.0 konnte nicht geladen werden: Server nicht gefunden: updates.vartel.example"},
        {curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST), "Server nicht gefunden"},
        // the pairing's transport failure as the device flow words it, the address kept
        {"Verbindung fehlgeschlagen: Could not resolve host: connect.vartel.de (Ziel: "
         "https://connect.vartel.de/api/oauth/v2/device_authorization)",
         "Verbindung fehlgeschlagen: Server nicht gefunden: connect.vartel.de (Ziel: "
         "https://connect.vartel.de/api/oauth/v2/device_authorization)"},
        {curl_easy_strerror(CURLE_COULDNT_CONNECT), "Keine Verbindung zum Server"},
        {curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), "Zeitüberschreitung"},
        {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
         "Keine Verbindung zu 127.0.0.1, Port 9"},
        {"Failed to connect to updates.vartel.example port 443 after 3001 ms: Connection refused",
         "Keine Verbindung zu updates.vartel.example, Port 443"},
        {"Operation timed out after 30001 milliseconds with 0 bytes received", "Zeitüberschreitung nach 30 Sekunden"},
        {"Operation timed out after 10000 milliseconds with 512 out of 2048 bytes received",
         "Zeitüberschreitung nach 10 Sekunden"},
        {"Connection timed out after 250 milliseconds", "Zeitüberschreitung nach 250 ms"},
        {"Resolving timed out after 1200 milliseconds", "Zeitüberschreitung nach 1 Sekunde"},
        {errno_text(ECONNREFUSED), "Verbindung abgelehnt"},
        {errno_text(ETIMEDOUT), "Zeitüberschreitung"},
        {errno_text(ENETUNREACH), "Netzwerk nicht erreichbar"},
        // HTTP statuses
        {"Update 1.2.0 konnte nicht geladen werden: `Download request failed with status: 503 Service Unavailable`",
         "Update 1.2.0 konnte nicht geladen werden: Server antwortete mit HTTP 503 (Dienst nicht verfügbar)"},
        {"`Download request failed with status: 404 Not Found`", "Server antwortete mit HTTP 404 (Nicht gefunden)"},
        {"`Download request failed with status: 418`", "Server antwortete mit HTTP 418"},
        {"The requested URL returned error: 500", "Server antwortete mit HTTP 500 (Interner Serverfehler)"},
        {"Could not fetch a valid release JSON from the remote", "Keine gültige Versionsauskunft vom Update-Server"},
        {"Server-Fehler (HTTP 503) von https://c.example/x: Service Unavailable",
         "Server-Fehler (HTTP 503) von https://c.example/x: Dienst nicht verfügbar"},
        // the cloud's refusal of a grant
        {"Refresh abgelehnt: invalid_grant",
         "Refresh abgelehnt: Zugang vom Server nicht mehr anerkannt (invalid_grant)"},
    };
    for (const auto& c : cases) EXPECT_EQ(german_cause(c.in), c.out) << c.in;
}

// Only a cause is translated: the same words elsewhere, and texts without a known cause, stay as they are.
TEST(CauseText, EverythingElseStaysAsItIs) {
    const std::string kept[] = {
        "",
        "Diagnose-Bundle konnte nicht erstellt werden",
        "Ordner /daten/No such file or directory/x fehlt",  // inside a path, not after ": "
        "Kein Zugriff: Permission deniedly",                // not the whole word
        "Hinweis: Service Unavailable heute Abend",         // a reason phrase only where it ends the text
        "Hinweis: invalid_grant_type",
        "`Download request failed with status: abc`",
        "ZIP-Fehler: Not a zip archive",
        "Ungültiges Argument `seconds` für Befehl `x`: falscher Typ",
        "Grüße: äöü",
    };
    for (const auto& text : kept) EXPECT_EQ(german_cause(text), text) << text;
}

// A status the server answered is named from its number; the words beside it in the log play no part.
TEST(CauseText, AnUpdaterStatusIsNamedByItsNumber) {
    const std::pair<int, std::string> cases[] = {
        {503, "Server antwortete mit HTTP 503 (Dienst nicht verfügbar)"},
        {404, "Server antwortete mit HTTP 404 (Nicht gefunden)"},
        {418, "Server antwortete mit HTTP 418"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(desktop::updater_text({desktop::UpdaterCause::http_status, "status unknown", {}, {}, code}), text);
}

}  // namespace

}  // namespace cause_text_test_file
