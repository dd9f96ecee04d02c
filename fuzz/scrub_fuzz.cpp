// The redaction of error reports on any bytes: no crash, a second pass changes nothing, and the output is never
// longer than the input plus one placeholder per match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/reports/scrub.hpp"

namespace {
std::size_t placeholders(const std::string& s) {
    std::size_t n = 0;
    for (std::string_view p : {"<email>", "<pfad>", "<datum>", "<zahl>"})
        for (auto at = s.find(p); at != std::string::npos; at = s.find(p, at + 1)) ++n;
    return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string once = desktop::sentry_report::scrub::scrub_text(text);
    if (desktop::sentry_report::scrub::scrub_text(once) != once) std::abort();
    if (once.size() > size + 7 * placeholders(once)) std::abort();
    if (desktop::sentry_report::scrub::scrub_tag_value(text).size() > 64 * 4) std::abort();
    return 0;
}
