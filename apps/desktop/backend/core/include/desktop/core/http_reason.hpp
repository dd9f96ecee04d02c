// The reason phrases of the common HTTP statuses, in English for the log and in German for a person: the one
// table the updater's status line and the German causes read.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace desktop {

struct HttpReason {
    std::uint16_t code;
    std::string_view english;
    std::string_view german;
};

// Every status the table names.
std::span<const HttpReason> http_reasons();
// The reason of `code`, or nullptr for a status the table does not name.
const HttpReason* http_reason(std::int64_t code);

}  // namespace desktop
