/*
 * Translates libcurl result codes into short German texts, and falls back to a general text with
 * the number for codes that have none of their own.
 */
#include "proxy_core/cloud/curl_text.hpp"

#include <curl/curl.h>

namespace proxy_core::http {

// The code arrives as a plain int and is cast here, so callers need no libcurl type. Values
// outside the listed cases, including 0 for success, end in the default branch.
std::string curl_error_text(int curl_code) {
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Server nicht gefunden";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "Proxy nicht gefunden";
        case CURLE_COULDNT_CONNECT:
            return "Keine Verbindung zum Server";
        case CURLE_OPERATION_TIMEDOUT:
            return "Zeitüberschreitung";
        // Both names stand for one value, so a second label for the older name would be a
        // duplicate case and not compile.
        case CURLE_PEER_FAILED_VERIFICATION:  // also CURLE_SSL_CACERT
            return "Zertifikat des Servers nicht vertrauenswürdig";
        case CURLE_SSL_CONNECT_ERROR:
            return "Sichere Verbindung (TLS) konnte nicht aufgebaut werden";
        case CURLE_SSL_CACERT_BADFILE:
            return "Zertifikate zur Prüfung des Servers nicht lesbar";
        case CURLE_SSL_CERTPROBLEM:
            return "Eigenes Zertifikat unbrauchbar";
        case CURLE_RECV_ERROR:
            return "Verbindung beim Empfangen unterbrochen";
        case CURLE_SEND_ERROR:
            return "Verbindung beim Senden unterbrochen";
        case CURLE_GOT_NOTHING:
            return "Keine Antwort vom Server";
        case CURLE_PARTIAL_FILE:
            return "Antwort des Servers unvollständig";
        // A reply that is not valid HTTP and errors in HTTP/2 framing or in a single stream share
        // one text; the number that tells them apart is not part of it.
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return "Unverständliche Antwort des Servers";
        case CURLE_URL_MALFORMAT:
            return "Ungültige Adresse";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "Protokoll der Adresse nicht unterstützt";
        case CURLE_TOO_MANY_REDIRECTS:
            return "Zu viele Weiterleitungen";
        case CURLE_READ_ERROR:
            return "Zu sendende Daten nicht lesbar";
        case CURLE_WRITE_ERROR:
            return "Antwort konnte nicht abgelegt werden";
        case CURLE_OUT_OF_MEMORY:
            return "Nicht genug Arbeitsspeicher";
        case CURLE_ABORTED_BY_CALLBACK:
            return "Übertragung abgebrochen";
        case CURLE_FAILED_INIT:
            return "Übertragung konnte nicht begonnen werden";
        default:
            // Keeps the number so that the cause can still be looked up: code 78, which has no
            // case above, gives "Übertragungsfehler 78".
            return "Übertragungsfehler " + std::to_string(curl_code);
    }
}

}  // namespace proxy_core::http
