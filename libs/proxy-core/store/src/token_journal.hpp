// The token journal's file: sealed snapshots appended as checksummed records into a file written out in full
// beforehand, so that a new set is durable after one write and one fdatasync: no allocation, rename or folder
// sync lies between the cloud's answer and the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace proxy_core::detail {

// Two regions: while one fills, the other still holds the newest complete record, so that a write torn by a
// kill never costs the record before it. A record: "VTJ1", payload length (u32), sequence number (u64), a
// BLAKE2b-128 checksum of these and the payload, the payload. Within a region records follow each other with
// numbers one apart from the region's start; the newest is the highest number in either region.
class JournalFile {
public:
    static constexpr std::size_t kRegion = 64 * 1024;
    static constexpr std::size_t kHeader = 32;

    explicit JournalFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~JournalFile() { close(); }
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    // The newest record's payload; none for a file without records (also none when there is no file). A file
    // that does not begin with a record is given whole, as journals of older versions were one sealed blob.
    static std::expected<std::optional<std::string>, std::string> read_newest(const std::filesystem::path& path);

    // Writes the file out anew at full size ("*.tmp", 0600, synced, renamed, folder synced), holding `first`
    // as its only record unless empty, and keeps it open for appends.
    std::expected<void, std::string> create(std::string_view first);
    // Opens the file as it is, for appends behind its newest record; false when it must be written anew (none,
    // another size, an older version's, or anything beside the newest chain of records).
    std::expected<bool, std::string> open_in_place();
    bool is_open() const { return fd_ >= 0; }
    // Whether the open file is still the one at the path (a cleaner may have removed it).
    bool still_at_path() const;
    // One record after the newest: a single write in place and one fdatasync.
    std::expected<void, std::string> append(std::string_view payload);
    // Overwrites every record with zeros (synced); the next record starts the file again.
    std::expected<void, std::string> reset();
    void close();

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::size_t region_ = 0;   // the region the next record goes to
    std::size_t offset_ = 0;   // within it
    std::size_t written_ = 0;  // bytes from the file's start that may hold records
    std::uint64_t seq_ = 1;    // the next record's number
};

}  // namespace proxy_core::detail
