// Staged records as found on disk: reading never crashes, and a usable record writes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/updater/staged.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = desktop::updater::parse_staged(text);
    if (!r) return 0;
    auto again = desktop::updater::parse_staged(desktop::updater::staged_json(*r));
    if (!again || !(*again == *r)) std::abort();
    return 0;
}
