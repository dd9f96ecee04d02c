// The GDT records in memory: a parsed record (`GdtMessage`) with its measurement groups, and the
// examination request (`ExamRequest`) that the 6302 writer turns into bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gdt/encoding.hpp"

namespace gdt {

// One test of a result record, opened by field 8410.
struct MesswertGruppe {
    std::string test_ident;                      // 8410
    std::optional<std::string> bezeichnung;      // 8411
    std::optional<std::string> wert;             // 8420
    std::optional<std::string> einheit;          // 8421
    std::optional<std::string> referenzbereich;  // 8460

    bool operator==(const MesswertGruppe&) const = default;
};

struct GdtMessage {
    std::vector<std::pair<std::uint16_t, std::string>> fields;  // file order, repetitions kept
    std::uint16_t satzart = 0;                                 // field 8000

    std::optional<std::string_view> first(std::uint16_t field) const;
    std::vector<std::string_view> all(std::uint16_t field) const;
    std::vector<MesswertGruppe> messwert_gruppen() const;
};

struct Patient {
    std::string nummer;        // 3000
    std::string name;          // 3101
    std::string vorname;       // 3102
    std::string geburtsdatum;  // 3103
    std::string geschlecht;    // 3110

    bool operator==(const Patient&) const = default;
};

struct ExamRequest {
    Patient patient;
    std::string untersuchungsart;  // 8402
    std::string gdt_id_geraet;     // 8315, receiver
    std::string gdt_id_edv;        // 8316, sender
    std::string gdt_version;       // 9218
    Charset charset = Charset::Cp437;
};

}  // namespace gdt
