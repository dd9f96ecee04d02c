// Raw SQLite access for the queue tests: build old files, poke damaged values, read back what is stored.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "proxy_core/store/queue.hpp"
#include "support/temp_dir.hpp"

namespace queue_test {

class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(msg + " in: " + sql);
        }
    }

    // First column of every row as text; NULL as "NULL".
    std::vector<std::string> column(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        std::vector<std::string> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            auto* t = sqlite3_column_text(st, 0);
            out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        sqlite3_finalize(st);
        return out;
    }

    std::string value(const std::string& sql) {
        auto c = column(sql);
        if (c.empty()) throw std::runtime_error("no row: " + sql);
        return c.front();
    }

    std::int64_t user_version() { return std::stoll(value("PRAGMA user_version")); }

private:
    sqlite3* db_ = nullptr;
};

inline proxy_core::Uuid id(const char* text) {
    auto u = proxy_core::Uuid::parse(text);
    if (!u) throw std::runtime_error(std::string("bad test uuid ") + text);
    return *u;
}

inline proxy_core::Queue open_queue(const std::filesystem::path& path) {
    auto q = proxy_core::Queue::open(path);
    if (!q) throw std::runtime_error(q.error().message());
    return std::move(*q);
}

constexpr const char* kR = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kS = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr const char* kJ = "11111111-1111-4111-8111-111111111111";

// A fresh queue file with a helper that stores a small result for `kJ` on device "dev1".
class ResultsFixture : public ::testing::Test {
protected:
    void insert(const char* rid, std::string_view tenant, std::string_view attachments = "[]",
                std::int64_t created = 100) {
        auto r = q.insert_result(id(rid), tenant, id(kJ), "dev1", R"([{"name":"HB","wert":"1"}])", attachments,
                                 R"({"name":"Muster","vorname":"Max","geburtsdatum":"01011970"})", R"(["n"])", "4711",
                                 std::nullopt, created);
        ASSERT_TRUE(r) << r.error().message();
    }
    std::string col(const char* c, const char* rid = kR) {
        return RawDb(file).value(std::string("SELECT ") + c + " FROM results WHERE uuid = '" + rid + "'");
    }

    vc_test::TempDir dir;
    std::filesystem::path file = dir / "queue.sqlite";
    proxy_core::Queue q = open_queue(file);
};

}  // namespace queue_test
