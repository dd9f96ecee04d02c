// Release documents from the update feed: reading never crashes, and a usable version writes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/updater/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = desktop::updater::read_release(text);
    if (!r) return 0;
    auto again = desktop::updater::Semver::parse(r->version.text());
    if (!again || !(*again == r->version)) std::abort();
    (void)desktop::updater::pick_platform(*r, {"linux-x86_64-tar", "linux-x86_64"});
    return 0;
}
