#include "desktop/scrub.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "proxy_core/text.hpp"

namespace desktop::sentry_report::scrub {

// The UUID comes first so that it wins over the digit rule inside its last group; a date before the digit rule
// so that day and month go with the year.
// Runs of slashes count as one, and "spool" needs no word boundary before it: a slash or the start of a spool
// path left beside a placeholder would otherwise be matched anew by a second pass.
const std::string_view kPattern =
    R"((?P<uuid>[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}))"
    R"(|(?P<email>[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}))"
    R"(|(?P<pfad>[A-Za-z]:[\\/]+(?:[^\r\n"'/\\]+[\\/]+)*[^\s"'/\\]*)"
    R"(|/+(?:[^\r\n"'/]+/+)+[^\s"'/\\]*)"
    R"(|spool[/\\]+(?:[^\r\n"'/\\]+[/\\]+)*[^\s"'/\\]*))"
    R"(|(?P<datum>[0-9]{1,2}\.[0-9]{1,2}\.(?:[0-9]{4}|[0-9]{2})(?![0-9])))"
    R"(|(?P<zahl>[0-9]{3,}))";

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
    if (proxy_core::is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        const std::size_t n = lead < 0x80           ? 1
                              : (lead >> 5) == 0x6  ? 2
                              : (lead >> 4) == 0xE  ? 3
                              : (lead >> 3) == 0x1E ? 4
                                                    : 0;
        if (n != 0 && i + n <= s.size() && proxy_core::is_valid_utf8(s.substr(i, n))) {
            out.append(s.substr(i, n));
            i += n;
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

std::string scrub_text(std::string_view input) {
    const std::string text = as_utf8(input);
    const Compiled& c = compiled();
    MatchData md(c.code);
    if (!md.data) throw std::bad_alloc();
    std::string out;
    out.reserve(text.size());
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    PCRE2_SIZE start = 0;
    const std::uint32_t options = PCRE2_NO_UTF_CHECK;
    while (start <= text.size()) {
        int rc = pcre2_match(c.code, subject, text.size(), start, options, md.data, nullptr);
        if (rc < 0) break;  // no further match (or a match limit): the rest is copied as it is
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
        PCRE2_SIZE from = ov[0], to = ov[1];
        out.append(std::string_view(text).substr(start, from - start));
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
        if (to == from) {
            // No alternative matches empty; should one ever, step over one character instead of looping.
            if (from < text.size()) out.push_back(text[from]);
            start = to + 1;
        } else {
            start = to;
        }
    }
    if (start < text.size()) out.append(std::string_view(text).substr(start));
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
