/*
 * Reads an archive twice and cross-checks the results. The first pass walks the central directory
 * in the raw bytes to collect header fields; the second has libzip open the same file and fills in
 * each entry's content. Both passes must agree on entry count, order and names, and any mismatch
 * throws through fail().
 */
#include "support/zip_reader.hpp"

#include <stdexcept>

#include <zip.h>

#include "support/temp_dir.hpp"

namespace vc_test {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("zip: " + what); }

// Reads n bytes, at most 4, as a little-endian number, starting from the highest byte. The bytes
// 50 4b 05 06 give 0x06054b50. Reading past the end throws instead of touching memory outside b.
std::uint32_t le(const std::string& b, std::size_t at, int n) {
    if (at + static_cast<std::size_t>(n) > b.size()) fail("truncated header");
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

std::vector<std::string> ZipArchive::names() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// The reference points into entries, so it lasts only as long as the archive and its vector stay
// unchanged. With duplicate names the first one wins.
const ZipEntry& ZipArchive::at(const std::string& name) const {
    for (const auto& e : entries)
        if (e.name == name) return e;
    fail("no entry " + name);
}

ZipArchive read_zip(const std::filesystem::path& file) {
    const std::string raw = read_file(file);
    ZipArchive out;

    // End of central directory: without a comment it is the last 22 bytes.
    if (raw.size() < 22) fail("too short");
    const std::size_t eocd = raw.size() - 22;
    if (le(raw, eocd, 4) != 0x06054b50) fail("no end record at the end (comment or trailing bytes?)");
    const std::uint32_t count = le(raw, eocd + 10, 2);
    std::size_t at = le(raw, eocd + 16, 4);
    out.comment_length = static_cast<std::uint16_t>(le(raw, eocd + 20, 2));
    for (std::uint32_t i = 0; i < count; ++i) {
        if (le(raw, at, 4) != 0x02014b50) fail("bad central header");
        ZipEntry e;
        // The high byte names the system and the low byte the version: 0x0314 gives 3.
        e.made_by_os = static_cast<std::uint8_t>(le(raw, at + 4, 2) >> 8);
        e.flags = static_cast<std::uint16_t>(le(raw, at + 8, 2));
        e.method = static_cast<std::uint16_t>(le(raw, at + 10, 2));
        e.dos_time = static_cast<std::uint16_t>(le(raw, at + 12, 2));
        e.dos_date = static_cast<std::uint16_t>(le(raw, at + 14, 2));
        const std::uint32_t name_len = le(raw, at + 28, 2);
        e.central_extra = static_cast<std::uint16_t>(le(raw, at + 30, 2));
        const std::uint32_t comment_len = le(raw, at + 32, 2);
        e.external_attributes = le(raw, at + 38, 4);
        const std::size_t local = le(raw, at + 42, 4);
        e.name = raw.substr(at + 46, name_len);
        if (le(raw, local, 4) != 0x04034b50) fail("bad local header of " + e.name);
        e.local_extra = static_cast<std::uint16_t>(le(raw, local + 28, 2));
        // Each central header is 46 fixed bytes plus three variable parts. A 5-byte name without
        // extra field or comment moves at by 51.
        at += 46 + name_len + e.central_extra + comment_len;
        out.entries.push_back(std::move(e));
    }

    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) fail("libzip cannot open it (" + std::to_string(error) + ")");
    // From here on, each failure must discard the archive before fail() throws, as nothing else
    // frees it.
    if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(count)) {
        zip_discard(archive);
        fail("entry count differs");
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        auto& e = out.entries[i];
        zip_stat_t st;
        zip_file_t* f = nullptr;
        // libzip's index follows the central directory, so index i must name the same entry as the
        // first pass.
        if (zip_stat_index(archive, i, 0, &st) != 0 || std::string(st.name) != e.name ||
            !(f = zip_fopen_index(archive, i, 0))) {
            zip_discard(archive);
            fail("cannot open entry " + e.name);
        }
        e.bytes.resize(static_cast<std::size_t>(st.size));
        zip_int64_t n = zip_fread(f, e.bytes.data(), e.bytes.size());
        char extra;
        bool at_end = zip_fread(f, &extra, 1) == 0;  // reading to the end checks the CRC
        bool closed = zip_fclose(f) == 0;
        if (n != static_cast<zip_int64_t>(st.size) || !at_end || !closed) {
            zip_discard(archive);
            fail("entry does not read back: " + e.name);
        }
    }
    // Closes the archive without writing anything back.
    zip_discard(archive);
    return out;
}

}  // namespace vc_test
