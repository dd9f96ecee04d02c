/*
 * Holds a GDT message as entries that point by offset and size into one text buffer, and turns
 * them into results. The private walk passes once over the first record and fills a Reading with
 * tests, findings, leftover field ids and the first fault; inhalt and messwert_gruppen then shape
 * that into their return values through finish. text_of and one_patient bypass walk and look at
 * the entries of all records, to make sure that patient data is unambiguous. add and add_decoded
 * append entries that come from a caller instead of a file.
 */
#include "gdt/message.hpp"

#include <algorithm>

#include "platform/utf8.hpp"

namespace gdt {

std::vector<std::pair<std::uint16_t, std::string_view>> GdtMessage::fields() const {
    std::vector<std::pair<std::uint16_t, std::string_view>> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.emplace_back(e.id, value(e));
    return out;
}

std::optional<std::string_view> GdtMessage::first(std::uint16_t field) const {
    for (const auto& e : entries_)
        if (e.id == field) return value(e);
    return std::nullopt;
}

std::vector<std::string_view> GdtMessage::all(std::uint16_t field) const {
    std::vector<std::string_view> out;
    for (const auto& e : entries_)
        if (e.id == field) out.push_back(value(e));
    return out;
}

std::string_view befund_name(std::uint16_t field) {
    switch (field) {
        case 6205:
            return "Diagnose";
        case 6220:
            return "Befund";
        case 6221:
            return "Fremdbefund";
        case 6227:
            return "Kommentar";
        case 6228:
            return "Ergebnistabelle";
        default:
            return "Befundtext";
    }
}

namespace {

// The major number of a GDT version such as "02.10", "3.5" or "03.01"; none when unreadable.
std::optional<unsigned> major_version(std::string_view version) {
    version = trim_blanks(version);
    // Without a dot, find gives npos and substr takes the whole text, so "3" reads like "3.5".
    // "02.10" gives "02" and thus 2.
    const std::size_t dot = version.find('.');
    auto major = parse_number(version.substr(0, dot));
    if (!major || *major > 99) return std::nullopt;
    return static_cast<unsigned>(*major);
}

bool is_finding(std::uint16_t id) { return id == 6205 || id == 6220 || id == 6221 || id == 6227 || id == 6228; }

// Fields that frame the record, name the patient or describe an attachment: nothing of a result is lost
// without them.
bool is_frame(std::uint16_t id) {
    switch (id) {
        case 8000:
        case 8100:
        case 8315:
        case 8316:
        case 9206:
        case 9218:
        case 3000:
        case 3100:
        case 3101:
        case 3102:
        case 3103:
        case 3104:
        case 3105:
        case 3106:
        case 3107:
        case 3108:
        case 3110:
        case 8402:
        case 6200:
        case 6201:
        case 8432:
        case 8439:
        case 6302:
        case 6303:
        case 6304:
        case 6305:
        // walk takes the object markers out before it asks is_frame, except in records of a
        // version below 3. There they arrive here and must not be reported as left over.
        case 8002:
        case 8003:
        case 8200:
        case 8201:
        case 8202:
        case 8203:
        case 102:
        case 103:
        case 104:
        case 105:
        case 132:
            return true;
        default:
            return false;
    }
}

// The ids come in pairs, the even one opening an object and the odd one closing it; walk relies on
// that parity.
bool is_object_marker(std::uint16_t id) { return id == 8002 || id == 8003 || (id >= 8200 && id <= 8203); }

enum class Clean { Ok, Garbled };

// Control characters U+0000-U+001F and U+007F become blanks (a tab or a form feed is layout, never text);
// U+0080-U+009F and U+FFFD only come from bytes that the character set cannot have meant.
Clean clean_into(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out.push_back(' ');
            continue;
        }
        // In UTF-8 the bytes C2 80 to C2 9F encode U+0080-U+009F. C2 A0, the fixed blank, lies
        // just above and passes. On Garbled, `out` keeps what was written before the bad
        // character.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return Clean::Garbled;
        if (c == 0xEF && text.substr(i, 3) == "\xEF\xBF\xBD") return Clean::Garbled;
        out.push_back(static_cast<char>(c));
    }
    return Clean::Ok;
}

// Whether a name read in a single-byte set holds only what names are written with: letters, digits, blanks and
// marks. Code page 437 read for ISO-8859-1 gives "Mⁿller", ISO-8859-1 read for UTF-8 gives "MÃ¼ller", ASCII read
// for the 7-bit German set gives "M}ller"; no name holds such signs. A wrong set read as UTF-8 gives U+FFFD.
bool name_like(std::string_view text, Charset charset) {
    if (charset == Charset::Utf8) return true;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = platform::decode_utf8(text, i);
        i += c.length;
        // An invalid sequence becomes U+FFFD, which none of the ranges below admits, so the name
        // is refused.
        const char32_t cp = c.valid ? c.code_point : U'\uFFFD';
        if (cp < 0x80) {
            // The 7-bit German set writes its umlauts where ASCII has these signs.
            if (cp >= 0x20 && std::string_view("@[\\]{|}~").find(static_cast<char>(cp)) == std::string_view::npos)
                continue;
            return false;
        }
        // U+00D7 and U+00F7 are the multiplication and division signs amid the letters. In
        // "MÃ¼ller" the "Ã" (U+00C3) passes here, and it is "¼" (U+00BC) that gives the wrong set
        // away.
        if (cp >= 0xC0 && cp <= 0xFF && cp != 0xD7 && cp != 0xF7) continue;  // Latin-1 letters
        if (cp >= 0x100 && cp <= 0x17F) continue;                            // Latin Extended-A
        // Apostrophes, dashes and the fixed blank that Windows programs type into names.
        if (cp == 0xA0 || cp == 0xB4 || cp == 0x2013 || cp == 0x2014 || cp == 0x2018 || cp == 0x2019) continue;
        return false;
    }
    return true;
}

// Leading blanks stay, because findings, comments and result texts may be indented or set in
// columns.
std::string_view trim_end(std::string_view text) {
    const std::size_t last = text.find_last_not_of(" \t");
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

GdtError garbled(std::size_t line, Charset charset) {
    return GdtError::unreadable(line, "Zeichen, die im eingestellten Zeichensatz " +
                                          std::string(settings_string(charset)) +
                                          " keine Schrift sind; stimmt der Zeichensatz des Geräts?");
}

// A test as it is gathered: single values keep their first line, text lines are collected.
struct OpenTest {
    MesswertGruppe gruppe;
    // The line of the test's 8410, named in the message when a second, different value turns up.
    std::size_t line = 0;
    std::optional<std::string> lower, upper;  // 8461, 8462
    std::vector<std::string> bereich, kommentar, ergebnistext;
};

// No lines give no value, whereas one blank line gives an empty string. The first line is moved
// out, so the vector is used up afterwards.
std::optional<std::string> joined(std::vector<std::string>& lines) {
    if (lines.empty()) return std::nullopt;
    std::string out = std::move(lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i) out.append("\n").append(lines[i]);
    return out;
}

// Empties `t` as it goes, so it may run once per test. Range text from 8460 takes precedence over
// the limits. Without it, limits "3.5" and "5.1" give "3.5 - 5.1", and an upper limit alone gives
// "≤ 5.1".
MesswertGruppe finish(OpenTest& t) {
    MesswertGruppe g = std::move(t.gruppe);
    g.referenzbereich = joined(t.bereich);
    if (!g.referenzbereich && (t.lower || t.upper)) {
        if (t.lower && t.upper)
            g.referenzbereich = *t.lower + " - " + *t.upper;
        else
            g.referenzbereich = t.lower ? "≥ " + *t.lower : "≤ " + *t.upper;
    }
    g.kommentar = joined(t.kommentar);
    g.ergebnistext = joined(t.ergebnistext);
    // A test without its value reports its result as text.
    if (!g.wert && g.ergebnistext) {
        g.wert = std::move(g.ergebnistext);
        // A moved-from optional still counts as set; without the reset the group would carry an
        // empty result text beside its value.
        g.ergebnistext.reset();
    }
    return g;
}

// Walks the record once: objects, tests, findings and the fields nothing carries.
struct Reading {
    struct Item {
        std::size_t test = SIZE_MAX;  // index into tests, or a finding
        Befund befund;
    };
    // Tests are referred to by index, since the vector may move its elements as it grows. `items`
    // keeps tests and findings in their common order of appearance.
    std::vector<OpenTest> tests;
    std::vector<Item> items;
    // Field ids with content that no test or finding took up, each once, in order of first
    // appearance.
    std::vector<std::uint16_t> rest;
    std::optional<GdtError> fault;
    Charset charset = Charset::Cp437;

    // The first fault wins and the walk goes on, so a caller learns of the earliest trouble in the
    // record.
    void fail(GdtError e) {
        if (!fault) fault = std::move(e);
    }
    // `text` cleaned, blanks trimmed as `trim` says (0: none, 1: at the end, 2: both sides).
    std::string cleaned(std::string_view text, int trim, std::size_t line) {
        if (trim == 2) text = trim_blanks(text);
        if (trim == 1) text = trim_end(text);
        std::string out;
        if (clean_into(text, out) == Clean::Garbled) fail(garbled(line, charset));
        // The second trim is needed because clean_into turns control characters into blanks: "12"
        // followed by a form feed is not shortened by the first trim, becomes "12 " and ends as
        // "12".
        if (trim == 2) return std::string(trim_blanks(out));
        if (trim == 1) return std::string(trim_end(out));
        return out;
    }
};

}  // namespace

// Sorts each entry by its id: findings first, then object markers, then 8410, which opens a test,
// then the fields of a test. What remains goes to `rest` unless it is blank, a frame field or
// already listed.
template <class Sink>
void GdtMessage::walk(Sink& r) const {
    // Files before GDT 3 know no objects and stay as they were read.
    const auto version = first(9218);
    const auto major = version ? major_version(*version) : std::nullopt;
    // A missing or unreadable version counts as one with objects; only a major number below 3
    // turns them off.
    const bool objects = !major || *major >= 3;
    struct Frame {
        std::string_view name;
        // The latest test opened directly in this object. When an inner object closes, the fields
        // that follow belong to the outer object's test again.
        std::size_t test = SIZE_MAX;
    };
    std::vector<Frame> frames{Frame{}};  // the record itself, then the open objects
    // These two let directly successive lines of one finding field grow into one text. 6220 "a"
    // and 6220 "b" give "a\nb", but with a 6227 in between they give three items.
    std::size_t finding_field = 0, finding_item = SIZE_MAX;
    std::size_t records = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        const std::string_view v = value(e);
        // Entries ahead of the first 8000 are still read; the second 8000 ends the walk.
        if (e.id == 8000 && ++records > 1) break;  // only the first record
        if (is_finding(e.id)) {
            std::string line = r.cleaned(v, 1, e.line);
            if (finding_field == e.id && finding_item != SIZE_MAX) {
                r.items[finding_item].befund.text.append("\n").append(line);
            } else {
                finding_item = r.items.size();
                r.items.push_back({SIZE_MAX, Befund{e.id, std::move(line)}});
            }
            finding_field = e.id;
            continue;
        }
        // Any entry that is not a finding ends the running one, so a later line of the same field
        // starts a new item.
        finding_field = 0;
        if (objects && is_object_marker(e.id)) {
            const std::string_view name = trim_blanks(v);
            if (e.id % 2 == 0) {
                frames.push_back(Frame{name, SIZE_MAX});
            } else if (frames.size() > 1) {
                // An end closes the object it names, and with it every object opened inside it.
                std::size_t k = frames.size() - 1;
                // Searches from the innermost object outwards and stops before index 0, the record
                // itself. With "A" and "B" open, an end named "A" gives k = 1 and closes both. A
                // name that matches none closes just the innermost, as k starts there.
                for (std::size_t j = frames.size() - 1; j >= 1; --j)
                    if (frames[j].name == name) {
                        k = j;
                        break;
                    }
                frames.resize(k);
            }
            continue;
        }
        if (e.id == 8410) {
            // The index is taken before the push_back below, so it is the one the new test will
            // get. Each test enters `items` exactly once, which inhalt needs since finish empties
            // it.
            frames.back().test = r.tests.size();
            r.items.push_back({r.tests.size(), {}});
            OpenTest t;
            t.gruppe.test_ident = r.cleaned(v, 2, e.line);
            t.line = e.line;
            r.tests.push_back(std::move(t));
            continue;
        }
        // At most one of these is set. They point into r.tests and hold for this entry only,
        // because a later 8410 may move the tests. Both stay null when the object has no test yet.
        std::optional<std::string>* single = nullptr;
        std::vector<std::string>* lines = nullptr;
        const std::size_t owner = frames.back().test;
        OpenTest* t = owner == SIZE_MAX ? nullptr : &r.tests[owner];
        switch (e.id) {
            case 8411:
                if (t) single = &t->gruppe.bezeichnung;
                break;
            case 8420:
                if (t) single = &t->gruppe.wert;
                break;
            case 8421:
                if (t) single = &t->gruppe.einheit;
                break;
            case 8461:
                if (t) single = &t->lower;
                break;
            case 8462:
                if (t) single = &t->upper;
                break;
            case 8460:
                if (t) lines = &t->bereich;
                break;
            case 8470:
                if (t) lines = &t->kommentar;
                break;
            case 8480:
                if (t) lines = &t->ergebnistext;
                break;
            default:
                if (!is_frame(e.id) && !trim_blanks(v).empty() &&
                    std::find(r.rest.begin(), r.rest.end(), e.id) == r.rest.end())
                    r.rest.push_back(e.id);
                // Goes on with the next entry, so the code after the switch sees nothing but the
                // fields of a test.
                continue;
        }
        if (single) {
            std::string text = r.cleaned(v, 2, e.line);
            // A repeated value that equals the first after cleaning is accepted. A different one
            // raises a fault, and the first stays in place.
            if (!*single) {
                *single = std::move(text);
            } else if (**single != text) {
                r.fail(GdtError::unreadable(e.line, "ein zweiter Wert in Feld " + std::to_string(e.id) +
                                                        " für den Test aus Zeile " + std::to_string(t->line) +
                                                        "; ein Test hat nur einen, keiner der beiden wird übernommen"));
            }
        } else if (lines) {
            lines->push_back(r.cleaned(v, e.id == 8460 ? 2 : 1, e.line));
        } else if (!trim_blanks(v).empty() && std::find(r.rest.begin(), r.rest.end(), e.id) == r.rest.end()) {
            r.rest.push_back(e.id);  // a test's field outside every test of its object
        }
    }
}

std::expected<Inhalt, GdtError> GdtMessage::inhalt() const {
    Reading r;
    r.charset = charset_;
    walk(r);
    // A single fault withholds the whole content, so a caller gets no partial result.
    if (r.fault) return std::unexpected(std::move(*r.fault));
    Inhalt out;
    out.eintraege.reserve(r.items.size());
    for (auto& item : r.items) {
        if (item.test == SIZE_MAX)
            out.eintraege.emplace_back(std::move(item.befund));
        else
            out.eintraege.emplace_back(finish(r.tests[item.test]));
    }
    out.nicht_uebernommen = std::move(r.rest);
    return out;
}

// Gives the tests alone and does not look at the fault: where values contradict each other, the
// group carries the first.
std::vector<MesswertGruppe> GdtMessage::messwert_gruppen() const {
    Reading r;
    r.charset = charset_;
    walk(r);
    std::vector<MesswertGruppe> out;
    out.reserve(r.tests.size());
    for (auto& t : r.tests) out.push_back(finish(t));
    return out;
}

// An absent field gives an empty optional, a blank one an empty string. The entries of all records
// are compared, so a differing value in a second record is an error too.
std::expected<std::optional<std::string>, GdtError> GdtMessage::text_of(std::uint16_t field) const {
    std::optional<std::string> first;
    std::size_t first_line = 0;
    for (const auto& e : entries_) {
        if (e.id != field) continue;
        std::string out;
        if (clean_into(trim_blanks(value(e)), out) == Clean::Garbled) return std::unexpected(garbled(e.line, charset_));
        std::string text(trim_blanks(out));
        if (!first) {
            // Checking the first value is enough, as later ones must equal it to be accepted.
            if ((field == 3101 || field == 3102) && !name_like(text, charset_))
                return std::unexpected(GdtError::unreadable(
                    e.line, "der Name enthält Zeichen, die in keinem Namen vorkommen (eingestellter Zeichensatz " +
                                std::string(settings_string(charset_)) + "); stimmt der Zeichensatz des Geräts?"));
            first = std::move(text);
            first_line = e.line;
        } else if (text != *first) {
            // Which of two patients the record means cannot be told.
            return std::unexpected(GdtError::unreadable(
                e.line, "ein zweiter Wert in Feld " + std::to_string(field) + " (der erste steht in Zeile " +
                            std::to_string(first_line) + "); ein Datensatz nennt nur einen Patienten"));
        }
    }
    return first;
}

bool GdtMessage::one_patient() const {
    static constexpr std::uint16_t kNames[] = {3000, 3101, 3102, 3103};
    std::optional<std::string_view> seen[4];
    std::size_t record = 0;
    std::optional<std::string_view> current[4];
    // Called once a record is complete: the first record sets the reference, later ones must match
    // it. A field that is present in one record and missing in the other counts as a difference.
    auto compare = [&] {
        for (int k = 0; k < 4; ++k) {
            if (record == 1)
                seen[k] = current[k];
            else if (seen[k] != current[k])
                return false;
        }
        return true;
    };
    for (const auto& e : entries_) {
        if (e.id == 8000) {
            if (record && !compare()) return false;
            ++record;
            // Also drops values that stood ahead of the first 8000, so they belong to no record.
            for (auto& c : current) c.reset();
            continue;
        }
        for (int k = 0; k < 4; ++k)
            if (e.id == kNames[k] && !current[k]) current[k] = trim_blanks(value(e));
    }
    // The last record has no 8000 after it and is compared here. A message without any 8000 counts
    // as one patient.
    return !record || compare();
}

void GdtMessage::reserve(std::size_t fields, std::size_t text_bytes) {
    entries_.reserve(fields);
    text_.reserve(text_bytes);
}

void GdtMessage::add_decoded(std::uint16_t field, std::string_view content, Charset charset) {
    const std::size_t offset = text_.size();
    decode_append(charset, content, text_);
    entries_.push_back({field, 0, offset, text_.size() - offset});
}

// Takes the text as it is, without decoding, so it has to be UTF-8 already like the rest of text_.
void GdtMessage::add(std::uint16_t field, std::string_view text) {
    const std::size_t offset = text_.size();
    text_.append(text);
    entries_.push_back({field, 0, offset, text.size()});
}

}  // namespace gdt
