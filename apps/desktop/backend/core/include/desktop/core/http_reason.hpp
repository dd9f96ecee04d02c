// The reason phrases of the common HTTP statuses, in English for the log and in German for a person: the one
// table the updater's status line and its German text read.
#pragma once

#include <cstdint>
#include <string_view>

namespace desktop {

struct HttpReason {
    std::uint16_t code;
    std::string_view english;
    std::string_view german;
};

// The reason of `code`, or nullptr for a status the table does not name.
const HttpReason* http_reason(std::int64_t code);

}  // namespace desktop
