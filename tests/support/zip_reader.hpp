// Reads a ZIP archive back for tests: every entry's content through libzip (which checks each CRC), and the
// header fields a writer chose (method, time, permissions, extra fields) from the archive's own bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vc_test {

struct ZipEntry {
    std::string name;
    std::string bytes;
    std::uint16_t method = 0;  // 8: deflate
    std::uint16_t dos_time = 0, dos_date = 0;
    std::uint8_t made_by_os = 0;                       // 3: Unix
    std::uint32_t external_attributes = 0;             // Unix mode in the upper 16 bits
    std::uint16_t central_extra = 0, local_extra = 0;  // lengths of the extra fields (ZIP64 would need one)
    std::uint16_t flags = 0;
};

struct ZipArchive {
    std::vector<ZipEntry> entries;  // in the order of the central directory
    std::uint16_t comment_length = 0;

    std::vector<std::string> names() const;
    // The entry called `name`; throws when there is none.
    const ZipEntry& at(const std::string& name) const;
};

// Throws std::runtime_error when the file is no well-formed archive or an entry does not read back intact.
ZipArchive read_zip(const std::filesystem::path& file);

}  // namespace vc_test
