// The in-memory log of what the user should see happen: the newest entries (500 by default), shared by the
// application core, the engine and the shell, with one observer that sees every new entry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/records/json.hpp"

namespace proxy_core {

enum class EventLevel : std::uint8_t { info = 0, warn = 1, error = 2 };

std::string_view to_text(EventLevel level);  // "info", "warn", "error"

struct EventEntry {
    std::int64_t ts = 0;  // Unix seconds; 0 for a clock before 1970
    EventLevel level = EventLevel::info;
    std::string code;     // snake_case
    std::string message;  // German, shown unchanged
    std::optional<std::string> tenant_id;

    // {"ts","level","code","message","tenant_id"}; tenant_id null when absent.
    json::OJson to_json() const;
    bool operator==(const EventEntry&) const = default;
};

// Compact, for the user interface.
std::string events_to_json(const std::vector<EventEntry>& entries);
// Two-space indent, one key per line, for the diagnostic bundle; an empty list is "[]".
std::string events_to_pretty_json(const std::vector<EventEntry>& entries);

class EventBuffer {
public:
    using Observer = std::function<void(const EventEntry&)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::size_t kDefaultCapacity = 500;

    explicit EventBuffer(std::size_t capacity = kDefaultCapacity, Clock clock = {});
    static std::shared_ptr<EventBuffer> default_capacity();

    EventBuffer(const EventBuffer&) = delete;
    EventBuffer& operator=(const EventBuffer&) = delete;

    // A message or tenant id longer than kMaxEventText bytes, or not UTF-8, is kept cleaned and cut.
    static constexpr std::size_t kMaxEventText = 500;
    void push_entry(std::optional<std::string> tenant_id, EventLevel level, std::string_view code, std::string message);
    void push_for_tenant(std::string_view tenant_id, EventLevel level, std::string_view code, std::string message);

    // The newest n entries, oldest first.
    std::vector<EventEntry> recent(std::size_t n) const;
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }

    // Only the first observer is kept. It runs on the appending thread after the lock is released; whatever it
    // throws stays inside the append.
    void set_observer(std::shared_ptr<const Observer> observer);

private:
    const std::size_t capacity_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::vector<EventEntry> ring_;  // reserved once; `head_` is the oldest once full
    std::size_t head_ = 0;
    std::atomic<std::shared_ptr<const Observer>> observer_;
};

}  // namespace proxy_core
