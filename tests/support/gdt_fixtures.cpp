/*
 * Flattens a sample result into an ordered list of field ids and UTF-8 texts, then writes that
 * list as GDT lines in the character set asked for. The record length stands before the fields it
 * counts, so the body is built first and the length line last. Since texts are encoded only while
 * the lines are written, one field list serves each character set.
 */
#include "support/gdt_fixtures.hpp"

#include <cstdio>
#include <stdexcept>

#include "gdt/line.hpp"

namespace vc_test {
namespace {

// Throws when `append_line` refuses the content, so a fixture fails loudly instead of lacking a
// line.
void line(std::string& out, std::uint16_t id, std::string_view content) {
    if (!gdt::append_line(out, id, content)) throw std::invalid_argument("GDT fixture value too long");
}

}  // namespace

std::string gdt_record(std::string_view satzart, const std::vector<GdtField>& fields, gdt::Charset charset) {
    std::string body;
    for (const auto& f : fields) {
        // Field 9206 states the set the record is written in, as devices state it; GDT has no number for UTF-8.
        if (f.id == 9206 && f.text == "2" && charset != gdt::Charset::Cp437) {
            if (charset != gdt::Charset::Utf8) line(body, f.id, "3");
            continue;
        }
        line(body, f.id, gdt::encode(charset, f.text));
    }
    std::string head;
    line(head, 8000, satzart);
    // The 14 bytes are 3 for the line length, 4 for the id, 5 digits and CR LF. With satzart 6310
    // the 8000 line takes 13, so a body of 100 bytes gives "00127".
    const std::size_t total = head.size() + 14 + body.size();  // the 8100 line holds five digits
    char len[16];
    std::snprintf(len, sizeof len, "%05zu", total);
    line(head, 8100, len);
    return head + body;
}

SampleResult sample_result() {
    SampleResult r;
    r.patient = {"4711", "Müller-Lüdenscheidt", "Jürgen", "01021970", "1"};
    r.svnr = "A123456789";
    r.measurements = {
        {"GLU", "Glukose", "5,4", "mmol/l", "3,9-5,6"},
        {"KREA", "Kreatinin", "78", "µmol/l", "62-106"},
        {"TEMP", "Körpertemperatur ±0,1", "37,2", "°C", std::nullopt},
        {"BMI", std::nullopt, "24,1", "kg/m²", std::nullopt},
    };
    r.attachments = {"befund.pdf"};
    return r;
}

std::vector<GdtField> result_fields(const SampleResult& r) {
    std::vector<GdtField> f = {
        {8315, "VIVEDEZE"},
        {8316, "EKGGERAT"},
        {9206, "2"},
        {9218, "02.10"},
        {3000, r.patient.nummer},
        {3101, r.patient.name},
        {3102, r.patient.vorname},
        {3103, r.patient.geburtsdatum},
        {3110, r.patient.geschlecht},
    };
    if (!r.svnr.empty()) f.push_back({3105, r.svnr});
    f.push_back({6200, "15122026"});
    f.push_back({6201, "093015"});
    // 8410 opens the group of a test and absent values leave no line: BMI yields 8410, 8420 and
    // 8421.
    for (const auto& m : r.measurements) {
        f.push_back({8410, m.test_ident});
        if (m.bezeichnung) f.push_back({8411, *m.bezeichnung});
        if (m.wert) f.push_back({8420, *m.wert});
        if (m.einheit) f.push_back({8421, *m.einheit});
        if (m.referenzbereich) f.push_back({8460, *m.referenzbereich});
    }
    for (const auto& a : r.attachments) f.push_back({6305, a});
    return f;
}

std::string sample_6310(gdt::Charset charset) { return gdt_record("6310", result_fields(sample_result()), charset); }

}  // namespace vc_test
