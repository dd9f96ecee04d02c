#include <fmt/format.h>
#include <sodium.h>

#include "gdt_detail.hpp"

namespace proxy_core::gdt_detail {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// libsodium only says that the text is no Base64; the practice's error text says what is wrong and where.
std::string describe_fault(std::string_view in) {
    const std::size_t symbols = std::min(in.find_first_not_of(kAlphabet), in.size());
    if (symbols < in.size() && in[symbols] != '=')
        return fmt::format("Invalid symbol {}, offset {}.",
                           static_cast<unsigned>(static_cast<unsigned char>(in[symbols])), symbols);
    // Anything after the padding counts as a misplaced padding symbol.
    if (in.find_first_not_of('=', symbols) != std::string_view::npos)
        return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>('='), symbols);
    if (symbols % 4 == 1) return fmt::format("Invalid input length: {}", symbols);
    if (in.size() - symbols != (4 - symbols % 4) % 4) return "Invalid padding";
    // What is left: the last symbol carries bits beyond the final byte.
    if (symbols == 0) return "Invalid padding";
    return fmt::format("Invalid last symbol {}, offset {}.",
                       static_cast<unsigned>(static_cast<unsigned char>(in[symbols - 1])), symbols - 1);
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view in) {
    std::string out(in.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // No characters to ignore: a line break or a blank is a fault, not a separator.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(), in.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::unexpected(describe_fault(in));
    out.resize(length);
    return out;
}

}  // namespace proxy_core::gdt_detail
