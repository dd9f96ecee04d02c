// The updater's readers of outside text: versions, release documents, staged records, keys and signatures.
#include <gtest/gtest.h>

#include "desktop/updater/minisign.hpp"
#include "desktop/updater/release.hpp"
#include "desktop/updater/semver.hpp"
#include "desktop/updater/staged.hpp"
#include "support/umask.hpp"
#include "update_fixture.hpp"

namespace updater_records_test_file {

namespace updater = desktop::updater;
using desktop_test::KeyPair;

namespace {

// Three properties are checked apart: strict order between neighbours, equality of precedence when
// only build metadata differs, and refusal of malformed text.
TEST(Semver, OrdersByTheRules) {
    // each strictly older than the next
    const std::vector<std::string> ascending{
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.0.1-beta.1",     "1.0.1",      "1.2.0",        "1.10.0",
        "2.0.0"};
    // Only neighbours are compared, so 13 entries give 12 pairs and a new entry must go in at its
    // exact place. Two pairs guard against comparing numbers as text: beta.2 comes before beta.11,
    // and 1.2.0 before 1.10.0, although "11" and "10" sort before "2" as strings.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto a = updater::Semver::parse(ascending[i]);
        auto b = updater::Semver::parse(ascending[i + 1]);
        // Stops the test before the dereferences below, since parse may return no value.
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
        // The text must come back exactly as parsed, pre-release part included.
        EXPECT_EQ(a->text(), ascending[i]);
    }
    // Build metadata takes no part in precedence: a feed naming a build of the running release offers nothing.
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"1.0.0", "1.0.0+1"}, {"1.0.0+build.1", "1.0.0+build.2"}, {"1.0.0-rc.1+a", "1.0.0-rc.1+b"}}) {
        auto x = updater::Semver::parse(a), y = updater::Semver::parse(b);
        ASSERT_TRUE(x && y) << a << " " << b;
        // Asked in both directions, because one false answer alone would also fit a strict order
        // the other way round.
        EXPECT_FALSE(*y > *x) << b << " > " << a;
        EXPECT_FALSE(*x > *y) << a << " > " << b;
        // identical() does look at build metadata, so 1.0.0 and 1.0.0+1 rank the same and are
        // still told apart.
        EXPECT_FALSE(x->identical(*y)) << a << " " << b;
        EXPECT_EQ(y->text(), b);
    }
    // Each entry breaks a single rule, among them a missing third number, leading zeros in the
    // core and in a numeric pre-release part, empty parts, a trailing space and an underscore. The
    // number of twenty nines does not fit in 64 bits and must be refused rather than wrap round to
    // a small version.
    for (const char* bad : {"1.3", "v1.0.0", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+", "1..0", "1.0.0 ",
                            "99999999999999999999.0.0", "1.0.0-a_b", ""})
        EXPECT_FALSE(updater::Semver::parse(bad)) << bad;
}

// Reading is split in two: read_release judges the document as a whole, pick_platform then chooses
// an entry by key. Which of the two reports an error depends on the form of the document.
TEST(ReleaseDocument, ReadsBothFormsAndRefusesBrokenEntries) {
    auto r = updater::read_release(R"({"version":"v1.2.0","notes":"n","pub_date":"2026-01-02T03:04:05.5+01:00",)"
                                   R"("platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})");
    ASSERT_TRUE(r) << r.error();
    // One leading "v" is dropped, so "v1.2.0" is kept as "1.2.0".
    EXPECT_EQ(r->version_text, "1.2.0");
    // The keys are tried as alternatives: the document has no "linux-x86_64-tar", so the choice
    // falls to "linux-x86_64".
    EXPECT_EQ(updater::pick_platform(*r, {"linux-x86_64-tar", "linux-x86_64"})->url, "https://h/p");

    // In the form with url and signature at the top level, a missing one does not fail the
    // reading. It surfaces only when a platform is picked, whatever key is asked for.
    auto top = updater::read_release(R"({"version":"1.2.0","url":"https://h/p"})");
    ASSERT_TRUE(top);
    EXPECT_EQ(updater::pick_platform(*top, {"k"}).error(), "the `signature` field was not set on the updater response");
    auto none = updater::read_release(R"({"version":"1.2.0","signature":"s"})");
    EXPECT_EQ(updater::pick_platform(*none, {"k"}).error(), "the `url` field was not set on the updater response");

    struct Bad {
        const char* doc;
        const char* error;
    };
    // Unlike the top-level form, an entry under "platforms" without its signature or with an
    // unusable url fails the whole document at reading. "vv1.1.0" shows that no more than one "v"
    // is dropped, and a repeated key is an error instead of the last one winning.
    for (const auto& b : std::vector<Bad>{
             {R"({"platforms":{}})", "missing field `version`"},
             {R"({"version":"1.2"})", "invalid value for `version`: 1.2"},
             {R"({"version":"vv1.1.0"})", "invalid value for `version`: vv1.1.0"},
             {R"({"version":1})", "invalid type"},
             {R"({"version":"1.2.0","platforms":{"a":{"url":"https://h/p"}}})", "missing field `signature`"},
             {R"({"version":"1.2.0","platforms":{"a":{"url":"nope","signature":"s"}}})",
              "invalid value for `url`: nope"},
             {R"({"version":"1.2.0","pub_date":"2026-13-01T00:00:00Z"})", "invalid value for `pub_date`"},
             {R"({"version":"1.2.0","version":"1.3.0"})", "duplicate field `version`"},
             {R"([1])", "invalid type"},
         }) {
        auto res = updater::read_release(b.doc);
        ASSERT_FALSE(res) << b.doc;
        // A substring is enough, so the message may carry further detail around the expected part.
        EXPECT_NE(res.error().find(b.error), std::string::npos) << b.doc << " -> " << res.error();
    }
}

TEST(StagedRecord, RoundTripsAndRefusesWhatCannotBeUsed) {
    // The hash is 64 hex characters, the length of a SHA-256 in text form. The last member, the
    // install error, is empty here.
    const updater::StagedUpdate rec{"1.4.0", "beta", 1700000000, false, 12, std::string(64, 'a'), "c2ln", {}};
    const std::string text = updater::staged_json(rec);
    // Pins the field order and the exact bytes; an empty install error is left out of the text
    // altogether.
    EXPECT_EQ(text, R"({"version":"1.4.0","channel":"beta","staged_at":1700000000,"install_failed":false,"size":12,)"
                    R"("sha256":")" +
                        std::string(64, 'a') + R"(","signature":"c2ln"})");
    EXPECT_EQ(updater::parse_staged(text), rec);
    // A failed install keeps its reason for the status.
    auto failed = rec;
    failed.install_failed = true;
    failed.install_error = "Der Ordner /opt enthält, was nicht zum Programm gehört";
    EXPECT_EQ(updater::parse_staged(updater::staged_json(failed)), failed);

    // Begins with a comma and ends with the closing brace, so each case below supplies only the
    // opening fields and stays a complete document.
    const std::string tail = R"(,"size":12,"sha256":")" + std::string(64, 'a') + R"(","signature":"c2ln"})";
    // Covers two tolerances at once: the unknown field "x" is skipped, and an absent
    // install_failed reads as false.
    auto without_failed = updater::parse_staged(R"({"version":"1.4.0","channel":"stable","staged_at":1,"x":[])" + tail);
    ASSERT_TRUE(without_failed);
    EXPECT_FALSE(without_failed->install_failed);
    // An unknown channel reads as "stable", as in the settings: only the two feeds are ever asked.
    for (const char* channel : {"nightly", "beta/../x", ""}) {
        auto unknown = updater::parse_staged(R"({"version":"1.4.0","channel":")" + std::string(channel) +
                                             R"(","staged_at":1)" + tail);
        ASSERT_TRUE(unknown) << channel;
        EXPECT_EQ(unknown->channel, "stable");
    }
    // In turn: a negative time, a time given as a string, a repeated key, a hash that is not 64
    // hex digits, and text after the end of an otherwise good record.
    for (const std::string& bad : std::vector<std::string>{
             R"({"version":"1.4.0","channel":"beta","staged_at":-1)" + tail,
             R"({"version":"1.4.0","channel":"beta","staged_at":"1")" + tail,
             R"({"version":"1.4.0","version":"1.4.0","channel":"beta","staged_at":1)" + tail,
             R"({"version":"1.4.0","channel":"beta","staged_at":1,"size":12,"sha256":"zz","signature":"c2ln"})",
             text + " x",
         })
        EXPECT_FALSE(updater::parse_staged(bad)) << bad;
}

TEST(StagedRecord, ARecordWithoutItsPackageOrOfAnotherSizeIsNothingStaged) {
    vc_test::TempDir tmp;
    const updater::StagedUpdate rec{"1.4.0", "beta", 1, false, 3, std::string(64, 'a'), "c2ln", {}};
    std::filesystem::create_directories(tmp / "updates");
    ASSERT_TRUE(updater::write_staged_meta(tmp.path(), rec));
    // The record alone is on disk, without the package bytes.
    EXPECT_FALSE(updater::read_staged(tmp.path()));
    vc_test::write_file(updater::staged_bytes_path(tmp.path()), "abcd");
    // Four bytes against a recorded size of 3.
    EXPECT_FALSE(updater::read_staged(tmp.path()));
    vc_test::write_file(updater::staged_bytes_path(tmp.path()), "abc");
    // "abc" has the recorded size but not the recorded hash, and is still reported as staged:
    // read_staged compares sizes only, so a caller must verify the contents before using them.
    EXPECT_TRUE(updater::read_staged(tmp.path()));
    // The two refused reads above left the record where it was.
    EXPECT_TRUE(std::filesystem::exists(updater::staged_meta_path(tmp.path())));
    EXPECT_TRUE(updater::clear_staged(tmp.path()));
    // Clearing again with nothing left to remove still counts as success.
    EXPECT_TRUE(updater::clear_staged(tmp.path()));
}

TEST(RefusedRecord, IsReplacedWholeNeverWrittenInPlace) {
    vc_test::TempDir tmp;
    // The updates folder does not exist yet; write_refused has to create it.
    updater::write_refused(tmp.path(), {"1.4.0", "Signatur ungültig", "c2ln"});
    const auto path = updater::updates_dir(tmp.path()) / "refused.json";
    const auto before = vc_test::read_file(path);
    // Another name of the old file: written in place, it would change under that name too.
    const auto other = tmp / "alt.json";
    // A hard link shares the file's contents, not just its name. Replacing the file gives the path
    // new contents and leaves the link with the old ones, which makes the two ways of writing
    // distinguishable.
    std::filesystem::create_hard_link(path, other);
    updater::write_refused(tmp.path(), {"1.5.0", "Paket verändert", ""});
    EXPECT_EQ(vc_test::read_file(other), before);
    auto read = updater::read_refused(tmp.path());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, "1.5.0");
    EXPECT_EQ(read->reason, "Paket verändert");
    // Readable and writable by the owner alone, also after a replacement.
    EXPECT_EQ(vc_test::mode_of(path), 0600u);
    // A record larger than any record is none.
    vc_test::write_file(path, std::string(64 * 1024 + 1, ' ') + "{}");
    EXPECT_FALSE(updater::read_refused(tmp.path()));
}

TEST(Minisign, DecodesRealKeysAndRefusesBrokenText) {
    vc_test::TempDir tmp;
    KeyPair keys(tmp / "k", "a");
    auto key = updater::minisign::decode_public_key(keys.config_key());
    ASSERT_TRUE(key) << key.error().log;
    EXPECT_EQ(keys.config_key().size(), 152u);
    vc_test::write_file(tmp / "f", "payload");
    auto sig = updater::minisign::decode_signature(keys.sign(tmp / "f", "timestamp:1\tversion:1.0.0 x"));
    ASSERT_TRUE(sig) << sig.error().log;
    // The key id ties a signature to the key that made it.
    EXPECT_EQ(sig->key_id, key->key_id);
    // The value ends at the space, so the trailing "x" is not part of the version.
    EXPECT_EQ(updater::minisign::signed_version(sig->trusted_comment), "1.0.0");

    // Only a "version:" field of its own counts, and only one: never a name inside minisign's "file:" field.
    for (const auto& [comment, version] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"version:1.1.0", "1.1.0"},
             {"timestamp:1\tversion:1.1.0\thashed", "1.1.0"},
             {"timestamp:1\tfile:a version:6.6.6\thashed", std::nullopt},
             {"timestamp:1\tfile:version:6.6.6\thashed", std::nullopt},
             {"timestamp:1\tfile:a version:6.6.6\tversion:1.1.0", "1.1.0"},
             {"version:1.1.0 version:6.6.6", std::nullopt},
             {"version:1.1.0\tversion:1.1.0", std::nullopt},
         })
        EXPECT_EQ(updater::minisign::signed_version(comment), version) << comment;

    // The payload goes in by pieces, and the split must not matter: "pay" and "load" verify
    // against a signature made over "payload". finish() also takes the version the caller expects.
    updater::minisign::Verifier v(*key, *sig);
    v.update("pay");
    v.update("load");
    EXPECT_TRUE(v.finish("1.0.0"));

    auto tampered = *sig;
    // The comment is changed after signing, and finish() is asked for that same 2.0.0. The
    // versions therefore agree, and only the signature over the trusted comment can expose the
    // change.
    tampered.trusted_comment = "timestamp:1\tversion:2.0.0 x";
    updater::minisign::Verifier t(*key, tampered);
    t.update("payload");
    EXPECT_EQ(t.finish("2.0.0").error().log, updater::minisign::kVerificationFailed);

    // minisign's own trusted comment names no version: such a signature is refused, however good it is.
    auto plain = updater::minisign::decode_signature(keys.sign(tmp / "f", "timestamp:1\tfile:f\thashed"));
    ASSERT_TRUE(plain);
    updater::minisign::Verifier p(*key, *plain);
    p.update("payload");
    // Key, payload and signature all match here, so the missing version is the sole ground for
    // refusal and has its own error text.
    EXPECT_EQ(p.finish("1.0.0").error().log, updater::minisign::kNoSignedVersion);

    for (const char* bad : {"", "***", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK", "YQ=="})
        EXPECT_FALSE(updater::minisign::decode_public_key(bad)) << bad;
    for (const char* bad : {"", "***", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"})
        EXPECT_FALSE(updater::minisign::decode_signature(bad)) << bad;
}

}  // namespace

}  // namespace updater_records_test_file
