#pragma once

#include <chrono>
#include <thread>

namespace vc_test {

// Polls `condition` until it holds or the deadline passes: a wait for a state, never for a time. The deadline is
// generous because a loaded machine is slow, not because anything should take that long.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vc_test
