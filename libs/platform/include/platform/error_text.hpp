// The German words for a system error where it reaches a person (the event log); the English text of the C
// library stays in the log line.
#pragma once

#include <string>
#include <system_error>

namespace platform {

// "Datei oder Ordner nicht vorhanden", "Zugriff verweigert", ...; an error without its own words gets
// "Systemfehler {number}".
std::string german_error_text(std::error_code ec);

}  // namespace platform
