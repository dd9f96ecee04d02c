// The application as the data commands see it in tests: a state on a temp data directory whose cloud is the
// fake cloud, the real queue file and settings file there, the command dispatcher, a window-less app handle
// with its fake opener, and the engine started by the real lifecycle.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop/commands/commands.hpp"
#include "desktop/core/lifecycle.hpp"
#include "fake_app.hpp"
#include "platform/secret_store.hpp"
#include "proxy_core/records/protocol.hpp"
#include "proxy_core/store/queue.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace desktop_test {

// Builds the payloads and the fixture that tests use to drive the desktop backend in one process.
// The fixture wires one application state to a fake cloud, an in-memory secret store and a temp
// directory, and the dispatcher and the engine both work on that state. A test usually seeds a
// binding or queue rows, starts the engine or sends a command, then reads the reply, the event log
// or the requests the cloud saw. Teardown stops the engine while the members it works with still
// exist.
inline std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Adding to `i` instead of subtracting from the size keeps inputs shorter than three bytes
    // from wrapping the unsigned length.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        // Three bytes become four 6-bit indexes, highest first: "Man" is 0x4D616E, which splits
        // into 19, 22, 5, 46 and gives "TWFu".
        for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
    }
    // One or two bytes are left over; the missing low bits stay zero and '=' fills the group to
    // four characters: "M" gives "TQ==", "Ma" gives "TWE=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The first and last fields are fixed, so patients made here differ only in name and birth date.
inline proxy_core::Patient patient(std::string name, std::string vorname, std::string geburtsdatum = "01011980") {
    return proxy_core::Patient{"4711", std::move(name), std::move(vorname), std::move(geburtsdatum), "1"};
}

// A lab-request payload whose file holds `bytes`; `byte_size` as given, else the true size.
inline std::string lab_request_payload(const proxy_core::Patient& p, const std::string& bytes,
                                       std::optional<std::string> filename = std::nullopt,
                                       std::optional<std::uint64_t> byte_size = std::nullopt) {
    proxy_core::GdtFile f{std::move(filename), "ISO-8859-1", "6302", base64(bytes), byte_size.value_or(bytes.size())};
    return proxy_core::JobPayload{proxy_core::GdtFileOrder{p, std::move(f)}}.to_json_text();
}

inline std::string exam_order_payload(const proxy_core::Patient& p) {
    return proxy_core::JobPayload{proxy_core::ExamOrder{"d1", "EKG", p}}.to_json_text();
}

// Throws on malformed text, so a mistyped literal ends the test at once.
inline proxy_core::Uuid uuid(std::string_view text) {
    auto id = proxy_core::Uuid::parse(text);
    if (!id) throw std::invalid_argument("no UUID: " + std::string(text));
    return *id;
}

class DataApp : public ::testing::Test {
protected:
    DataApp() {
        std::filesystem::create_directories(tmp / "data");
        std::filesystem::create_directories(tmp / "tmp");
        ::setenv("VARTEL_BASE_URL", cloud.base_url().c_str(), 1);
        // The cloud's address is in the environment only while the state is constructed; a test
        // that builds another state must set it again.
        state = std::make_shared<desktop::AppState>(tmp / "data", tmp / "logs", "1.0.0", secrets);
        ::unsetenv("VARTEL_BASE_URL");
        // Commands reach the state through this handle, so a test that replaces `state` must
        // register the new one here too.
        app->registered = state;
        app->data_dir = tmp / "data";
        app->temp = tmp / "tmp";
    }
    ~DataApp() override { desktop_test::stop_engine(rt, state); }

    // The command through the dispatcher, as the page calls it.
    desktop::Reply call(std::string name, std::string_view args = "{}") {
        auto parsed = proxy_core::json::parse(args);
        if (!parsed) throw std::invalid_argument("bad test JSON: " + std::string(args));
        return desktop_test::dispatch(dispatcher, std::move(name), std::move(*parsed), app);
    }
    // An unexpected success comes back as text with the value in it, so a failed comparison shows
    // what the command returned.
    std::string error_of(std::string name, std::string_view args = "{}") {
        auto r = call(std::move(name), args);
        if (r) return "(no error: " + proxy_core::json::dump(*r) + ")";
        return r.error();
    }
    proxy_core::json::OJson value_of(std::string name, std::string_view args = "{}") {
        auto r = call(std::move(name), args);
        if (!r) throw std::runtime_error("command failed: " + r.error());
        return *r;
    }

    proxy_core::Queue open_queue() {
        auto q = proxy_core::Queue::open(state->queue_path, state->spool_dir);
        if (!q) throw std::runtime_error(q.error().message());
        return std::move(*q);
    }
    // A statement on the queue file behind the queue's back, for rows its operations never write.
    void raw_sql(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(state->queue_path.c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        // The message is copied before SQLite frees it, and the connection is closed before the
        // assertion can return early.
        std::string text = err ? err : "";
        sqlite3_free(err);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << text;
    }
    // Tenant "t1" gets "acc-t1" and "ref-t1", with an expiry far in the future.
    void add_binding(const std::string& tenant) {
        ASSERT_TRUE(state->token_store->save_tokens(
            tenant, proxy_core::TokenSet{"acc-" + tenant, "ref-" + tenant, 4'000'000'000, "dev"}));
    }
    // Blocks until the start has finished; a failed assertion leaves only this helper, and the
    // test body runs on.
    void start_engine() {
        auto started = rt.block_on(desktop::start_engine_internal(state));
        ASSERT_TRUE(started) << started.error();
    }
    std::vector<proxy_core::EventEntry> events(std::string_view code) const {
        std::vector<proxy_core::EventEntry> out;
        for (auto& e : state->events->recent(1000))
            if (e.code == code) out.push_back(e);
        return out;
    }

    // Declaration order matters: the state is built from the cloud, directory and secrets above
    // it, the dispatcher needs the runtime's executor, and destruction runs in reverse.
    vc_test::FakeCloud cloud;
    vc_test::TempDir tmp;
    // Shared ownership lets the stored secrets outlive one state and be handed to the next.
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    runtime::Runtime rt{2};
    std::shared_ptr<desktop::AppState> state;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    desktop::CommandDispatcher dispatcher{rt.executor(), desktop::command_table()};
};

}  // namespace desktop_test
