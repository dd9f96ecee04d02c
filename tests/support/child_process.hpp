// A program run as a child process with its output appended to a log file, for tests and benchmarks that kill
// or measure a whole process; and the data folder of an engine child (tests/crash/engine_child.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy_core/store/config.hpp"
#include "proxy_core/store/token_store.hpp"

namespace vc_test {

class ChildProcess {
public:
    // Starts `program` with `args` and this process's environment, with the variables of `env` set (added or
    // replaced); throws std::runtime_error when it cannot.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& log,
                 const std::vector<std::pair<std::string, std::string>>& env = {});
    ~ChildProcess();  // kills a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Sends `signal` and waits for the end; the wait status.
    int end(int signal);
    // Waits for the child to end by itself, at most `limit`; its wait status, or none when it still runs.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
};

// The data folder of an engine child: the settings file (sealed with FixedKeyProvider's key) with one GDT
// device "ekg" on the folders devices/ekg/export and devices/ekg/import, released to the company "C1", and the
// binding "A" of that company, whose tokens go into `tokens`. `values` are added to the device's values.
void prepare_engine_data(const std::filesystem::path& data, const proxy_core::AppSettings& settings,
                         const nlohmann::json& values, proxy_core::TokenStore& tokens,
                         const proxy_core::TokenSet& token_set);

}  // namespace vc_test
