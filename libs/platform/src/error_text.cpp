/*
 * Maps an errno value to a short German phrase through one switch; codes without a phrase, and
 * codes from foreign categories, come back as "Systemfehler" plus their number.
 */
#include "platform/error_text.hpp"

#include <cerrno>

namespace platform {

std::string german_error_text(std::error_code ec) {
    // On Linux both of these categories carry errno numbers, so either may enter the switch. In
    // another category the same number means something else: a 2 there would read as ENOENT, so it
    // gives "Systemfehler 2" instead.
    if (ec.category() != std::system_category() && ec.category() != std::generic_category())
        return "Systemfehler " + std::to_string(ec.value());
    switch (ec.value()) {
        case ENOENT:
            return "Datei oder Ordner nicht vorhanden";
        case EACCES:
        case EPERM:
            return "Zugriff verweigert";
        case ENOTDIR:
            return "ein Teil des Pfads ist kein Ordner";
        case EISDIR:
            return "ist ein Ordner, keine Datei";
        case ELOOP:
            return "zu viele symbolische Verknüpfungen";
        case ENAMETOOLONG:
            return "Name zu lang";
        case ENOSPC:
            return "kein Platz mehr auf dem Datenträger";
        case EDQUOT:
            return "Speicherkontingent erschöpft";
        case EROFS:
            return "Datenträger ist schreibgeschützt";
        case EIO:
            return "Ein-/Ausgabefehler des Datenträgers";
        case EFBIG:
            return "Datei zu groß für den Datenträger";
        case EBUSY:
            return "wird gerade verwendet";
        case EMFILE:
        case ENFILE:
            return "zu viele offene Dateien";
        case ENOMEM:
            return "zu wenig Arbeitsspeicher";
        case ETIMEDOUT:
            return "Zeitüberschreitung";
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENETUNREACH:
            return "Netzwerkziel nicht erreichbar";
        case ESTALE:
            return "Netzwerkfreigabe nicht mehr gültig";
        case ENODEV:
        case ENXIO:
            return "Gerät nicht vorhanden";
        // Zero lands here too: a code that holds no error gives "Systemfehler 0", so test the code
        // before asking for its text.
        default:
            return "Systemfehler " + std::to_string(ec.value());
    }
}

}  // namespace platform
