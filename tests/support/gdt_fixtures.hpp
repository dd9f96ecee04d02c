// Small, real-shaped GDT result files (record type 6310) for tests and benchmarks, built in any of
// the five character sets from UTF-8 texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gdt/encoding.hpp"
#include "gdt/message.hpp"

namespace vc_test {

struct GdtField {
    std::uint16_t id;
    std::string text;  // UTF-8
};

// One record: 8000 `satzart`, 8100 with the real record length (five digits, as devices write it), then
// `fields` in order, every content encoded in `charset`, every line ending in CR LF. A field 9206 holding "2"
// (code page 437) names the set of `charset` instead: "3" for the other single-byte sets, none for UTF-8.
std::string gdt_record(std::string_view satzart, const std::vector<GdtField>& fields, gdt::Charset charset);

struct SampleResult {
    gdt::Patient patient;                           // 3000, 3101, 3102, 3103, 3110
    std::string svnr;                               // 3105, left out when empty
    std::vector<gdt::MesswertGruppe> measurements;  // 8410, 8411, 8420, 8421, 8460 (absent ones left out)
    std::vector<std::string> attachments;           // 6305 references
};

// A result with umlauts, µ, °, ± and ² (representable in all five character sets) and three tests.
SampleResult sample_result();
// The fields of a result as a device writes them: GDT ids, patient, measurements, attachments.
std::vector<GdtField> result_fields(const SampleResult& result);
// `sample_result()` as a 6310 file in `charset`.
std::string sample_6310(gdt::Charset charset);

}  // namespace vc_test
