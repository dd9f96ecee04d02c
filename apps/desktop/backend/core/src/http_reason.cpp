/*
 * Looks up the English and German reason phrases of an HTTP status in a fixed table by linear
 * search.
 */
#include "desktop/core/http_reason.hpp"

#include <array>

namespace desktop {

namespace {

// The size is written out, so a new row needs a higher count; a count above the rows given would
// leave zeroed entries that match code 0.
constexpr std::array<HttpReason, 17> kReasons{{
    {301, "Moved Permanently", "Dauerhaft verschoben"},
    {302, "Found", "Vorübergehend verschoben"},
    {304, "Not Modified", "Nicht geändert"},
    {307, "Temporary Redirect", "Vorübergehend umgeleitet"},
    {308, "Permanent Redirect", "Dauerhaft umgeleitet"},
    {400, "Bad Request", "Ungültige Anfrage"},
    {401, "Unauthorized", "Nicht angemeldet"},
    {403, "Forbidden", "Zugriff verweigert"},
    {404, "Not Found", "Nicht gefunden"},
    {405, "Method Not Allowed", "Methode nicht erlaubt"},
    {408, "Request Timeout", "Zeitüberschreitung der Anfrage"},
    {410, "Gone", "Nicht mehr vorhanden"},
    {429, "Too Many Requests", "Zu viele Anfragen"},
    {500, "Internal Server Error", "Interner Serverfehler"},
    {502, "Bad Gateway", "Fehlerhaftes Gateway"},
    {503, "Service Unavailable", "Dienst nicht verfügbar"},
    {504, "Gateway Timeout", "Zeitüberschreitung am Gateway"},
}};

}  // namespace

const HttpReason* http_reason(std::int64_t code) {
    // Iterating by reference matters: the returned pointer leads into the constant table and stays
    // valid for the whole run.
    for (const auto& r : kReasons)
        if (r.code == code) return &r;
    // A status without a row is a normal outcome, so callers test for null.
    return nullptr;
}

}  // namespace desktop
