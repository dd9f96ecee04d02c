/*
 * Turns an examination request into the bytes of one 6302 record. The body is built first, with
 * the patient's texts and the kind of examination cleared of control characters and encoded in the
 * request's character set. The 8100 line goes between head and body last, because its value
 * depends on the size of both.
 */
#include "gdt/writer.hpp"

#include <array>

namespace gdt {

std::string blank_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20,
        // which would blank the bytes of UTF-8 letters.
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out.push_back(' ');
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out.push_back(' ');  // C1 control U+0080-U+009F
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::expected<std::string, GdtError> write_6302(const ExamRequest& r) {
    const Charset cs = r.charset;
    // Texts from the cloud must not smuggle a line end (and so a forged field) into the record.
    const std::array<std::pair<std::uint16_t, std::string>, 10> body_fields{{
        {8315, encode(cs, r.gdt_id_geraet)},
        {8316, encode(cs, r.gdt_id_edv)},
        {9206, encode(cs, cs == Charset::Cp437 ? "2" : "3")},
        {9218, encode(cs, r.gdt_version)},
        {3000, encode(cs, blank_controls(r.patient.nummer))},
        {3101, encode(cs, blank_controls(r.patient.name))},
        {3102, encode(cs, blank_controls(r.patient.vorname))},
        {3103, encode(cs, blank_controls(r.patient.geburtsdatum))},
        {3110, encode(cs, blank_controls(r.patient.geschlecht))},
        {8402, encode(cs, blank_controls(r.untersuchungsart))},
    }};

    std::string head;
    (void)append_line(head, 8000, "6302");
    std::string body;
    // The first line that cannot be built ends the request with its error; no partial record is
    // returned.
    for (const auto& [field, content] : body_fields)
        if (auto ok = append_line(body, field, content); !ok) return std::unexpected(ok.error());

    // The record length counts the 8100 line itself, whose size depends on the number of its digits.
    std::string candidate = "000";
    // With 990 other bytes, "000" gives 1002, whose fourth digit makes the total 1003, and "1003"
    // then confirms itself.
    for (;;) {
        std::size_t total = head.size() + (candidate.size() + 9) + body.size();
        std::string text = std::to_string(total);
        if (text == candidate) break;
        candidate = std::move(text);
    }
    std::string out = std::move(head);
    out.reserve(out.size() + candidate.size() + 9 + body.size());
    (void)append_line(out, 8100, candidate);
    out += body;
    return out;
}

}  // namespace gdt
