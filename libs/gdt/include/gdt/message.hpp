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
#include <variant>
#include <vector>

#include "gdt/encoding.hpp"
#include "gdt/line.hpp"

namespace gdt {

// One test of a result record, opened by field 8410. Ids, values, units and ranges come without the blanks
// around them; texts of several lines are joined by line breaks.
struct MesswertGruppe {
    std::string test_ident;                      // 8410
    std::optional<std::string> bezeichnung;      // 8411
    std::optional<std::string> wert;             // 8420
    std::optional<std::string> einheit;          // 8421
    std::optional<std::string> referenzbereich;  // 8460 lines; without them the limits 8461 and 8462
    std::optional<std::string> kommentar{};      // 8470 lines
    std::optional<std::string> ergebnistext{};   // 8480 lines

    bool operator==(const MesswertGruppe&) const = default;
};

// A finding of the record (6205, 6220, 6221, 6227, 6228): the text of consecutive lines of one field.
struct Befund {
    std::uint16_t feld;
    std::string text;

    bool operator==(const Befund&) const = default;
};

// What a result record reports, in file order.
using Eintrag = std::variant<MesswertGruppe, Befund>;

// The German name of a finding's field ("Befund", "Fremdbefund" ...).
std::string_view befund_name(std::uint16_t field);

struct Inhalt {
    std::vector<Eintrag> eintraege;
    // Fields of the record that neither the entries nor the patient carry, each once, in file order.
    std::vector<std::uint16_t> nicht_uebernommen;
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
    // The line (counted from 1) of the i-th field.
    std::size_t line_of(std::size_t index) const { return entries_[index].line; }

    // The tests and findings of the record in file order. In a file of GDT 3 or later (field 9218; also when it
    // names no version) the objects (started by 8002, 8200, 8202, ended by 8003, 8201, 8203) are followed: a field
    // belongs to the test of its own object, and a test ends with its object. Fails, naming the line, on a second
    // value where a test holds one and on text that the character set cannot have meant (control characters of
    // the range U+0080-U+009F, U+FFFD); other control characters become blanks.
    std::expected<Inhalt, GdtError> inhalt() const;
    // The tests of `inhalt`, also where it fails (a second value then never replaces the first).
    std::vector<MesswertGruppe> messwert_gruppen() const;
    // The first value of `field` as a patient's text: without the blanks around it, checked like `inhalt`.
    std::expected<std::optional<std::string>, GdtError> text_of(std::uint16_t field) const;

    // A line that could not be placed or a character set that does not fit the file, found by `parse`: a
    // reading of such a file would be a guess.
    const std::optional<GdtError>& fault() const { return fault_; }
    // Whether all records name the same patient (3000, 3101, 3102, 3103 alike); true when none names one.
    bool one_patient() const;

    // The fields 8000 that `parse` read: each starts a record, so more than one means the file holds several.
    std::size_t record_count() const { return records_; }
    // The line (counted from 1, each line end counted once) of the second field 8000; 0 when there is none.
    std::size_t second_record_line() const { return second_record_line_; }

    // The character set the contents were decoded in.
    Charset charset() const { return charset_; }

    // Appends a field whose value is `content` decoded in `charset`.
    void add_decoded(std::uint16_t field, std::string_view content, Charset charset);
    // Appends a field with a ready text.
    void add(std::uint16_t field, std::string_view text);
    void reserve(std::size_t fields, std::size_t text_bytes);

private:
    friend std::expected<GdtMessage, GdtError> parse(std::string_view content, Charset charset);

    struct Entry {
        // Left unset: the parser sizes the list for a whole file and writes each entry before it is read, so the
        // room is not cleared first.
        Entry() {}
        Entry(std::uint16_t i, std::uint32_t l, std::size_t o, std::size_t s) : id(i), line(l), offset(o), size(s) {}
        std::uint16_t id;
        std::uint32_t line;
        std::size_t offset;
        std::size_t size;
    };
    template <class Sink>
    void walk(Sink& sink) const;
    std::string_view value(const Entry& e) const { return std::string_view(text_).substr(e.offset, e.size); }

    std::vector<Entry> entries_;
    std::string text_;
    std::size_t records_ = 0;
    std::size_t second_record_line_ = 0;
    std::optional<GdtError> fault_;
    Charset charset_ = Charset::Cp437;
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
