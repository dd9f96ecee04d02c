// What the files of the error-report client share. Internal to the reports.
#pragma once

#include <sodium.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "desktop/reports/sentry_report.hpp"
#include "proxy_core/records/json.hpp"

namespace desktop::sentry_report {

using proxy_core::json::OJson;

// Two hex digits per byte, so 16 bytes give 32 characters. The static runs sodium_init once,
// before the first random bytes are drawn.
inline std::string random_hex(std::size_t bytes) {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    return out;
}

// A random UUID of version 4: digit 12 is the version, and digit 16 is mapped to 8, 9, a or b for
// the variant. A "7" there has code 55, 55 % 4 is 3, so it becomes "b".
inline std::string uuid_text() {
    std::string h = random_hex(16);
    h[12] = '4';
    h[16] = "89ab"[static_cast<unsigned char>(h[16]) % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

inline double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline std::string iso_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Indent -1 keeps the JSON on one line, which the envelopes need because newlines separate their
// parts; invalid UTF-8 is replaced instead of throwing.
inline std::string dump(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }

// The process's client; one without a client until `init` makes it (sentry_report.cpp).
std::shared_ptr<Reporter> reporter();

}  // namespace desktop::sentry_report
