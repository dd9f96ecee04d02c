// The five character sets of GDT contents and their exact conversion to and from UTF-8 text.
// Our own tables (code page 437 as Unicode maps it, the WHATWG indexes); never fails, never uses iconv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gdt {

enum class Charset : std::uint8_t { Cp437 = 0, Iso8859_1 = 1, Iso8859_15 = 2, Windows1252 = 3, Utf8 = 4 };

inline constexpr Charset kAllCharsets[] = {Charset::Cp437, Charset::Iso8859_1, Charset::Iso8859_15,
                                           Charset::Windows1252, Charset::Utf8};

// "cp437", "iso8859-1", "iso8859-15", "windows-1252", "utf8".
std::string_view settings_string(Charset charset);
// Exactly one of the five settings strings (case-sensitive), else nothing.
std::optional<Charset> charset_from_settings(std::string_view text);

// Bytes of `charset` to UTF-8 text. Malformed input becomes U+FFFD where the set can be malformed.
std::string decode(Charset charset, std::string_view content);
// Appends the decoded text to `out`.
void decode_append(Charset charset, std::string_view content, std::string& out);

// Decoded text never takes more than three bytes per content byte.
inline constexpr std::size_t kMaxDecodedPerByte = 3;
// Writes the decoded text at `out`, which has room for kMaxDecodedPerByte * content.size() bytes, and returns
// the position after it.
char* decode_into(Charset charset, std::string_view content, char* out);

// UTF-8 text to bytes of `charset`; a character the set cannot represent becomes "?".
std::string encode(Charset charset, std::string_view text);

// Valid UTF-8 of `bytes`: every maximal malformed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace gdt
