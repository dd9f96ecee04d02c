// Damaged store files met at the engine's start through the application state: the queue with a junk page or a
// folder in its place, the settings file cut, changed, empty, sealed with another key or left without its key.
#include <fstream>

#include <sodium.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "desktop/core/lifecycle.hpp"
#include "../fake_app.hpp"
#include "platform/secret_store.hpp"
#include "proxy_core/store/queue.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace damaged_store_test_file {

namespace {

namespace fs = std::filesystem;
using proxy_core::EventEntry;
using proxy_core::Queue;
using proxy_core::TokenSet;
using proxy_core::Uuid;
using vc_test::FakeCloud;

// Binary mode keeps the bytes exact, which the comparisons with a kept file rely on.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content; the stream closes on return, so a following read sees every byte.
void write_all(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The closing "-END" keeps the markers distinct in a raw search: without it, looking for "MARK-1"
// would also find "MARK-10".
std::string marker(int i) { return "MARK-" + std::to_string(i) + "-END"; }

// Holds one application state on a temporary data folder, with a fake cloud and a keyring in
// memory. A test damages a file while no engine runs, then starts the engine and looks at events,
// kept files and remaining results. The members are destroyed in reverse order, so the state goes
// before the runtime, the folder and the cloud it uses.
class DamagedStore : public ::testing::Test {
protected:
    DamagedStore() {
        fs::create_directories(tmp / "data");
        ::setenv("VARTEL_BASE_URL", cloud.base_url().c_str(), 1);
        // The state reads the base URL from the environment while it is built, so the variable is
        // set just around this line and cannot leak into other tests.
        state = std::make_shared<desktop::AppState>(tmp / "data", tmp / "logs", "1.0.0", secrets);
        ::unsetenv("VARTEL_BASE_URL");
        // Without a stored binding the start would be refused before it touches the queue or the
        // settings.
        EXPECT_TRUE(state->token_store->save_tokens("t1", TokenSet{"acc-t1", "ref", 4'000'000'000, "dev"}));
    }
    // The engine has to end while the runtime and the state still exist.
    ~DamagedStore() override { desktop_test::stop_engine(rt, state); }

    // `n` results of binding t1 waiting for their upload, about 1 KB each, all in the main file.
    void waiting_results(int n) {
        {
            // The inner block closes the queue before the file is opened again below for the
            // checkpoint.
            auto q = Queue::open(state->queue_path, state->spool_dir);
            ASSERT_TRUE(q);
            for (int i = 0; i < n; ++i) {
                const std::string values = "[\"" + marker(i) + std::string(1000, 'v') + "\"]";
                ASSERT_TRUE(q->insert_result(Uuid::new_v4(), "t1", std::nullopt, "dev1", values, "[]", std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt, 1000 + i));
            }
        }
        // New rows may still sit in SQLite's write-ahead log. The checkpoint moves them into the
        // main file and empties the log; otherwise a test that edits the main file's bytes would
        // miss them or see them come back.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(state->queue_path.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }

    std::uint64_t pending() { return proxy_core::open_result_count_readonly(state->queue_path); }

    std::expected<void, std::string> start() { return rt.block_on(desktop::start_engine_internal(state)); }
    std::vector<EventEntry> events(std::string_view code) const {
        std::vector<EventEntry> out;
        for (auto& e : state->events->recent(1000))
            if (e.code == code) out.push_back(e);
        return out;
    }
    // Finds what the engine set aside for a stem, by the name it gives such files. SQLite's side
    // files "-wal" and "-shm" are left out, so one damaged queue counts as one entry even if they
    // moved along with it.
    std::vector<fs::path> kept(std::string_view stem) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp / "data"))
            if (const auto name = e.path().filename().string(); name.starts_with(std::string(stem) + "-beschaedigt-") &&
                                                                !name.ends_with("-wal") && !name.ends_with("-shm"))
                out.push_back(e.path());
        return out;
    }

    FakeCloud cloud;
    vc_test::TempDir tmp;
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    runtime::Runtime rt{2};
    std::shared_ptr<desktop::AppState> state;
};

}  // namespace

// One junk page: the engine starts on a new queue holding every other waiting result, says so, and keeps the
// damaged file as it was.
TEST_F(DamagedStore, AJunkPageInTheQueueLosesOnlyThatPageAndIsTold) {
    waiting_results(50);
    std::string bytes = read_all(state->queue_path);
    // Integer division rounds the marker's offset down to the start of its page of 4096 bytes:
    // offset 70000 gives 17 * 4096 = 69632.
    const std::size_t page = bytes.find(marker(25)) / 4096 * 4096;
    std::size_t on_page = 0;
    // Counts the results that will be lost, since a page holds several rows of about 1 KB. A
    // marker that is not found gives npos, which lies beyond the page and is not counted.
    for (int i = 0; i < 50; ++i) {
        const auto at = bytes.find(marker(i));
        if (at >= page && at < page + 4096) ++on_page;
    }
    // Marker 25 itself must be on the page. If it were missing from the main file, the count would
    // be 0 and the test would stop here, before the loop writes outside the string.
    ASSERT_GE(on_page, 1u);
    // Overwrites exactly one page with changing bytes. The first becomes 0x5A, which is no page
    // type of an SQLite b-tree, so the page cannot be taken for an intact one.
    for (std::size_t k = page; k < page + 4096; ++k) bytes[k] = static_cast<char>(0x5A ^ k);
    write_all(state->queue_path, bytes);

    auto started = start();
    ASSERT_TRUE(started) << started.error();
    auto told = events("queue_recovered");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].level, proxy_core::EventLevel::warn);
    // With three markers on the page the message has to say "47 Einträge".
    EXPECT_NE(told[0].message.find(std::to_string(50 - on_page) + " Einträge"), std::string::npos) << told[0].message;
    EXPECT_NE(told[0].message.find("für den Support erhalten"), std::string::npos);
    auto aside = kept("queue");
    ASSERT_EQ(aside.size(), 1u);
    // Byte for byte the damaged content: the rescue may read the file but must leave no change in
    // it.
    EXPECT_EQ(read_all(aside[0]), bytes);
    EXPECT_EQ(pending(), 50 - on_page);
}

TEST_F(DamagedStore, AFolderInPlaceOfTheQueueIsSetAsideAndTheEngineRuns) {
    // Creates the queue's path itself as a folder; the child "x" later shows that this very folder
    // was moved and not a new one made.
    fs::create_directories(state->queue_path / "x");
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(events("queue_recovered").size(), 1u);
    auto aside = kept("queue");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::is_directory(aside[0] / "x"));
    EXPECT_TRUE(fs::is_regular_file(state->queue_path));
}

// A settings file that does not open (or a folder in its place) is kept, the start goes on with the pairing from the
// keyring, and the waiting results stay.
TEST_F(DamagedStore, ADamagedSettingsFileIsKeptAndTheStartGoesOn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    // The first three cases and the last change the file. The two in between leave it intact and
    // change the key in the keyring, so the same failure to open comes from the other side.
    const Case cases[] = {
        {"cut", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
        {"one byte flipped",
         [](const fs::path& f) {
             // One bit in the middle changes while the length stays the same, so the size alone
             // cannot give the damage away.
             std::string b = read_all(f);
             b[b.size() / 2] ^= 0x01;
             write_all(f, b);
         }},
        {"empty", [](const fs::path& f) { write_all(f, ""); }},
        {"sealed with another key",
         [this](const fs::path&) {
             ASSERT_TRUE(secrets->open("vartel-connect", "config-key")->set(std::string(64, 'e')));
         }},
        {"key deleted",
         [this](const fs::path&) { ASSERT_TRUE(secrets->open("vartel-connect", "config-key")->remove()); }},
        {"a folder in its place",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_directories(f / "x");
         }},
    };
    waiting_results(20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one state. The engine of the previous case is stopped before its files
        // are removed; in the first round there is none to stop yet.
        desktop_test::stop_engine(rt, state);
        // Removes what the previous case left, so that exactly one kept entry can be expected
        // below.
        for (const auto& k : kept("config")) fs::remove_all(k);
        fs::remove(state->config_path);
        // Writes a new, intact settings file for the damage to work on, after the previous one was
        // removed.
        ASSERT_TRUE(
            state->settings_store->update([](proxy_core::ConfigFile& doc) { doc.settings.karenz_stunden = 5; }));
        c.damage(state->config_path);
        // Taken after the damage: a folder has no bytes to compare, so that case relies on the
        // type alone.
        const auto type = fs::symlink_status(state->config_path).type();
        const bool is_file = type == fs::file_type::regular;
        const std::string damaged = is_file ? read_all(state->config_path) : std::string();
        // Events pile up over the cases, so each round expects one more than before instead of
        // exactly one.
        const auto told_before = events("settings_recovered").size();

        auto started = start();
        ASSERT_TRUE(started) << started.error();
        auto told = events("settings_recovered");
        ASSERT_EQ(told.size(), told_before + 1);
        EXPECT_NE(told.back().message.find("config.bin"), std::string::npos);
        EXPECT_NE(told.back().message.find("für den Support erhalten"), std::string::npos);
        EXPECT_NE(told.back().message.find("neu einrichten"), std::string::npos);
        // The technical reason for the failed opening must not reach the user.
        EXPECT_EQ(told.back().message.find("Authentifizierung"), std::string::npos);
        auto aside = kept("config");
        ASSERT_EQ(aside.size(), 1u);
        if (is_file) {
            EXPECT_EQ(read_all(aside[0]), damaged);
        }
        EXPECT_EQ(fs::symlink_status(aside[0]).type(), type) << "kept as it was";
        // Damaged settings must cost neither waiting results nor the binding, even where the
        // settings key in the same keyring was replaced or deleted.
        EXPECT_EQ(pending(), 20u);
        EXPECT_EQ(state->token_store->load_all().value().size(), 1u);
    }
}

}  // namespace damaged_store_test_file
