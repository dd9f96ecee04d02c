#include "platform/error_text.hpp"

#include <cerrno>

namespace platform {

std::string german_error_text(std::error_code ec) {
    if (ec.category() != std::system_category() && ec.category() != std::generic_category())
        return "Systemfehler " + std::to_string(ec.value());
    switch (ec.value()) {
        case ENOENT:
            return "Datei oder Ordner nicht vorhanden";
        case EACCES:
        case EPERM:
            return "Zugriff verweigert";
        case EEXIST:
            return "Eintrag besteht schon";
        case ENOTDIR:
            return "Kein Ordner";
        case EISDIR:
            return "Ist ein Ordner";
        case ENOTEMPTY:
            return "Ordner ist nicht leer";
        case ENOTSUP:
            return "Vorgang nicht unterstützt";
        case EXDEV:
            return "Liegt auf einem anderen Datenträger";
        case ELOOP:
            return "Zu viele Verknüpfungen im Pfad";
        case ENAMETOOLONG:
            return "Name oder Pfad zu lang";
        case ENOSPC:
            return "Kein Platz mehr auf dem Datenträger";
        case EDQUOT:
            return "Speicherkontingent erschöpft";
        case EROFS:
            return "Datenträger ist schreibgeschützt";
        case EIO:
            return "Ein-/Ausgabefehler des Datenträgers";
        case EFBIG:
            return "Datei zu groß für den Datenträger";
        case EBUSY:
            return "Wird gerade benutzt";
        case EAGAIN:
            return "Vorübergehend nicht verfügbar";
        case EMFILE:
        case ENFILE:
            return "Zu viele offene Dateien";
        case ENOMEM:
            return "Nicht genug Arbeitsspeicher";
        case ETIMEDOUT:
            return "Zeitüberschreitung";
        case ECONNREFUSED:
            return "Verbindung abgelehnt";
        case ECONNRESET:
        case EPIPE:
            return "Verbindung von der Gegenseite getrennt";
        case EHOSTDOWN:
        case EHOSTUNREACH:
            return "Server nicht erreichbar";
        case ENETUNREACH:
            return "Netzwerk nicht erreichbar";
        case ESTALE:
            return "Netzwerkfreigabe nicht mehr gültig";
        case ENODEV:
        case ENXIO:
            return "Gerät nicht vorhanden";
        default:
            return "Systemfehler " + std::to_string(ec.value());
    }
}

}  // namespace platform
