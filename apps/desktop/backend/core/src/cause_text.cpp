/*
 * Turns failures into German sentences. updater_text picks one by the error's cause: some causes
 * have a fixed sentence, others work in the error's code, detail or offered version. What `code`
 * means depends on the cause: a libcurl result for transfer, an HTTP status for http_status, an
 * errno value for os. The functions keep no state between calls.
 */
#include "desktop/core/cause_text.hpp"

#include <cstdint>
#include <string>
#include <system_error>

#include "desktop/core/http_reason.hpp"
#include "platform/error_text.hpp"
#include "proxy_core/cloud/curl_text.hpp"

namespace desktop {

namespace {

// 404 gives "Server antwortete mit HTTP 404 (Nicht gefunden)"; a status without a row in the
// reason table, such as 418, ends after the number.
std::string http_text(std::int64_t status) {
    std::string out = "Server antwortete mit HTTP " + std::to_string(status);
    if (const auto* reason = http_reason(status)) out += " (" + std::string(reason->german) + ")";
    return out;
}

}  // namespace

std::string os_error_text(int code) {
    // The generic category reads the code as a POSIX errno value, so a native Windows error code
    // must not be passed here.
    return platform::german_error_text(std::error_code(code, std::generic_category()));
}

std::string updater_text(const UpdaterError& e) {
    switch (e.cause) {
        case UpdaterCause::feed_address:
            return "Die Adresse des Update-Servers ist ungültig";
        case UpdaterCause::feed_insecure:
            return "Der Update-Server wird nur über HTTPS gefragt";
        case UpdaterCause::transfer: {
            // libcurl's kind in the one table of its German words; the server asked is named beside it.
            std::string out = e.code != 0 ? proxy_core::http::curl_error_text(e.code)
                                          : std::string("Die Übertragung vom Update-Server ist fehlgeschlagen");
            if (!e.detail.empty()) out += " (" + e.detail + ")";
            return out;
        }
        case UpdaterCause::http_status:
            return http_text(e.code);
        case UpdaterCause::feed_status:
            return "Keine gültige Versionsauskunft vom Update-Server";
        case UpdaterCause::feed_document:
            return "Die Versionsauskunft des Update-Servers ist unbrauchbar";
        case UpdaterCause::feed_no_package:
            return "Die Versionsauskunft nennt kein Paket für dieses System (gesucht: " + e.detail + ")";
        case UpdaterCause::key:
            return "Der Schlüssel zur Prüfung der Updates ist unbrauchbar";
        case UpdaterCause::signature_unreadable:
            return "Die Signatur des Updates ist nicht lesbar";
        case UpdaterCause::signature_legacy:
            return "Die Signatur des Updates hat die alte Form ohne Prüfsumme und wird nicht angenommen";
        case UpdaterCause::other_key:
            return "Das Update ist mit einem anderen Schlüssel signiert";
        case UpdaterCause::signature_invalid:
            return "Die Signatur des Updates stimmt nicht";
        case UpdaterCause::signature_no_version:
            return "Die Signatur nennt keine Version";
        case UpdaterCause::signature_other_version:
            // `detail` holds the version that was signed, `offered` the one announced; both are
            // needed to show the mismatch.
            return "Das Update ist für Version " + e.detail + " signiert, angekündigt ist aber Version " + e.offered;
        case UpdaterCause::os:
            return os_error_text(e.code);
        case UpdaterCause::german:
            return e.log;
    }
    // Reached only by a value outside the cases above. Without a default label, compilers that
    // warn about switches can point out a cause added later.
    return e.log;
}

}  // namespace desktop
