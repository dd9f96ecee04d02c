// Feeds arbitrary bytes to the GDT parser in every character set, and checks what must always hold:
// decoded texts are valid UTF-8 without a line end, and a 6302 request built from them reads back as exactly twelve
// fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"
#include "gdt/writer.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string text_of(const gdt::GdtMessage& msg, std::uint16_t field) {
    auto v = msg.first(field);
    return v ? std::string(*v) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (gdt::Charset cs : gdt::kAllCharsets) {
        auto msg = gdt::parse(bytes, cs);
        if (!msg) {
            check(msg.error().kind == gdt::GdtError::MissingField);
            continue;
        }
        for (const auto& [id, text] : msg->fields()) {
            check(gdt::utf8_lossy(text) == text);
            check(text.find_first_of("\r\n") == std::string_view::npos);  // a line end is never content
        }
        // Every test of the first record is one group.
        std::size_t tests = 0, records = 0;
        for (const auto& [id, text] : msg->fields()) {
            if (id == 8000 && ++records > 1) break;
            tests += id == 8410;
        }
        auto groups = msg->messwert_gruppen();
        check(groups.size() == tests);
        // What the reading hands on holds no control character but the line breaks that join its lines.
        if (auto inhalt = msg->inhalt()) {
            auto clean = [](const std::optional<std::string>& t) {
                return !t || std::none_of(t->begin(), t->end(), [](char c) {
                    return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F;
                });
            };
            for (const auto& e : inhalt->eintraege) {
                if (const auto* b = std::get_if<gdt::Befund>(&e)) {
                    check(clean(b->text));
                    continue;
                }
                const auto& g = std::get<gdt::MesswertGruppe>(e);
                check(clean(g.test_ident) && clean(g.bezeichnung) && clean(g.wert) && clean(g.einheit) &&
                      clean(g.referenzbereich) && clean(g.kommentar) && clean(g.ergebnistext));
            }
        }

        gdt::ExamRequest req;
        req.patient = {text_of(*msg, 3000), text_of(*msg, 3101), text_of(*msg, 3102), text_of(*msg, 3103),
                       text_of(*msg, 3110)};
        req.untersuchungsart = text_of(*msg, 8402);
        req.gdt_id_geraet = "GERAET01";
        req.gdt_id_edv = "VIVEDEZE";
        req.gdt_version = "02.10";
        req.charset = cs;
        auto out = gdt::write_6302(req);
        if (!out) {
            check(out.error().kind == gdt::GdtError::ValueTooLong && out.error().length > 990);
            continue;
        }
        auto back = gdt::parse(*out, cs);
        check(back.has_value());
        check(back->satzart == 6302);
        check(back->field_count() == 12);
        check(back->first(8100) == std::to_string(out->size()));
    }
    return 0;
}
