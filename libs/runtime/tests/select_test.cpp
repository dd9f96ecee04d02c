#include "runtime/select.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace select_test_file {

using namespace std::chrono_literals;
using runtime::Task;

namespace {

// Watches one wait whose arming takes as long as the test wants: it tells whether the select destroyed the
// wait while it was still being armed.
struct SlowArmProbe {
    std::atomic<bool> arming{false};
    std::atomic<bool> release{false};
    std::atomic<bool> destroyed_while_arming{false};
};

class SlowArmCase {
public:
    using value_type = runtime::Unit;
    explicit SlowArmCase(std::shared_ptr<SlowArmProbe> p) : p_(std::move(p)) {}
    SlowArmCase(SlowArmCase&&) noexcept = default;
    ~SlowArmCase() {
        if (p_ && p_->arming) p_->destroyed_while_arming = true;
    }

    bool arm(const runtime::detail::WaiterPtr&, int, std::optional<runtime::Unit>&, const runtime::Executor&) {
        auto p = p_;
        p->arming = true;
        for (auto end = std::chrono::steady_clock::now() + 5s; !p->release && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(1ms);
        p->arming = false;
        return false;
    }
    void disarm(runtime::detail::Waiter*) {}

private:
    std::shared_ptr<SlowArmProbe> p_;
};

// Another thread wins the select while its second wait is still being armed, and a third thread finishes it:
// the waits must outlive the arming.
TEST(Select, WaitsOutliveTheirArmingWhenAnotherThreadWinsMeanwhile) {
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<int>(1);
    auto probe = std::make_shared<SlowArmProbe>();
    auto task = [](runtime::Receiver<int>& rx, std::shared_ptr<SlowArmProbe> probe) -> Task<std::optional<int>> {
        SlowArmCase slow(probe);
        auto r = co_await runtime::select_biased(rx.recv_case(), std::move(slow));
        probe->release = true;  // the result is back while the slow wait is still arming
        co_return r.index() == 0 ? std::get<0>(r) : std::nullopt;
    };
    auto got = boost::asio::co_spawn(rt.context(), task(rx, probe), boost::asio::use_future);
    for (auto end = std::chrono::steady_clock::now() + 5s; !probe->arming && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(probe->arming);
    ASSERT_EQ(tx.try_send(7), runtime::TrySend::Sent);
    EXPECT_EQ(got.get(), std::optional<int>(7));
    while (probe->arming) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(probe->destroyed_while_arming);
}

// Several selecting consumers on the runtime's threads against producers on plain threads, over and over: every
// item arrives exactly once, and a select won on one thread while it is still arming on another neither loses a
// worker thread nor touches freed waits (the sanitizer builds check the latter).
TEST(Select, ManyCompetingSelectsAcrossThreadsShareItemsExactlyOnce) {
    constexpr int kRounds = 20;
    constexpr int kProducers = 2;
    constexpr int kConsumers = 3;
    constexpr int kItemsPerProducer = 500;
    for (int round = 0; round < kRounds; ++round) {
        runtime::Runtime rt(4);
        auto [tx, rx] = runtime::channel<int>(1);
        auto shared_rx = std::make_shared<runtime::Receiver<int>>(std::move(rx));
        runtime::Notify idle;
        auto consumer = [](std::shared_ptr<runtime::Receiver<int>> rx, runtime::Notify idle) -> Task<std::vector<int>> {
            std::vector<int> got;
            for (;;) {
                auto r = co_await runtime::select(rx->recv_case(), idle.notified_case(), runtime::timer_case(20us));
                if (r.index() != 0) continue;
                auto v = std::get<0>(std::move(r));
                if (!v) co_return got;
                got.push_back(*v);
            }
        };
        std::vector<std::future<std::vector<int>>> consumers;
        for (int c = 0; c < kConsumers; ++c)
            consumers.push_back(
                boost::asio::co_spawn(rt.context(), consumer(shared_rx, idle), boost::asio::use_future));
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([tx = tx, idle, p]() mutable {
                for (int i = 0; i < kItemsPerProducer; ++i) {
                    int v = p * kItemsPerProducer + i;
                    while (tx.try_send(std::move(v)) == runtime::TrySend::Full) std::this_thread::yield();
                    if (i % 5 == 0) idle.notify_one();
                }
            });
        { auto mine = std::move(tx); }
        for (auto& t : producers) t.join();
        std::vector<int> all;
        for (auto& f : consumers) {
            ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "round " << round << ": a consumer is stuck";
            auto got = f.get();
            all.insert(all.end(), got.begin(), got.end());
        }
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kItemsPerProducer)) << "round " << round;
        for (int i = 0; i < kProducers * kItemsPerProducer; ++i) ASSERT_EQ(all[i], i) << "round " << round;
    }
}

}  // namespace

}  // namespace select_test_file
