/*
 * Collects transaction bodies from concurrent coroutines and runs them on one serial thread,
 * joining those that wait at the same time into a single call to the queue. transactions() wraps
 * its bodies in an Op; submit() puts it in waiting_ and posts drain() unless a drain is already
 * under way. drain() empties waiting_ batch by batch, and run_group() hands the joined bodies to
 * queue_ and splits the outcomes among the callers. mutex_ guards the waiting list, the draining
 * flag and the counters; bodies run without it, so submit() can go on meanwhile.
 */
#include "proxy_core/store/queue_lane.hpp"

namespace proxy_core {

std::shared_ptr<QueueLane> QueueLane::create(std::shared_ptr<Queue> queue) {
    return std::make_shared<QueueLane>(std::move(queue));
}

runtime::Task<QueueResult<void>> QueueLane::transaction_of(Body body) {
    std::vector<Body> bodies;
    bodies.push_back(std::move(body));
    auto out = co_await transactions(std::move(bodies));
    co_return std::move(out.front());
}

runtime::Task<std::vector<QueueResult<void>>> QueueLane::transactions(std::vector<Body> bodies) {
    using Value = std::vector<QueueResult<void>>;
    auto self = shared_from_this();
    auto init = [self, &bodies](boost::asio::execution_context& context, auto deliver) {
        auto op = std::make_shared<Op>();
        op->bodies = std::move(bodies);
        op->thrown.resize(op->bodies.size());
        // A plain pointer to the Op, since a shared one stored inside the Op itself would keep it
        // alive for ever. The first exception in body order replaces the whole list of outcomes.
        op->answer = [deliver = std::move(deliver), op = op.get()](Value outcomes) mutable {
            std::exception_ptr first;
            for (auto& e : op->thrown)
                if (e) {
                    first = e;
                    break;
                }
            deliver(first, first ? std::nullopt : std::optional<Value>(std::move(outcomes)));
        };
        self->submit(context, std::move(op));
    };
    co_return co_await await<Value>(std::move(init));
}

void QueueLane::submit(boost::asio::execution_context& context, std::shared_ptr<Op> op) {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (!thread_) thread_ = &runtime::serial_thread(context);
        waiting_.push_back(std::move(op));
        // Only the caller that turns the flag from false to true posts a drain, so two never run
        // at once.
        start = !std::exchange(draining_, true);
    }
    if (start) boost::asio::post(*thread_, [self = shared_from_this()] { self->drain(); });
}

void QueueLane::drain() {
    for (;;) {
        std::deque<std::shared_ptr<Op>> batch;
        {
            std::lock_guard lock(mutex_);
            // Emptiness is checked and the flag cleared under one lock; otherwise an Op added in
            // between would wait with no drain to take it.
            if (waiting_.empty()) {
                draining_ = false;
                return;
            }
            batch.swap(waiting_);
        }
        // Everything taken here was handed in by callers waiting at once, so any order among them is one they
        // could have met: the plain calls first, then the transactions in one group.
        std::vector<std::shared_ptr<Op>> group;
        for (auto& op : batch) {
            if (op->alone)
                op->alone();
            else
                group.push_back(std::move(op));
        }
        run_group(group);
    }
}

void QueueLane::run_group(std::vector<std::shared_ptr<Op>>& group) {
    if (group.empty()) return;
    std::vector<Body> bodies;
    for (auto& op : group)
        for (std::size_t i = 0; i < op->bodies.size(); ++i)
            bodies.push_back([o = op.get(), i]() -> QueueResult<void> {
                // Cleared at the start of each run, so that if a body is run again only its last
                // run's exception counts.
                o->thrown[i] = nullptr;
                try {
                    return o->bodies[i]();
                } catch (...) {
                    o->thrown[i] = std::current_exception();
                    throw;
                }
            });
    auto outcomes = queue_->transactions(bodies);
    if (bodies.size() > 1) {
        std::lock_guard lock(mutex_);
        ++groups_;
        grouped_bodies_ += bodies.size();
    }
    // Answered only now, after the commit.
    std::size_t next = 0;
    for (auto& op : group) {
        std::vector<QueueResult<void>> mine;
        // Outcomes lie in the order the bodies were joined: with Ops of two and one bodies, the
        // first takes 0 and 1, the second takes 2.
        for (std::size_t i = 0; i < op->bodies.size(); ++i) mine.push_back(std::move(outcomes[next++]));
        op->answer(std::move(mine));
    }
}

std::size_t QueueLane::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::pair<std::size_t, std::size_t> QueueLane::grouped() const {
    std::lock_guard lock(mutex_);
    return {groups_, grouped_bodies_};
}

}  // namespace proxy_core
