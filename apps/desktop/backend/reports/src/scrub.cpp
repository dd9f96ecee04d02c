#include "desktop/reports/scrub.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/utf8.hpp"

namespace desktop::sentry_report::scrub {

// The UUID comes first so that it wins over the digit rule inside its last group; a date before the digit rule
// so that day and month go with the year.
// Runs of slashes count as one, and "spool" needs no word boundary before it: a slash or the start of a spool
// path left beside a placeholder would otherwise be matched anew by a second pass.
// A path's last part runs over blanks up to the last word that holds a file extension: file names hold blanks
// ("Erika Mustermann 01.02.1980.zip"), and a rule that stopped at the first one would leave the rest of the name.
// Without such a word it ends at the first blank, so that the words after a path stay.
#define VC_LAST R"((?:(?:[^\s"'/\\]+ +)*[^\s"'/\\]*\.[A-Za-z][^\s"'/\\]*|[^\s"'/\\]*))"
const std::string_view kPattern =
    R"((?P<uuid>[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}))"
    R"(|(?P<email>[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}))"
    R"(|(?P<pfad>[A-Za-z]:[\\/]+(?:[^\r\n"'/\\]+[\\/]+)*)" VC_LAST R"(|/+(?:[^\r\n"'/]+/+)+)" VC_LAST
    R"(|spool[/\\]+(?:[^\r\n"'/\\]+[/\\]+)*)" VC_LAST R"())"
    R"(|(?P<datum>[0-9]{1,2}\.[0-9]{1,2}\.(?:[0-9]{4}|[0-9]{2})(?![0-9])))"
    R"(|(?P<zahl>[0-9]{3,}))";
#undef VC_LAST

namespace {

struct Compiled {
    pcre2_code* code = nullptr;
    std::uint32_t uuid = 0, email = 0, pfad = 0, datum = 0, zahl = 0;
};

pcre2_code* compile(std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(), options, &error, &offset,
                         nullptr);
}

const Compiled& compiled() {
    static Compiled c;
    static std::once_flag once;
    std::call_once(once, [] {
        c.code = compile(PCRE2_UTF | PCRE2_UCP);
        if (!c.code) throw std::logic_error("Redaktionsmuster ist gültig");
        pcre2_jit_compile(c.code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter where JIT is missing
        auto number = [&](const char* name) {
            return static_cast<std::uint32_t>(
                pcre2_substring_number_from_name(c.code, reinterpret_cast<PCRE2_SPTR>(name)));
        };
        c.uuid = number("uuid");
        c.email = number("email");
        c.pfad = number("pfad");
        c.datum = number("datum");
        c.zahl = number("zahl");
    });
    return c;
}

// Every byte that starts no valid sequence becomes "?": the pattern then always sees UTF-8, so a second pass
// gives the same text, and the report stays valid JSON. One byte for one: the text grows by nothing.
std::string as_utf8(std::string_view s) {
    if (platform::is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = platform::decode_utf8(s, i);
        if (c.valid) {
            out.append(s.substr(i, c.length));
            i += c.length;
        } else {
            out.push_back('?');
            ++i;
        }
    }
    return out;
}

struct MatchData {
    pcre2_match_data* data;
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
};

}  // namespace

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A character of an address's local part.
bool local_part(char c) {
    return ascii_letter(c) || ascii_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

// Characters some group needs somewhere, OR-ed over the text without a branch: a UUID a dash, an address "@",
// every path a slash or backslash, a date or number a digit.
enum : unsigned char { kDash = 1, kAt = 2, kSlash = 4, kDigit = 8 };
constexpr std::array<unsigned char, 256> kNeeds = [] {
    std::array<unsigned char, 256> t{};
    t['-'] = kDash;
    t['@'] = kAt;
    t['/'] = t['\\'] = kSlash;
    for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = kDigit;
    return t;
}();

// Where a match may begin. Tried at every position, the alternation costs a few nanoseconds per character even
// where nothing can match, so positions are first sifted by what each group needs at its start (a UUID a dash
// eight characters on, an address a run of its characters that ends in "@", a drive path a colon after a letter,
// a path a slash, a spool path its word and a slash, a date or number a digit); the pattern then runs anchored
// at the positions left, where it tries its alternatives in order just as an unanchored search does there.
// Letters, digits and ".", "_", "%", "+", "-" form runs; every start but a path's slash lies in one.
class Starts {
public:
    explicit Starts(std::string_view text) : text_(text) {
        for (char ch : text) seen_ |= kNeeds[static_cast<unsigned char>(ch)];
    }
    // Nothing would change: without a digit, a slash or "@" only a UUID could match, and it stays as it is.
    bool none() const { return (seen_ & (kDigit | kSlash | kAt)) == 0; }

    // The first position from `p` on where a match may begin; the text's size when there is none.
    std::size_t next(std::size_t p) {
        const std::size_t n = text_.size();
        while (p < n) {
            const char c = text_[p];
            if (ascii_digit(c) || c == '/') return p;
            if (!local_part(c)) {
                ++p;
                continue;
            }
            if (p >= run_end_) {
                run_end_ = p;
                while (run_end_ < n && local_part(text_[run_end_])) ++run_end_;
                run_at_ = (seen_ & kAt) && run_end_ < n && text_[run_end_] == '@';
            }
            if (run_at_) return p;
            // Inside a run that is no address: a digit, a UUID's start, a drive letter before the colon that
            // ends the run, or a spool path's word before the slash that ends it.
            const char after = run_end_ < n ? text_[run_end_] : '\0';
            for (; p < run_end_; ++p) {
                const char d = text_[p];
                if (ascii_digit(d)) return p;
                if ((seen_ & kDash) && hex_digit(d) && p + 8 < n && text_[p + 8] == '-') return p;
                if (p + 1 == run_end_ && after == ':' && ascii_letter(d)) return p;
                if (p + 5 == run_end_ && (after == '/' || after == '\\') && text_.substr(p, 5) == "spool") return p;
            }
        }
        return n;
    }

private:
    std::string_view text_;
    unsigned char seen_ = 0;
    std::size_t run_end_ = 0;  // end of the run of local-part characters around the last position asked
    bool run_at_ = false;      // that run is followed by "@"
};

}  // namespace

std::string scrub_text(std::string_view input) {
    std::string text = as_utf8(input);  // not const: moved out when nothing in it needs scrubbing
    Starts starts(text);
    if (starts.none()) return text;
    const Compiled& c = compiled();
    MatchData md(c.code);
    if (!md.data) throw std::bad_alloc();
    std::string out;
    out.reserve(text.size());
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t copied = 0;  // everything before this is in `out`
    std::size_t p = 0;
    while ((p = starts.next(p)) < text.size()) {
        const int rc =
            pcre2_match(c.code, subject, text.size(), p, PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK, md.data, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) {
            ++p;
            continue;
        }
        if (rc < 0) {
            // A resource limit of the matcher: what was not examined is left out rather than sent unscrubbed.
            copied = text.size();
            break;
        }
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
        const PCRE2_SIZE from = ov[0], to = ov[1];
        out.append(std::string_view(text).substr(copied, from - copied));
        auto group_matched = [&](std::uint32_t g) {
            return g < static_cast<std::uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET;
        };
        if (group_matched(c.uuid)) {
            out.append(std::string_view(text).substr(from, to - from));
        } else if (group_matched(c.email)) {
            out.append("<email>");
        } else if (group_matched(c.pfad)) {
            out.append("<pfad>");
        } else if (group_matched(c.datum)) {
            out.append("<datum>");
        } else {
            out.append("<zahl>");
        }
        copied = to;
        p = to > from ? to : to + 1;  // no alternative matches empty; should one ever, step on
    }
    if (copied < text.size()) out.append(std::string_view(text).substr(copied));
    return out;
}

std::string scrub_tag_value(std::string_view text) {
    std::string s = scrub_text(text);
    // Cut after 64 characters: count lead bytes, never split a sequence.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == 64) {
                s.resize(i);
                break;
            }
            ++chars;
        }
    }
    return s;
}

}  // namespace desktop::sentry_report::scrub
