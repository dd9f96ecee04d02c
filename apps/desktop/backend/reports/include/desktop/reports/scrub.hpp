// Redaction of the free texts of error reports: e-mail addresses, file paths, dotted dates and numbers of three
// or more digits are replaced by placeholders, job and result UUIDs stay. One pattern, compiled once, shared by
// every thread; the page applies the same rule to its own reports.
#pragma once

#include <string>
#include <string_view>

namespace desktop::sentry_report::scrub {

// The pattern text (PCRE2 syntax, matched with Unicode white space and word boundaries).
extern const std::string_view kPattern;

// `text` with every match replaced: a UUID by itself, an address by "<email>", a path by "<pfad>", a date by
// "<datum>", a number by "<zahl>". Idempotent; never longer than the input plus the placeholders. A byte that
// is no part of valid UTF-8 becomes "?" first, so that every text is scrubbed by the same Unicode rules.
std::string scrub_text(std::string_view text);

// scrub_text, cut to 64 characters.
std::string scrub_tag_value(std::string_view text);

}  // namespace desktop::sentry_report::scrub
