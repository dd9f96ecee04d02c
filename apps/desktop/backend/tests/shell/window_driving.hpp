// Driving a real window from a test on the main thread: run its main loop until a condition holds, run a script
// in its page and wait for the answer.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/shell/window.hpp"

namespace window_driving {

// Runs the main loop until `done` holds; false when the generous deadline passes first.
template <class P>
bool pump_until(P done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The JSON of what `body` returns in the page; "<threw> ..." where it threw, "<no answer>" past the deadline.
inline std::string run_script(desktop::shell::Window& window, const std::string& body) {
    std::optional<std::expected<std::string, std::string>> result;
    window.run_script(body, [&](std::expected<std::string, std::string> r) { result = std::move(r); });
    EXPECT_TRUE(pump_until([&] { return result.has_value(); })) << body;
    if (!result) return "<no answer>";
    return *result ? **result : "<threw> " + result->error();
}

}  // namespace window_driving
