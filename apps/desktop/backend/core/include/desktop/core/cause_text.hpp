// The German texts of the updater's errors and of a system error number, each rendered from its kind; the
// callers keep the reporter's own words for the log.
#pragma once

#include <string>

namespace desktop {

// What went wrong in the updater, by kind; `log` keeps the words of whoever reported it (libcurl, the JSON
// reader, the verifier, the system) for the log, and is shown only where it is already German.
enum class UpdaterCause {
    feed_address,     // the feed's address is no URL
    feed_insecure,    // the feed's address is not https
    transfer,         // the exchange failed (`code`: libcurl's CURLcode, `detail`: the server asked, `log`: its text)
    http_status,      // the server answered the download with a failure (`code`: the HTTP status)
    feed_status,      // the feed answered outside 200 to 299
    feed_document,    // the feed's answer is no usable release document
    feed_no_package,  // no package entry for this system (`detail`: the keys tried)
    key,              // the configured public key is unusable
    signature_unreadable,
    signature_legacy,  // the legacy form, which is not accepted
    other_key,
    signature_invalid,
    signature_no_version,
    signature_other_version,  // `detail`: the signed version, `offered`: the announced one
    os,                       // a system call failed (`code`: errno)
    german,                   // `log` is our own German text
};
struct UpdaterError {
    UpdaterCause cause = UpdaterCause::german;
    std::string log;
    std::string detail = {};
    std::string offered = {};
    int code = 0;
};
// The German text of an updater error, for the page, the status and the events.
std::string updater_text(const UpdaterError& error);
// The German text of a system error number: platform's one table.
std::string os_error_text(int code);

}  // namespace desktop
