/*
 * Holds the event model's behaviour: building tags, writing the JSON form and removing what may
 * not leave the process. Log text is judged by an allow-list: a line whose text matches no pattern
 * of kOwnLines loses its text and keeps category and level. redact_breadcrumb applies this to one
 * breadcrumb, and redact_event applies it to a whole event and scrubs its other texts. to_json
 * removes nothing, so an event has to pass redact_event before its JSON is sent. The crash writer
 * also uses to_json, to store breadcrumbs for the next start.
 */
#include "desktop/reports/report_event.hpp"

#include <cmath>

#include "desktop/reports/scrub.hpp"

namespace desktop::sentry_report {

using proxy_core::json::OJson;

// These words are also the ones level_named compares with when a crash file is read back, so a
// changed spelling turns levels in files already written into error.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::debug:
            return "debug";
        case Level::info:
            return "info";
        case Level::warning:
            return "warning";
        case Level::error:
            return "error";
        case Level::fatal:
            return "fatal";
    }
    // Reached only by a value outside the enumeration.
    return "error";
}

// Keeps names unique: a name already there gets the new value at its old position, so the last
// call wins. Setting "code" to "a" and then to "b" leaves the single tag "code" = "b".
void Event::set_tag(std::string name, std::string value) {
    for (auto& [n, v] : tags) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    tags.emplace_back(std::move(name), std::move(value));
}

namespace {

// Texts that are no valid UTF-8 would make the JSON writer throw: replaced, never dropped.
OJson text(const std::string& s) { return OJson(s); }

// Cuts to milliseconds by rounding down, so a time never moves into the future: 12.3456 becomes
// 12345.6, then 12345, then 12.345.
double whole_ms(double t) { return std::floor(t * 1000.0) / 1000.0; }

}  // namespace

// Fields without a value are left out rather than written as null or empty, apart from "tags",
// which is written even when empty. A reader of the result must therefore ask for a key first, as
// publish_crash_scope does with "breadcrumbs".
OJson Event::to_json() const {
    OJson o = OJson::object();
    o["event_id"] = event_id;
    o["timestamp"] = whole_ms(timestamp);
    o["platform"] = "native";
    o["level"] = std::string(level_text(level));
    o["logger"] = "vartel-connect";
    if (!release.empty()) o["release"] = release;
    if (!environment.empty()) o["environment"] = environment;
    if (server_name) o["server_name"] = *server_name;
    if (message) o["message"] = OJson{{"formatted", text(*message)}};
    if (!fingerprint.empty()) o["fingerprint"] = fingerprint;
    OJson t = OJson::object();
    for (const auto& [n, v] : tags) t[n] = text(v);
    o["tags"] = std::move(t);
    if (!exceptions.empty()) {
        OJson values = OJson::array();
        for (const auto& e : exceptions) {
            OJson x = OJson::object();
            x["type"] = e.type;
            if (e.value) x["value"] = text(*e.value);
            if (e.module) x["module"] = *e.module;
            // Frames are passed on in the order they have; whoever fills them must put the
            // innermost last, as the crash reader does by reversing its list.
            if (!e.frames.empty()) x["stacktrace"] = OJson{{"frames", e.frames}};
            values.push_back(std::move(x));
        }
        o["exception"] = OJson{{"values", std::move(values)}};
    }
    if (!breadcrumbs.empty()) {
        OJson values = OJson::array();
        for (const auto& b : breadcrumbs) {
            OJson x = OJson::object();
            x["timestamp"] = whole_ms(b.timestamp);
            x["type"] = b.type;
            x["category"] = b.category;
            x["level"] = std::string(level_text(b.level));
            if (b.message) x["message"] = text(*b.message);
            if (!b.data.empty()) x["data"] = b.data;
            values.push_back(std::move(x));
        }
        // publish_crash_scope takes the inner "values" array out of this wrapper, and the crash
        // reader expects the key names used above for each breadcrumb. A renamed key would be read
        // back as its default.
        o["breadcrumbs"] = OJson{{"values", std::move(values)}};
    }
    if (!contexts.empty()) o["contexts"] = contexts;
    if (user) o["user"] = *user;
    if (!extra.empty()) o["extra"] = extra;
    if (!debug_meta.empty()) o["debug_meta"] = debug_meta;
    return o;
}

namespace {

// The warning and error lines of the program whose text may leave the process (scrubbed). In a pattern, "#" stands
// for one word without white space (an id, a number), and a closing "*" for the rest of the line, which is then a
// failure text of the program itself, the queue, the secret store or the system. Not listed, and so sent by their
// category and level alone: every line that names a file or attachment ("datei=", "path=", "name=", the spool and
// traversal lines, the bundle's destination), quotes a payload or a parse message, or carries a text or an id of
// the cloud (refresh, pairing, look-up, upload, hello and status failures, refused attachments, the device id of
// an order) or of a device connector. A "#" stands only for an id of the program's own settings or queue.
constexpr std::string_view kOwnLines[] = {
    // the cloud link
    "Erneuertes Token konnte nicht im Schlüsselbund gespeichert werden: *",
    "Proaktiver Token-Refresh terminal abgelehnt → Re-Onboarding",
    "Reaktiver Token-Refresh terminal abgelehnt → Re-Onboarding",
    "VARTEL_BASE_URL ist keine HTTPS-Adresse und wird ignoriert",
    "Status-Sweep: Statusmeldung von der Cloud abgelehnt: HTTP # (job_id=# status=#)",
    "Offene Aufträge nicht lesbar, leere Liste wird nachgeprüft: *",
    "Cloud-Link: rorizar/hello mit HTTP 401 abgelehnt → Token-Refresh",
    "Status-Sweep: job_status_pending fehlgeschlagen: *",
    "Zugestellte Statusmeldung konnte nicht entfernt werden: *",
    "Cloud-Link: kein hello-Payload für diese Bindung abgelegt (tenant_id=#",
    "Cloud-Link: Abruf mit HTTP 401 abgelehnt → Token-Refresh",
    "rorizar/logout mit HTTP 401 abgelehnt → Token-Refresh",
    "Schlüsselbund-Eintrag konnte nicht geöffnet werden: *",
    "Token-Journal nicht lesbar: *",
    "Token-Journal konnte nicht geschrieben werden: *",
    "Token-Journal konnte nicht entfernt werden: *",
    "Token-Set aus dem Journal nicht im Schlüsselbund gespeichert: *",
    // folders and files, without their names
    "Verzeichnis nicht lesbar: *",
    "Verschieben nach fehlgeschlagen/ fehlgeschlagen: *",
    "Änderungsüberwachung konnte nicht gestartet werden: *",
    "Änderungsüberwachung kann das Verzeichnis nicht beobachten: *",
    "Datei konnte nicht nach fehlgeschlagen/ verschoben werden: *",
    "Quelldatei konnte nicht gelöscht werden: *",
    "archiv/-Verzeichnis konnte nicht angelegt werden: *",
    "Datei konnte nicht nach archiv/ verschoben werden: *",
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one message, split at the line limit
    "GDT-Datei ist zu groß (# Bytes, erlaubt sind höchstens 64 MB) und wird nicht gelesen; sie liegt jetzt in "
    "fehlgeschlagen/",
    "GDT-Datei konnte nicht gelesen werden: *",
    "GDT-Parse-Fehler (kein Inhalt geloggt): *",
    "Anhang-Datei nicht gefunden, wird übersprungen result_uuid=#",
    "Spool-Verzeichnis für das nächste Ergebnis konnte nicht angelegt werden: *",
    "Ergebnis wurde nicht gespeichert, Quelldateien bleiben liegen result_uuid=#",
    // the engine
    "Token-Set weiterhin nicht im Schlüsselbund gespeichert: *",
    "Token-Set beim Beenden nicht gespeichert, die nächste Anmeldung kann scheitern: *",
    "Upload-Worker nicht erreichbar — UUID # beim nächsten Start",
    "Herkunft des Ergebnisses konnte nicht geprüft werden: *",
    "Verworfenes Ergebnis konnte nicht vermerkt werden: *",
    "Offene Aufträge konnten nicht gelesen werden: *",
    "Ergebnis verworfen: Gerät keinem Account freigegeben device_id=#",
    "Ergebnis verworfen: mehrere freigegebene Accounts, kein offener Auftrag device_id=# tenants=*",
    "Timeout-Status konnte nicht gesetzt werden: *",
    "Aufbewahrungsdauer nicht lesbar, Wert vom Engine-Start: *",
    "Retention fehlgeschlagen: *",
    "Retention gescheiterter Aufträge fehlgeschlagen: *",
    "Retention verworfener Ergebnisdateien fehlgeschlagen: *",
    "Retention der Ergebnisse fehlgeschlagen: *",
    "Ergebnis nicht gespeichert, Quelldateien bleiben für den nächsten Import result_uuid=#",
    "Job # ohne Zielgerät für Laboranfragen tenant_id=#",
    "Kein Rorizaror für Gerät #",
    "Status für Job # konnte nicht gesetzt werden: *",
    "Statusmeldung für Job # konnte nicht eingereiht werden: *",
    "Status für Job # nicht gespeichert: *",
    "Job # abgelehnt: Account der Bindung unbekannt tenant_id=#",
    "Job # abgelehnt: Gerät nicht freigegeben tenant_id=#",
    "Abbruch für unbekannten Job #",
    "Abbruch für Job # ohne Bindung",
    "Job # konnte nicht eingefügt werden: *",
    "purge_tokens_only fehlgeschlagen: *",
    "Abräumen der widerrufenen Bindung fehlgeschlagen: *",
    "Bindungs-Reste konnten nicht dauerhaft entfernt werden: *",
    "Ergebnisse ohne Bindung konnten nicht gelesen werden: *",
    "Ergebnis konnte nicht neu zugeordnet werden: *",
    "Ergebnisse ohne eindeutigen Account nicht zuordenbar count=#",
    "Aufträge ohne Bindung konnten nicht abgeschlossen werden: *",
    "result_exists Fehler: *",
    "Spool-Waise konnte nicht gelöscht werden: *",
    "Cloud-Auskunft übersprungen: kein gültiges Access-Token tenant_id=#",
    "Cloud-Auskunft: Token-Refresh fehlgeschlagen tenant_id=#",
    "Cloud-Auskunft: Gerät ist widerrufen tenant_id=#",
    "Cloud-Auskunft konnte nicht gespeichert werden: *",
    "Letzter Kontakt konnte nicht gespeichert werden: *",
    "Kunden-Lookup übersprungen: kein gültiges Access-Token",
    "Kunden-Lookup: Token-Refresh fehlgeschlagen",
    "Kunden-Lookup: Gerät ist widerrufen",
    "Kunden-Lookup nicht möglich, Ergebnis bleibt ausstehend tenant_id=#",
    "Upload-Worker set_job_status Uploaded fehlgeschlagen: *",
    "Upload-Worker mark_result_uploaded fehlgeschlagen: *",
    "Upload-Worker: Vermerk von # nicht gelöscht: *",
    "Upload-Worker: Status von # fehlgeschlagen: *",
    "Upload-Worker: Ablehnungsgrund für # fehlgeschlagen: *",
    "Upload-Worker: Zuordnung von # fehlgeschlagen: *",
    "Upload-Worker: abgelehnte Anhänge von # nicht vermerkt: *",
    "Abgelehnter Anhang nicht löschbar: *",
    "Upload-Worker: get_result für # fehlgeschlagen: *",
    "Upload-Worker: Ergebnis # nicht in DB",
    "Upload-Worker: nicht übernommene Anhänge von # nach # Neuversuchen aufgegeben",
    "Upload-Sweep: Ergebnisse mit abgelehnten Anhängen nicht lesbar: *",
    "Upload-Sweep: results_pending_upload fehlgeschlagen: *",
    "Ausstehende Ergebnisse nicht lesbar: *",
    "Gerät doppelt konfiguriert, der letzte Eintrag zählt device_id=#",
    "Engine-Hauptschleife endet nicht rechtzeitig und wird abgebrochen",
    // the program
    "Engine hat sich nicht binnen 6 s beendet",
    "Verbindung zur Anzeige verloren: Anwendung wird beendet",
    "Beenden dauert zu lange: der Prozess endet jetzt",
    "Einzelinstanz nicht gesichert: *",
    "Statussymbol nicht verfügbar: *",
    "Start-up-Aufgabe ohne Anwendungszustand",
    "Fehlerberichte verworfen: # seit der letzten Meldung",
    "Engine-Start: Tokens konnten nicht gelesen werden: *",
    "Engine-Start ohne Token — Aktivierung fehlt",
    "Engine-Start: Geräte-Store konnte nicht gelesen werden: *",
    "Engine-Start fehlgeschlagen: *",
    "Engine-Start nach Aktivierung fehlgeschlagen: *",
    "Ergebnisse konnten nicht gelesen werden: *",
    "Gerätenamen konnten nicht gelesen werden: *",
    "Ergebnis: Warteschlange konnte nicht geöffnet werden: *",
    "Verwerfen: Warteschlange konnte nicht geöffnet werden: *",
    "Verwerfen fehlgeschlagen: *",
    "Kundensuche: Token auch nach Refresh abgelehnt (tenant_id=#",
    "Kundensuche: Gerät ist widerrufen (tenant_id=#",
    "Kundensuche nicht erreichbar (tenant_id=#",
    "Kundensuche ohne gültiges Access-Token (tenant_id=#",
    "Kundensuche: Token-Refresh fehlgeschlagen (tenant_id=#",
    "Zuordnung: Warteschlange konnte nicht geöffnet werden: *",
    "Zuordnung fehlgeschlagen: *",
    "Diagnose-Bundle konnte nicht geschrieben werden: ZIP-Fehler: *",
    "Diagnose-Bundle: Hintergrundarbeit abgebrochen*",
    "Trennen: Warteschlange konnte nicht geöffnet werden: *",
    "Trennen: lokales Abräumen fehlgeschlagen: *",
    "Bindungen konnten nicht gelesen werden: *",
    "Cloud-Auskunft nach der Freigabe übersprungen: *",
    "Aktivierungs-Poll ohne aktiven Vorgang",
    "Aktivierung wurde abgelehnt",
    "Aktivierungscode ist abgelaufen",
    "Tokens konnten nach der Freigabe nicht gespeichert werden: *",
    "Bindung konnte nach der Freigabe nicht gespeichert werden: *",
    "Tokens der nicht gespeicherten Bindung konnten nicht entfernt werden: *",
    "Aufträge konnten nicht gelesen werden: *",
    "Auftrag konnte nicht gelesen werden: *",
    "Leeren: Warteschlange konnte nicht geöffnet werden: *",
    "Abgeschlossene Aufträge konnten nicht gelöscht werden: *",
    "Lokale Daten konnten nicht gelöscht werden: *",
    "Abgelegtes Update konnte nicht gelöscht werden: *",
};

// A fixed set of bytes, independent of the locale. The bytes of umlauts and dashes in UTF-8 are
// not among them, so they count as part of a word.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `text` against one pattern of kOwnLines.
bool matches(std::string_view pattern, std::string_view text) {
    // Each round consumes the front of both views: a literal, or the word for a "#". For "Job #
    // konnte nicht eingefügt werden: *" and "Job 17 konnte nicht eingefügt werden: voll" these are
    // "Job ", then "17", then the literal up to the colon and blank, and "*" accepts "voll". There
    // is no backtracking; a line that fits only with another split is refused, and its text stays
    // in the process.
    while (!pattern.empty()) {
        // Accepts any remainder, an empty one too. A "*" has to be the last character of its
        // pattern: anywhere else it is neither this case nor a literal, and the loop would make no
        // progress.
        if (pattern == "*") return true;
        if (pattern.front() == '#') {
            // Length in bytes of the run up to the next white space. It is only an upper limit for
            // the word, since punctuation of the pattern may be attached to it, as in "3)" for
            // "#)".
            std::size_t n = 0;
            while (n < text.size() && !is_space(text[n])) ++n;
            // A "#" needs at least one character: "Kein Rorizaror für Gerät " with nothing after
            // it does not match.
            if (n == 0) return false;
            pattern.remove_prefix(1);
            // The word ends where the rest of the pattern begins; without a rest it is the whole remainder.
            const std::size_t next = pattern.find_first_of("#*");
            // The literal that must follow the word, up to the next placeholder or the end of the
            // pattern.
            const std::string_view literal = pattern.substr(0, next);
            // With nothing after the "#", the run must reach the end of the line: "tenant_id=#"
            // takes "tenant_id=ab12" but not "tenant_id=ab12 Meier". A closing bracket belongs to
            // the run, which is why patterns ending in "(tenant_id=#" fit "(tenant_id=ab12)". Two
            // placeholders side by side leave no border between them and never match.
            if (literal.empty()) return pattern.empty() ? n == text.size() : false;
            // The window lets the literal begin inside the run or directly behind it, but no
            // later, so the word cannot reach over white space. For "status=#)" and the rest "3)",
            // the run is 2 bytes long, the window covers both, and ")" is found at 1, leaving "3"
            // as the word.
            const std::size_t at = text.substr(0, n + literal.size()).find(literal);
            // Position 0 would mean an empty word, as in "status=)".
            if (at == std::string_view::npos || at == 0) return false;
            // Only the word is taken off; the literal stays in both views and is compared in the
            // next round.
            text.remove_prefix(at);
            continue;
        }
        const std::size_t next = pattern.find_first_of("#*");
        const std::string_view literal = pattern.substr(0, next);
        if (!text.starts_with(literal)) return false;
        text.remove_prefix(literal.size());
        pattern.remove_prefix(literal.size());
    }
    // A pattern without a closing "*" must cover the whole line. Text added to the end of such a
    // log message makes it unlisted until its pattern is changed too.
    return text.empty();
}

}  // namespace

// One matching pattern is enough, and the order of the list has no influence. The wording in
// kOwnLines must equal the logged line byte for byte outside the placeholders, otherwise the
// answer is no.
bool log_text_may_be_reported(std::string_view message) {
    for (auto pattern : kOwnLines)
        if (matches(pattern, message)) return true;
    return false;
}

Breadcrumb redact_breadcrumb(Breadcrumb crumb) {
    // The list is asked before scrubbing, while the text still has the wording the patterns
    // describe. When a breadcrumb comes through a second time, its scrubbed text has to match
    // again or is dropped.
    if (crumb.message && !log_text_may_be_reported(*crumb.message)) crumb.message.reset();
    if (crumb.message) crumb.message = scrub::scrub_text(*crumb.message);
    // Cleared even when the message is allowed, because the patterns say nothing about attached
    // data. Timestamp, type, category and level stay.
    crumb.data = OJson::object();
    return crumb;
}

// Works on its own copy and returns it. Release, environment, contexts, fingerprint, tag names and
// the type, module and frames of exceptions come through unchanged, so these must not be filled
// with personal data. A field added to Event later also passes untouched until it is handled here.
Event redact_event(Event event) {
    // Emptied rather than scrubbed; to_json then leaves out all four keys.
    event.server_name.reset();
    event.user.reset();
    event.extra = OJson::object();
    event.debug_meta = OJson::object();
    // The message is scrubbed but not held against kOwnLines: the choice between text and bare
    // code is made earlier, in the event observer.
    if (event.message) event.message = scrub::scrub_text(*event.message);
    for (auto& e : event.exceptions) {
        if (e.value) e.value = scrub::scrub_text(*e.value);
    }
    for (auto& [name, value] : event.tags) value = scrub::scrub_tag_value(value);
    // Breadcrumbs are scrubbed when recorded; again here, so that no path around that step lets data through.
    for (auto& b : event.breadcrumbs) b = redact_breadcrumb(std::move(b));
    return event;
}

}  // namespace desktop::sentry_report
