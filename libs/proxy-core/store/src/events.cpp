/*
 * Keeps the latest events in a ring of fixed capacity and turns lists of them into JSON. A push
 * stamps the time, bounds the text, stores the entry under the mutex and then calls the observer
 * outside it, so the observer may read the buffer without a deadlock. The observer sits in an
 * atomic pointer and can be set once. Readers get copies, oldest first.
 */
#include "proxy_core/store/events.hpp"

#include "proxy_core/records/text.hpp"

#include <utility>

namespace proxy_core {

std::string_view to_text(EventLevel level) {
    switch (level) {
        case EventLevel::info:
            return "info";
        case EventLevel::warn:
            return "warn";
        case EventLevel::error:
            return "error";
    }
    // A value outside the enum is shown as info.
    return "info";
}

json::OJson EventEntry::to_json() const {
    json::OJson out = json::OJson::object();
    out["ts"] = ts;
    out["level"] = std::string(to_text(level));
    out["code"] = code;
    out["message"] = message;
    out["tenant_id"] = tenant_id ? json::OJson(*tenant_id) : json::OJson(nullptr);
    return out;
}

namespace {
json::OJson list_json(const std::vector<EventEntry>& entries) {
    json::OJson list = json::OJson::array();
    for (const auto& e : entries) list.push_back(e.to_json());
    return list;
}
}  // namespace

std::string events_to_json(const std::vector<EventEntry>& entries) { return json::dump(list_json(entries)); }

std::string events_to_pretty_json(const std::vector<EventEntry>& entries) {
    // Invalid UTF-8 is replaced, where the default handler would throw.
    return list_json(entries).dump(2, ' ', false, json::OJson::error_handler_t::replace);
}

// An empty clock is replaced by the system clock, so push_entry() can call it without a test.
EventBuffer::EventBuffer(std::size_t capacity, Clock clock)
    : capacity_(capacity), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
    ring_.reserve(capacity_);
}

std::shared_ptr<EventBuffer> EventBuffer::default_capacity() { return std::make_shared<EventBuffer>(); }

void EventBuffer::push_entry(std::optional<std::string> tenant_id, EventLevel level, std::string_view code,
                             std::string message) {
    auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    // Messages and tenant ids may echo what the page sent: the log keeps text, and not without bound.
    if (message.size() > kMaxEventText || !is_valid_utf8(message)) message = shown_text(message, kMaxEventText);
    if (tenant_id && (tenant_id->size() > kMaxEventText || !is_valid_utf8(*tenant_id)))
        tenant_id = shown_text(*tenant_id, kMaxEventText);
    // A clock set before 1970 gives a negative count, which is stored as 0.
    EventEntry entry{since_epoch < 0 ? 0 : static_cast<std::int64_t>(since_epoch), level, std::string(code),
                     std::move(message), std::move(tenant_id)};
    auto observer = observer_.load(std::memory_order_acquire);
    std::optional<EventEntry> copy;
    // Copied now because the entry is moved into the ring below; without an observer the copy is
    // saved.
    if (observer) copy = entry;
    {
        std::lock_guard lock(mutex_);
        if (capacity_ == 0) {
            // Nothing is kept; the observer still hears of it.
        } else if (ring_.size() < capacity_) {
            ring_.push_back(std::move(entry));
        } else {
            // The ring is full and head_ marks the oldest entry. With capacity 3 holding A, B, C
            // and head_ 0, D takes the place of A and head_ becomes 1, so the order is B, C, D.
            ring_[head_] = std::move(entry);
            head_ = (head_ + 1) % capacity_;
        }
    }
    if (observer && copy) {
        // The entry is stored; what goes wrong in the observer is its own affair and must not reach the caller,
        // which may be in the middle of reporting another failure.
        try {
            (*observer)(*copy);
        } catch (...) {
        }
    }
}

void EventBuffer::push_for_tenant(std::string_view tenant_id, EventLevel level, std::string_view code,
                                  std::string message) {
    push_entry(std::string(tenant_id), level, code, std::move(message));
}

std::vector<EventEntry> EventBuffer::recent(std::size_t n) const {
    std::lock_guard lock(mutex_);
    std::size_t count = ring_.size();
    // Asking for more than is stored gives everything. With D, B, C in the slots, head_ 1 and n 2,
    // i runs over 1 and 2 and reads slots 2 and 0: C, then D. An empty ring skips the loop and so
    // the modulo by 0.
    if (n > count) n = count;
    std::vector<EventEntry> out;
    out.reserve(n);
    // Logical index i (0 = oldest) lives at (head_ + i) % count.
    for (std::size_t i = count - n; i < count; ++i) out.push_back(ring_[(head_ + i) % count]);
    return out;
}

std::size_t EventBuffer::size() const {
    std::lock_guard lock(mutex_);
    return ring_.size();
}

// The exchange succeeds only while no observer is set, so the first one stays and later calls
// change nothing.
void EventBuffer::set_observer(std::shared_ptr<const Observer> observer) {
    std::shared_ptr<const Observer> empty;
    observer_.compare_exchange_strong(empty, std::move(observer), std::memory_order_acq_rel);
}

}  // namespace proxy_core
