/*
 * Checks a bounded in-memory event log from push to output. An entry gets a timestamp from the
 * buffer's clock, is stored, and is then handed to the observer on the pushing path. Reads return
 * the newest entries, oldest first, and the JSON helpers turn them into text. Each test builds its
 * own buffer, with a fixed clock where the time matters, so no state passes between tests.
 */
#include "proxy_core/store/events.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace events_test_file {

using namespace proxy_core;

TEST(EventBuffer, KeepsTheNewest500InOrder) {
    auto buf = EventBuffer::default_capacity();
    EXPECT_TRUE(buf->recent(10).empty());
    // One push more than the capacity drops exactly "1", so index i of the full read holds i + 2:
    // index 0 is "2", index 499 is "501".
    for (int i = 1; i <= 501; ++i) buf->push_entry(std::nullopt, EventLevel::info, "c", std::to_string(i));
    EXPECT_EQ(buf->size(), 500u);
    auto all = buf->recent(500);
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front().message, "2");
    EXPECT_EQ(all.back().message, "501");
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].message, std::to_string(i + 2));
    auto last3 = buf->recent(3);
    EXPECT_EQ(last3[0].message, "499");
    EXPECT_EQ(last3[2].message, "501");
    EXPECT_TRUE(buf->recent(0).empty());
}

TEST(EventBuffer, RecentWithFewerStoredAndWrapAround) {
    EventBuffer small(3);
    for (const char* m : {"a", "b"}) small.push_entry(std::nullopt, EventLevel::warn, "c", m);
    auto two = small.recent(10);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].message, "a");
    // Five pushes into three slots: "a" and "b" are overwritten and c, d, e remain. A read of two
    // then starts at "d", because the count selects from the newest end while the order stays
    // oldest first.
    for (const char* m : {"c", "d", "e"}) small.push_entry(std::nullopt, EventLevel::warn, "c", m);
    auto wrapped = small.recent(10);
    ASSERT_EQ(wrapped.size(), 3u);
    EXPECT_EQ(wrapped[0].message, "c");
    EXPECT_EQ(wrapped[2].message, "e");
    EXPECT_EQ(small.recent(2)[0].message, "d");
}

TEST(EventBuffer, ClockBeforeEpochGivesZero) {
    using namespace std::chrono;
    // An hour before the epoch would be -3600 seconds; the stored time is clamped to 0 instead.
    EventBuffer buf(5, [] { return system_clock::time_point{} - hours(1); });
    buf.push_entry(std::nullopt, EventLevel::info, "c", "m");
    EXPECT_EQ(buf.recent(1)[0].ts, 0);
    // Milliseconds are cut to whole seconds, not rounded: 42999 gives 42.
    EventBuffer later(5, [] { return system_clock::time_point{} + milliseconds(42999); });
    later.push_entry(std::nullopt, EventLevel::info, "c", "m");
    EXPECT_EQ(later.recent(1)[0].ts, 42);
}

TEST(EventBuffer, FirstObserverStaysAndMayReadTheBuffer) {
    auto buf = EventBuffer::default_capacity();
    buf->push_entry(std::nullopt, EventLevel::info, "before", "m");  // no observer: nothing called
    std::vector<std::string> seen;
    std::size_t size_seen = 0;
    // The callback captures locals by reference, so they must outlive every push made after this
    // call.
    buf->set_observer(std::make_shared<const EventBuffer::Observer>([&](const EventEntry& e) {
        seen.push_back(e.code);
        size_seen = buf->recent(500).size();  // the lock is already released
    }));
    int second_calls = 0;
    buf->set_observer(std::make_shared<const EventBuffer::Observer>([&](const EventEntry&) { ++second_calls; }));
    buf->push_for_tenant("t", EventLevel::error, "upload_failed", "Fehler");
    EXPECT_EQ(seen, std::vector<std::string>{"upload_failed"});
    // "before" plus the new entry: an entry is stored before the observer hears of it.
    EXPECT_EQ(size_seen, 2u);
    EXPECT_EQ(second_calls, 0);
}

TEST(EventBuffer, TenantFormsAreEqualAndJsonKeepsKeyOrder) {
    // The fixed clock gives both tenant forms the same timestamp, without which the equality below
    // could fail.
    EventBuffer buf(10, [] { return std::chrono::system_clock::time_point{} + std::chrono::seconds(7); });
    buf.push_for_tenant("t", EventLevel::warn, "binding_added", "Konto \"A\" verbunden");
    buf.push_entry(std::string("t"), EventLevel::warn, "binding_added", "Konto \"A\" verbunden");
    buf.push_entry(std::nullopt, EventLevel::error, "x", "ü");
    auto all = buf.recent(10);
    EXPECT_EQ(all[0], all[1]);
    EXPECT_EQ(json::dump(all[0].to_json()),
              R"({"ts":7,"level":"warn","code":"binding_added","message":"Konto \"A\" verbunden","tenant_id":"t"})");
    // A missing tenant is written as null; the key is not left out.
    EXPECT_EQ(events_to_json({all[2]}), R"([{"ts":7,"level":"error","code":"x","message":"ü","tenant_id":null}])");
    EXPECT_EQ(events_to_pretty_json({}), "[]");
    EXPECT_EQ(events_to_pretty_json({all[2]}),
              "[\n  {\n    \"ts\": 7,\n    \"level\": \"error\",\n    \"code\": \"x\",\n    \"message\": \"ü\",\n"
              "    \"tenant_id\": null\n  }\n]");
}

TEST(EventBuffer, ConcurrentAppendsKeepTheBound) {
    EventBuffer buf(50);
    // Atomic because four pushing threads may run the observer at the same time.
    std::atomic<int> observed{0};
    buf.set_observer(std::make_shared<const EventBuffer::Observer>([&](const EventEntry&) { ++observed; }));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                buf.push_entry(std::nullopt, EventLevel::info, "c", "m");
                (void)buf.recent(5);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(buf.size(), 50u);
    // 4 threads times 500 pushes: entries that were soon evicted were observed too.
    EXPECT_EQ(observed.load(), 2000);
}

TEST(EventBuffer, AThrowingObserverNeitherEscapesNorLosesTheEntry) {
    EventBuffer buf(5);
    int calls = 0;
    buf.set_observer(std::make_shared<const EventBuffer::Observer>([&](const EventEntry& e) {
        ++calls;
        if (e.code == "runtime") throw std::runtime_error("Beobachter kaputt");
        // An int passes by a handler for std::exception, so the push has to catch everything.
        throw 42;  // not even an exception type
    }));
    EXPECT_NO_THROW(buf.push_entry(std::nullopt, EventLevel::error, "runtime", "a"));
    EXPECT_NO_THROW(buf.push_for_tenant("t", EventLevel::error, "other", "b"));
    // A throw does not unregister the observer; the second push still reaches it.
    EXPECT_EQ(calls, 2);
    auto all = buf.recent(5);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].code, "runtime");
    EXPECT_EQ(all[1].tenant_id, "t");
}

TEST(EventBuffer, EchoedTextIsKeptCleanAndBounded) {
    EventBuffer buf(4);
    const std::string huge(1 << 20, 'x');
    buf.push_entry(huge, EventLevel::info, "c", "Gerät nicht gefunden: " + huge);
    // 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte character that is cut off here. Each
    // becomes U+FFFD, the bytes EF BF BD.
    buf.push_for_tenant("t\xFF", EventLevel::info, "c", "id a\xC3");
    buf.push_for_tenant("t1", EventLevel::info, "c", "Gerät gespeichert");
    auto all = buf.recent(3);
    ASSERT_EQ(all.size(), 3u);
    // The limit counts bytes and includes the three-byte ellipsis. The size matches exactly
    // because the cut falls among one-byte x characters.
    EXPECT_EQ(all[0].message.size(), EventBuffer::kMaxEventText);
    EXPECT_TRUE(all[0].message.starts_with("Gerät nicht gefunden: xxx"));
    EXPECT_TRUE(all[0].message.ends_with("\xE2\x80\xA6"));
    EXPECT_EQ(all[0].tenant_id->size(), EventBuffer::kMaxEventText);
    EXPECT_EQ(all[1].tenant_id, "t\xEF\xBF\xBD");
    EXPECT_EQ(all[1].message, "id a\xEF\xBF\xBD");
    EXPECT_EQ(all[2].tenant_id, "t1");
    EXPECT_EQ(all[2].message, "Gerät gespeichert");
}

}  // namespace events_test_file
