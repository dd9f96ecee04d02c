#include "desktop/core/cause_text.hpp"

#include <array>
#include <cerrno>
#include <string>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

#include "desktop/core/http_reason.hpp"

namespace desktop {

namespace {

struct Found {
    std::string german;
    std::size_t used = 0;  // bytes of the English text replaced
};

struct Phrase {
    std::string_view english;
    std::string_view german;
};

// Phrases that are replaced where they stand; what follows them (": host", " (Pfad)") stays.
constexpr std::array<Phrase, 22> kPhrases{{
    {"No such file or directory", "Datei oder Ordner nicht vorhanden"},
    {"Not a directory", "Kein Ordner"},
    {"Is a directory", "Ist ein Ordner"},
    {"Operation not supported", "Vorgang nicht unterstützt"},
    {"Permission denied", "Zugriff verweigert"},
    {"Operation not permitted", "Zugriff verweigert"},
    {"Read-only file system", "Datenträger ist schreibgeschützt"},
    {"File name too long", "Name oder Pfad zu lang"},
    {"Too many levels of symbolic links", "Verweis statt Datei (symbolischer Link)"},
    {"No space left on device", "Kein Speicherplatz mehr frei"},
    {"Resource temporarily unavailable", "Vorübergehend nicht verfügbar"},
    {"Could not resolve host", "Server nicht gefunden"},
    {"Couldn't resolve host name", "Server nicht gefunden"},
    {"Could not resolve proxy", "Proxy nicht gefunden"},
    {"Couldn't resolve proxy name", "Proxy nicht gefunden"},
    {"Couldn't connect to server", "Keine Verbindung zum Server"},
    {"Connection refused", "Verbindung abgelehnt"},
    {"Network is unreachable", "Netzwerk nicht erreichbar"},
    {"No route to host", "Server nicht erreichbar"},
    {"Timeout was reached", "Zeitüberschreitung"},
    {"Connection timed out", "Zeitüberschreitung"},
    {"Could not fetch a valid release JSON from the remote", "Keine gültige Versionsauskunft vom Update-Server"},
}};

// The cloud's refusals of a grant.
constexpr std::array<Phrase, 4> kOAuthCodes{{
    {"invalid_grant", "Zugang vom Server nicht mehr anerkannt (invalid_grant)"},
    {"invalid_client", "Programm vom Server nicht anerkannt (invalid_client)"},
    {"unauthorized_client", "Programm vom Server nicht zugelassen (unauthorized_client)"},
    {"access_denied", "Zugriff vom Server abgelehnt (access_denied)"},
}};

bool word_ends(std::string_view rest, std::size_t at) {
    if (at >= rest.size()) return true;
    const auto c = static_cast<unsigned char>(rest[at]);
    return !std::isalnum(c) && c != '_';
}

// Reads decimal digits at `at` (at most 12); the value and the position after them.
std::optional<std::pair<std::uint64_t, std::size_t>> number_at(std::string_view s, std::size_t at) {
    std::uint64_t n = 0;
    std::size_t i = at;
    while (i < s.size() && i - at < 12 && std::isdigit(static_cast<unsigned char>(s[i]))) n = n * 10 + (s[i++] - '0');
    if (i == at) return std::nullopt;
    return std::pair{n, i};
}

std::string http_text(std::uint64_t status) {
    std::string out = "Server antwortete mit HTTP " + std::to_string(status);
    // At most 12 digits were read: the status fits.
    if (const auto* reason = http_reason(static_cast<std::int64_t>(status)))
        out += " (" + std::string(reason->german) + ")";
    return out;
}

std::string after_text(std::uint64_t ms) {
    if (ms < 1000) return std::to_string(ms) + " ms";
    const auto s = (ms + 500) / 1000;
    return s == 1 ? std::string("1 Sekunde") : std::to_string(s) + " Sekunden";
}

// "`Download request failed with status: 503 Service Unavailable`" and "The requested URL returned error: 503".
std::optional<Found> http_status(std::string_view rest) {
    std::size_t i = 0;
    const bool ticked = rest.starts_with('`');
    if (ticked) i = 1;
    std::string_view lead;
    for (std::string_view l : {std::string_view("Download request failed with status: "),
                               std::string_view("The requested URL returned error: ")})
        if (rest.substr(i).starts_with(l)) lead = l;
    if (lead.empty()) return std::nullopt;
    auto code = number_at(rest, i + lead.size());
    if (!code) return std::nullopt;
    auto [status, end] = *code;
    // The reason phrase the status line carried, up to the closing tick or the end.
    if (end < rest.size() && rest[end] == ' ') {
        const auto stop = rest.find('`', end);
        const auto phrase = rest.substr(end + 1, (stop == std::string_view::npos ? rest.size() : stop) - end - 1);
        bool plain = !phrase.empty();
        for (char c : phrase) plain = plain && (std::isalpha(static_cast<unsigned char>(c)) || c == ' ');
        if (plain) end += 1 + phrase.size();
    }
    if (ticked) {
        if (end >= rest.size() || rest[end] != '`') return std::nullopt;
        ++end;
    }
    return Found{http_text(status), end};
}

// "Failed to connect to host port 443 after 12 ms: Couldn't connect to server".
std::optional<Found> failed_connect(std::string_view rest) {
    constexpr std::string_view lead = "Failed to connect to ";
    if (!rest.starts_with(lead)) return std::nullopt;
    const auto port_at = rest.find(" port ", lead.size());
    if (port_at == std::string_view::npos) return Found{"Keine Verbindung zum Server", lead.size() - 1};
    const auto host = rest.substr(lead.size(), port_at - lead.size());
    if (host.empty() || host.find(' ') != std::string_view::npos)
        return Found{"Keine Verbindung zum Server", lead.size() - 1};
    auto port = number_at(rest, port_at + 6);
    if (!port) return Found{"Keine Verbindung zum Server", lead.size() - 1};
    std::size_t end = port->second;
    constexpr std::string_view after = " after ";
    if (rest.substr(end).starts_with(after)) {
        if (auto ms = number_at(rest, end + after.size()); ms && rest.substr(ms->second).starts_with(" ms"))
            end = ms->second + 3;
    }
    // The reason curl appends says the same once more.
    if (rest.substr(end).starts_with(": ")) {
        for (std::string_view reason :
             {std::string_view("Couldn't connect to server"), std::string_view("Connection refused"),
              std::string_view("No route to host"), std::string_view("Network is unreachable")})
            if (rest.substr(end + 2).starts_with(reason) && word_ends(rest, end + 2 + reason.size())) {
                end += 2 + reason.size();
                break;
            }
    }
    return Found{"Keine Verbindung zu " + std::string(host) + ", Port " + std::to_string(port->first), end};
}

// "Operation timed out after 30001 milliseconds with 0 bytes received" and its kin.
std::optional<Found> timed_out(std::string_view rest) {
    for (std::string_view lead :
         {std::string_view("Operation timed out after "), std::string_view("Connection timed out after "),
          std::string_view("Resolving timed out after ")}) {
        if (!rest.starts_with(lead)) continue;
        auto ms = number_at(rest, lead.size());
        if (!ms || !rest.substr(ms->second).starts_with(" milliseconds")) return std::nullopt;
        std::size_t end = ms->second + 13;
        if (rest.substr(end).starts_with(" with ")) {
            constexpr std::string_view received = " received";
            if (auto at = rest.find(received, end); at != std::string_view::npos) end = at + received.size();
        }
        return Found{"Zeitüberschreitung nach " + after_text(ms->first), end};
    }
    return std::nullopt;
}

std::optional<Found> cause_at(std::string_view rest) {
    if (auto f = http_status(rest)) return f;
    if (auto f = failed_connect(rest)) return f;
    if (auto f = timed_out(rest)) return f;
    for (const auto& p : kPhrases)
        if (rest.starts_with(p.english) && word_ends(rest, p.english.size()))
            return Found{std::string(p.german), p.english.size()};
    // A bare reason phrase or code only where it ends the text: as words inside a longer English text they may
    // mean something else.
    for (const auto& s : http_reasons())
        if (s.code >= 400 && rest == s.english) return Found{std::string(s.german), s.english.size()};
    for (const auto& p : kOAuthCodes)
        if (rest == p.english) return Found{std::string(p.german), p.english.size()};
    return std::nullopt;
}

}  // namespace

std::string german_cause(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const bool starts = i == 0 || (i >= 2 && text[i - 2] == ':' && text[i - 1] == ' ');
        if (starts) {
            if (auto found = cause_at(text.substr(i))) {
                out += found->german;
                i += found->used;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

std::string os_error_text(int code) {
    switch (code) {
        case ENOENT:
            return "Datei oder Ordner nicht vorhanden";
        case EACCES:
        case EPERM:
            return "Zugriff verweigert";
        case EROFS:
            return "Datenträger ist schreibgeschützt";
        case ENOSPC:
            return "Kein Platz mehr auf dem Datenträger";
        case EDQUOT:
            return "Speicherkontingent erschöpft";
        case EEXIST:
            return "Eintrag besteht schon";
        case ENAMETOOLONG:
            return "Name oder Pfad zu lang";
        case ENOTDIR:
            return "Ein Teil des Pfads ist kein Ordner";
        case EISDIR:
            return "Ist ein Ordner";
        case ENOTSUP:
            return "Vorgang nicht unterstützt";
        case ENOTEMPTY:
            return "Ordner ist nicht leer";
        case ELOOP:
            return "Zu viele Verknüpfungen im Pfad";
        case EXDEV:
            return "Liegt auf einem anderen Datenträger";
        case EBUSY:
            return "Wird gerade benutzt";
        case EMFILE:
        case ENFILE:
            return "Zu viele offene Dateien";
        case ENOMEM:
            return "Nicht genug Arbeitsspeicher";
        case EIO:
            return "Ein-/Ausgabefehler des Datenträgers";
        case EFBIG:
            return "Datei zu groß für den Datenträger";
        default:
            return "Systemfehler " + std::to_string(code);
    }
}

std::string updater_text(const UpdaterError& e) {
    switch (e.cause) {
        case UpdaterCause::feed_address:
            return "Die Adresse des Update-Servers ist ungültig";
        case UpdaterCause::feed_insecure:
            return "Der Update-Server wird nur über HTTPS gefragt";
        case UpdaterCause::transfer: {
            // libcurl's common causes have their German words; any other is named by what failed.
            auto shown = german_cause(e.log);
            return shown != e.log ? shown : "Die Übertragung vom Update-Server ist fehlgeschlagen";
        }
        case UpdaterCause::http_status:
            return http_text(static_cast<std::uint64_t>(e.code));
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
            return "Das Update ist für Version " + e.detail + " signiert, angekündigt ist aber Version " + e.offered;
        case UpdaterCause::os:
            return os_error_text(e.code);
        case UpdaterCause::german:
            return e.log;
    }
    return e.log;
}

}  // namespace desktop
