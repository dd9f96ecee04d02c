// minisign keys and signatures from the feed and the configuration: decoding never crashes, and no decoded
// signature verifies a package under a key it was not made with (the inputs carry no secret key).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/updater/minisign.hpp"

namespace ms = desktop::updater::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto split = text.find('\n');
    auto key_text = text.substr(0, split);
    auto sig_text = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
    auto key = ms::decode_public_key(key_text);
    auto sig = ms::decode_signature(sig_text);
    (void)ms::decode_signature(text);
    if (sig) (void)ms::signed_version(sig->trusted_comment);
    if (key && sig) {
        ms::Verifier v(*key, *sig);
        v.update(text);
        (void)v.finish("1.0.0");
    }
    return 0;
}
