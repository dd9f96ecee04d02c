// An open list on the fake cloud that follows the status reports, as the real cloud's does: a job leaves it once
// it is reported in a state that ends it, and every status answer and every GET of the jobs carries the list as
// it is at that moment. Records each report per job.
#pragma once

#include <time.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_cloud.hpp"

namespace vc_test {

class OpenListCloud {
public:
    explicit OpenListCloud(FakeCloud& cloud) : state_(std::make_shared<State>()) {
        auto answer = [state = state_](const RecordedRequest&) { return state->answer(); };
        cloud.on("GET", FakeCloud::resource("jobs"), answer);
        cloud.on("POST", FakeCloud::resource("jobs/*/status"), [state = state_](const RecordedRequest& r) {
            // ".../jobs/<id>/status"
            const auto end = r.path.rfind('/');
            const auto begin = r.path.rfind('/', end - 1) + 1;
            state->report(r.path.substr(begin, end - begin), r.json().at("status").get<std::string>());
            return state->answer();
        });
    }

    // Appends a job in the cloud's wire form.
    void add(const nlohmann::json& wire_job) {
        std::lock_guard lock(state_->mutex);
        state_->at[wire_job.at("job_id").get<std::string>()] = state_->pieces.size();
        state_->pieces.push_back(wire_job.dump());
    }
    // Called on the cloud's thread after each report is recorded, outside the lock.
    void on_report(std::function<void(const std::string& job, const std::string& status)> f) {
        std::lock_guard lock(state_->mutex);
        state_->hook = std::move(f);
    }
    // The reports of each job, in arrival order.
    std::map<std::string, std::vector<std::string>> reported() const {
        std::lock_guard lock(state_->mutex);
        return state_->reported;
    }
    std::size_t reports(const std::string& status) const {
        std::lock_guard lock(state_->mutex);
        auto it = state_->count.find(status);
        return it == state_->count.end() ? 0 : it->second;
    }
    std::size_t open() const {
        std::lock_guard lock(state_->mutex);
        return state_->at.size();
    }
    // CPU time of the cloud's thread until its latest answer, in seconds.
    double cpu_seconds() const {
        std::lock_guard lock(state_->mutex);
        return state_->cpu;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> pieces;  // each job's JSON; empty once it left the list
        std::map<std::string, std::size_t> at;
        std::map<std::string, std::vector<std::string>> reported;
        std::map<std::string, std::size_t> count;
        std::function<void(const std::string&, const std::string&)> hook;
        double cpu = 0;

        void report(const std::string& job, const std::string& status) {
            std::function<void(const std::string&, const std::string&)> f;
            {
                std::lock_guard lock(mutex);
                reported[job].push_back(status);
                ++count[status];
                const bool open = status == "received" || status == "sent_to_device" || status == "awaiting_result";
                if (auto it = at.find(job); !open && it != at.end()) {
                    pieces[it->second].clear();
                    at.erase(it);
                }
                f = hook;
            }
            if (f) f(job, status);
        }
        FakeResponse answer() {
            std::string body = R"({"data":{"jobs":[)";
            std::lock_guard lock(mutex);
            bool first = true;
            for (const auto& p : pieces) {
                if (p.empty()) continue;
                if (!first) body += ',';
                body += p;
                first = false;
            }
            body += "]}}";
            timespec t{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            cpu = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
            return FakeResponse::make(200, std::move(body), "application/json");
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace vc_test
