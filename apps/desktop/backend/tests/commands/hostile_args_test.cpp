// Hostile texts in every argument that names a path, a file, a device, an account, a job or a result: each call is
// refused where it enters, in German, naming why, and nothing in the test's folder changes.
#include <sodium.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "../data_app.hpp"
#include "proxy_core/records/text.hpp"

namespace hostile_args_test_file {

namespace {

namespace fs = std::filesystem;
using proxy_core::json::Json;
using proxy_core::json::OJson;

// Gives two lower-case hex digits per byte, the high half first: 32 bytes of digest become 64
// characters.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

// Every entry below `root` with its kind, and a checksum of each file's bytes.
std::map<std::string, std::string> fingerprint(const fs::path& root) {
    // Keyed by the path below root, so that two maps differ when an entry appears, disappears,
    // changes its kind or changes its content.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string what;
        // Links are tested first because is_directory and is_regular_file look at the link's
        // target. The target's path is recorded, so a redirected link shows up as a change.
        if (e.is_symlink()) {
            what = "link " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            what = "folder";
        } else if (e.is_regular_file()) {
            what = "file " + sha256_hex(vc_test::read_file(e.path()));
        } else {
            what = "other";
        }
        out[fs::relative(e.path(), root).string()] = std::move(what);
    }
    return out;
}

// Where a hostile text goes: a command, the argument the error names, and how the arguments are built around it.
struct Slot {
    std::string command;
    // For a nested field this is the outer argument: a bad device name is reported under "device"
    // and a bad customer id under "customer".
    std::string key;
    // Decides how the overlong texts are built: a path gets them as one more part behind a slash,
    // any other text consists of them alone.
    bool path;         // the text is a path, whose parts are names
    std::string base;  // a sound value, which the hostile ones build on
    // Takes the hostile text and returns the complete arguments of the call.
    std::function<Json(const std::string&)> args;
};

struct Hostile {
    std::string label;
    // A function of the slot, because most texts are made by adding something to that slot's sound
    // value.
    std::function<std::string(const Slot&)> value;
    std::string reason;  // part of the answer after the argument's name
};

class HostileArguments : public desktop_test::DataApp {
protected:
    // Lays out files a user could lose, an old order, an old bundle and a document, and then
    // stores one sound device.
    void SetUp() override {
        vc_test::write_file(tmp / "praxis" / "brief.txt", "Befund des Nutzers");
        vc_test::write_file(tmp / "praxis" / "out" / "EXPORT.GDT", "alter Auftrag");
        fs::create_directories(tmp / "praxis" / "in");
        vc_test::write_file(tmp / "out" / "alt.zip", "altes Bundle");
        device = {{"id", "d1"},
                  {"name", "EKG"},
                  {"connector", "gdt"},
                  {"values",
                   {{"export_dir", (tmp / "praxis" / "out").string()},
                    {"import_dir", (tmp / "praxis" / "in").string()},
                    {"gdt_id_geraet", "GERAET01"},
                    {"gdt_id_edv", "PRAXEDV1"},
                    {"dateiname", "EXPORT.GDT"}}},
                  {"shared_with", Json::array()}};
        // The device goes through the command itself, which shows that it is accepted unchanged;
        // its variants below can then fail for the hostile text alone. The queue is opened
        // afterwards, before a test takes its first fingerprint.
        ASSERT_TRUE(desktop_test::dispatch(dispatcher, "save_device", Json{{"device", device}}, app).has_value());
        (void)open_queue();
    }

    // Every command that takes a path, a name or an id, once for each such text it takes.
    std::vector<Slot> slots() const {
        // Well-formed but stored nowhere, which does not matter here: the call has to be refused
        // before anything is looked up.
        const std::string result = "0b7e9a52-5c1d-4d3e-9f60-2a7b8c9d0e1f";
        const std::string brief = (tmp / "praxis" / "brief.txt").string();
        // Builds a slot for an argument at the top level. The inner function copies the key and
        // the other arguments, as it is called long after this helper has returned.
        auto text = [](std::string command, std::string key, std::string base, Json others = Json::object()) {
            return Slot{command, key, false, base, [key, others](const std::string& v) {
                            Json args = others;
                            args[key] = v;
                            return args;
                        }};
        };
        // Puts the text into a copy of the stored device. It reads the fixture's member when
        // called, so the slots must not outlive the fixture.
        auto in_device = [this](std::string field, std::string base, bool path) {
            return Slot{"save_device", "device", path, base, [this, field](const std::string& v) {
                            Json d = device;
                            // Comes first because "shared_with" is also a top-level field: the
                            // next branch would replace the array with a bare string, which is a
                            // different error.
                            if (field == "shared_with") {
                                d["shared_with"] = Json::array({v});
                            } else if (d.contains(field)) {
                                d[field] = v;
                            } else {
                                // Fields not found at the top level, such as "dateiname", belong
                                // among the connector's values.
                                d["values"][field] = v;
                            }
                            return Json{{"device", d}};
                        }};
        };
        auto in_customer = [result](std::string field, std::string base) {
            return Slot{"assign_result", "customer", false, base, [result, field](const std::string& v) {
                            // Starts as a sound customer. "id" replaces the given one, and
                            // "last_name" is added to it.
                            Json hit = {{"id", "c1"}, {"record_url", "https://kunden.example/c1"}};
                            hit[field] = v;
                            return Json{{"resultId", result}, {"customer", hit}};
                        }};
        };
        // A command with two such texts appears twice, as set_lab_request_target does, with one
        // text hostile and the other sound.
        return {
            text("logout_account", "tenantId", "t1"),
            text("reconnect_account", "tenantId", "t1"),
            text("account_logout_preview", "tenantId", "t1"),
            text("set_lab_request_target", "tenantId", "t1", {{"deviceId", "d1"}}),
            text("set_lab_request_target", "deviceId", "d1", {{"tenantId", "t1"}}),
            text("reveal_job_file", "jobId", result),
            text("clear_finished_jobs", "tenantId", "t1"),
            text("get_result_detail", "resultId", result),
            text("retry_result_attachments", "resultId", result),
            text("discard_result", "resultId", result),
            text("open_result_folder", "resultId", result),
            text("search_customers", "tenantId", "t1", {{"query", "Muster"}}),
            text("assign_result", "resultId", result,
                 {{"customer", {{"id", "c1"}, {"record_url", "https://kunden.example/c1"}}}}),
            in_customer("id", "c1"),
            in_customer("last_name", "Muster"),
            in_device("id", "d1", false),
            in_device("name", "EKG", false),
            in_device("connector", "gdt", false),
            in_device("export_dir", brief, true),
            in_device("import_dir", brief, true),
            in_device("dateiname", "EXPORT.GDT", false),
            in_device("shared_with", "c0ffee00-1111-4222-8333-444455556666", false),
            text("delete_device", "id", "d1"),
            text("test_device", "id", "d1"),
            text("set_update_channel", "channel", "beta"),
            Slot{"export_debug_bundle", "dest", true, (tmp / "out" / "a.zip").string(),
                 [](const std::string& v) {
                     return Json{{"dest", v}};
                 }},
        };
    }

    Json device;
};

const std::vector<Hostile>& hostile_values() {
    // The NUL text needs its explicit length of 2, or the string would end before it. A function
    // that reads C strings would see just the sound value there. C2 85 is U+0085 in UTF-8, a
    // control character of two bytes. 256 bytes is one above the limit for a name. The reason for
    // 10 MB stops at the bracket, because the total depends on the slot's base.
    static const std::vector<Hostile> values = {
        {"NUL", [](const Slot& s) { return s.base + std::string("\0x", 2); }, "enthält ein Steuerzeichen (U+0000)"},
        {"NUL am Ende", [](const Slot& s) { return s.base + std::string(1, '\0'); },
         "enthält ein Steuerzeichen (U+0000)"},
        {"CR LF", [](const Slot& s) { return s.base + "\r\n2026-01-01T00:00:00.000000Z error vartel_connect: x"; },
         "enthält ein Steuerzeichen (U+000D)"},
        {"LF", [](const Slot& s) { return s.base + "\nzweite Zeile"; }, "enthält ein Steuerzeichen (U+000A)"},
        {"ANSI", [](const Slot& s) { return "\x1b[31m" + s.base + "\x1b[0m"; }, "enthält ein Steuerzeichen (U+001B)"},
        {"Tab", [](const Slot& s) { return s.base + "\t"; }, "enthält ein Steuerzeichen (U+0009)"},
        {"SOH", [](const Slot& s) { return "\x01" + s.base; }, "enthält ein Steuerzeichen (U+0001)"},
        {"DEL", [](const Slot& s) { return s.base + "\x7f"; }, "enthält ein Steuerzeichen (U+007F)"},
        {"NEL", [](const Slot& s) { return s.base + "\xC2\x85"; }, "enthält ein Steuerzeichen (U+0085)"},
        {"256 Bytes", [](const Slot& s) { return (s.path ? s.base + "/" : "") + std::string(256, 'A'); },
         "zu lang (256 Bytes, höchstens 255)"},
        {"10 MB", [](const Slot& s) { return (s.path ? s.base + "/" : "") + std::string(10 << 20, 'A'); },
         "Text ist zu lang ("},
    };
    return values;
}

TEST_F(HostileArguments, AreRefusedWhereTheCallEntersAndChangeNoFile) {
    // Taken after SetUp, so the stored device and the queue are part of what must not change.
    const auto before = fingerprint(tmp.path());
    // Guards the comparison at the end: two empty fingerprints would be equal as well.
    ASSERT_TRUE(before.contains("praxis/brief.txt"));
    const auto devices_before = proxy_core::json::dump(value_of("list_devices"));
    // A refused call must not leave an entry in the event log either.
    const auto events_before = state->events->recent(1000).size();

    for (const auto& slot : slots()) {
        for (const auto& hostile : hostile_values()) {
            SCOPED_TRACE(slot.command + " " + slot.key + " (" + slot.base + "): " + hostile.label);
            auto reply = desktop_test::dispatch(dispatcher, slot.command, slot.args(hostile.value(slot)), app);
            if (reply.has_value()) {
                ADD_FAILURE() << "taken: " << proxy_core::json::dump(*reply);
                // Needed because there is no error to read from an accepted call.
                continue;  // on to the next call: the folder's files are compared at the end
            }
            const std::string& error = reply.error();
            const std::string prefix = "Ungültige Eingabe für „" + slot.key + "“: ";
            EXPECT_TRUE(error.starts_with(prefix)) << error.substr(0, 300);
            // A person never reads the command's name or the reader's backticks.
            EXPECT_EQ(error.find(slot.command), std::string::npos) << error.substr(0, 300);
            EXPECT_EQ(error.find('`'), std::string::npos) << error.substr(0, 300);
            EXPECT_NE(error.find(hostile.reason), std::string::npos) << error.substr(0, 300);
            // Holds for the 10 MB texts too, so the answer cannot contain the whole input.
            EXPECT_LE(error.size(), desktop::detail::kMaxErrorBytes);
            // Shortening must not split a character of several bytes.
            EXPECT_TRUE(proxy_core::is_valid_utf8(error));
            // The offending character is named, as in U+000D, and not repeated raw, which could
            // break a line or colour a terminal.
            EXPECT_FALSE(proxy_core::first_control(error)) << error.substr(0, 300);
        }
    }

    // One comparison after all the calls covers files that were changed, created or removed by any
    // of them.
    EXPECT_EQ(fingerprint(tmp.path()), before);
    EXPECT_EQ(vc_test::read_file(tmp / "praxis" / "brief.txt"), "Befund des Nutzers");
    EXPECT_EQ(proxy_core::json::dump(value_of("list_devices")), devices_before);
    EXPECT_EQ(state->events->recent(1000).size(), events_before);
    // The stored device is as sound as before.
    EXPECT_EQ(value_of("test_device", R"({"id":"d1"})"), OJson("Konfiguration gültig"));
}

// Texts within the limits reach the commands; what an answer echoes of them is cut, and the reason stays.
TEST_F(HostileArguments, LongTextsWithinTheLimitsAreEchoedCutWithTheReasonKept) {
    // With t1 known, set_lab_request_target gets past the account and fails at the device, which
    // is the error wanted here.
    ASSERT_TRUE(state->settings_store->update([](proxy_core::ConfigFile& doc) {
        proxy_core::TenantRecord t;
        t.tenant_id = "t1";
        doc.tenants.push_back(t);
    }));
    // The longest name accepted, one byte shorter than the refused one in the test before.
    const std::string name(255, 'A');
    // 197 letters and the ellipsis of three bytes make 200 bytes, so the echo is cut by its size
    // with the ellipsis included.
    const std::string shown = std::string(197, 'A') + "\xE2\x80\xA6";
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // A sound device apart from its release to an unknown account, so the answer has to name that
    // account.
    Json released = device;
    released["shared_with"] = Json::array({name});
    const Case cases[] = {
        {"delete_device", {{"id", name}}, "Gerät nicht gefunden: " + shown},
        {"test_device", {{"id", name}}, "Gerät nicht gefunden: " + shown},
        {"set_lab_request_target", {{"tenantId", "t1"}, {"deviceId", name}}, "Gerät " + shown + " existiert nicht"},
        {"save_device", {{"device", released}}, "Zur Gerätefreigabe " + shown + " besteht keine Bindung"},
        {"set_update_channel",
         {{"channel", name}},
         "Unbekannter Update-Kanal: " + shown + " (erlaubt sind stable und beta)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(desktop_test::dispatch(dispatcher, c.command, c.args, app), desktop::Reply(std::unexpected(c.error)));
    }
}

}  // namespace

}  // namespace hostile_args_test_file
