// The GDT records in memory: a parsed record (`GdtMessage`) with its measurement groups, and the
// examination request (`ExamRequest`) that the 6302 writer turns into bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gdt/encoding.hpp"
#include "gdt/line.hpp"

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

class GdtMessage;
std::expected<GdtMessage, GdtError> parse(std::string_view content, Charset charset);

// A parsed record. The texts of all fields live in one buffer owned by the message.
class GdtMessage {
public:
    std::uint16_t satzart = 0;  // field 8000

    // The fields in file order, repetitions kept; the views live as long as the message.
    std::vector<std::pair<std::uint16_t, std::string_view>> fields() const;
    std::size_t field_count() const { return entries_.size(); }

    std::optional<std::string_view> first(std::uint16_t field) const;
    std::vector<std::string_view> all(std::uint16_t field) const;
    // In file order. In a file of GDT 3 or later (field 9218; also when it names no version) the end or start of
    // an object (8003, 8002) ends the open test, so that a field of the next object never lands in it.
    std::vector<MesswertGruppe> messwert_gruppen() const;

    // The fields 8000 that `parse` read: each starts a record, so more than one means the file holds several.
    std::size_t record_count() const { return records_; }
    // The line (counted from 1, each line end counted once) of the second field 8000; 0 when there is none.
    std::size_t second_record_line() const { return second_record_line_; }

    // Appends a field whose value is `content` decoded in `charset`.
    void add_decoded(std::uint16_t field, std::string_view content, Charset charset);
    // Appends a field with a ready text.
    void add(std::uint16_t field, std::string_view text);
    void reserve(std::size_t fields, std::size_t text_bytes);

private:
    friend std::expected<GdtMessage, GdtError> parse(std::string_view content, Charset charset);

    struct Entry {
        std::uint16_t id;
        std::size_t offset;
        std::size_t size;
    };
    std::string_view value(const Entry& e) const { return std::string_view(text_).substr(e.offset, e.size); }

    std::vector<Entry> entries_;
    std::string text_;
    std::size_t records_ = 0;
    std::size_t second_record_line_ = 0;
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
