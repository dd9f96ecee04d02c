// What a stand-in report service received: the items of the Sentry-protocol envelopes that a FakeCloud recorded
// (a header line, then per item its header line and its payload line).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_cloud.hpp"

namespace vc_test {

// The items of one envelope: (item header, payload).
inline std::vector<std::pair<nlohmann::json, nlohmann::json>> envelope_items(const std::string& body) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::pair<nlohmann::json, nlohmann::json>> out;
    for (std::size_t i = 1; i + 1 < lines.size(); i += 2)
        out.emplace_back(nlohmann::json::parse(lines[i]), nlohmann::json::parse(lines[i + 1]));
    return out;
}

// The payloads of every item of `type` ("event", "session") posted to `path`, in arrival order.
inline std::vector<nlohmann::json> received_items(const FakeCloud& receiver, const std::string& path,
                                                  std::string_view type) {
    std::vector<nlohmann::json> out;
    for (const auto& r : receiver.requests("POST", path))
        for (auto& [head, payload] : envelope_items(r.body))
            if (head.at("type") == type) out.push_back(std::move(payload));
    return out;
}

}  // namespace vc_test
