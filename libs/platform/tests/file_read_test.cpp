// The read half of the file layer on real files: the cap holds at exactly the limit and one byte over, a link is
// refused where asked, a new file never takes a name that is there, a private folder is exactly 0700, and a file
// set aside takes the first name that is free.
#include "platform/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace file_read_test {

namespace fs = std::filesystem;

namespace {

using vc_test::mode_of;

// The sizes lie in pairs on both sides of a cap. A cap of 0 is a real limit: the empty file passes
// and a single byte is too much.
TEST(ReadFile, TheCapHoldsAtTheLimitAndRefusesOneByteMore) {
    vc_test::TempDir dir;
    struct Case {
        std::size_t size;
        std::size_t cap;
        bool too_large;
    };
    const Case cases[] = {{0, 0, false},           {1, 0, true},          {4096, 4096, false}, {4097, 4096, true},
                          {200000, 200000, false}, {200001, 200000, true}};
    for (const auto& c : cases) {
        // Size and cap are both in the name, so each case has a file of its own, such as
        // f4097_4096.
        const auto file = dir.path() / ("f" + std::to_string(c.size) + "_" + std::to_string(c.cap));
        const std::string bytes(c.size, 'x');
        vc_test::write_file(file, bytes);
        auto read = platform::read_file(file, {.max_bytes = c.cap});
        if (c.too_large) {
            ASSERT_FALSE(read) << c.size;
            EXPECT_EQ(read.error().fault, platform::ReadFault::too_large) << c.size;
            EXPECT_EQ(read.error().error, std::errc::file_too_large);
        } else {
            // The message is built only when the assertion fails, which matters because error()
            // must not be called on a successful result.
            ASSERT_TRUE(read) << c.size << " " << read.error().error.message();
            EXPECT_EQ(*read, bytes);
        }
    }
}

// A pipe has no size to look up beforehand, so the cap can only take effect while bytes arrive: 11
// are waiting and 10 are allowed.
TEST(ReadFile, AFileWithoutASizeIsHeldToTheCapWhileItIsRead) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    platform::Fd reader(pipe_fds[0]);
    {
        // The writer lives in its own block so that it is gone before the read; an open write end
        // would keep the pipe from reaching its end. The 11 bytes fit into the pipe's buffer, so
        // writing does not wait for a reader.
        platform::Fd writer(pipe_fds[1]);
        ASSERT_FALSE(platform::write_all(writer.get(), std::string(11, 'y')));
    }
    auto read = platform::read_all(reader.get(), 10);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, platform::ReadFault::too_large);
}

TEST(ReadFile, ALinkIsFollowedOnlyWhereAskedAndAFolderIsNoFile) {
    vc_test::TempDir dir;
    const auto target = dir.path() / "target";
    vc_test::write_file(target, "inhalt");
    const auto link = dir.path() / "link";
    fs::create_symlink(target, link);
    auto followed = platform::read_file(link, {.max_bytes = 100});
    ASSERT_TRUE(followed);
    EXPECT_EQ(*followed, "inhalt");
    auto refused = platform::read_file(link, {.max_bytes = 100, .follow_link = false});
    ASSERT_FALSE(refused);
    // A refused link is reported as a system fault, not as one of size, and keeps its own error
    // code.
    EXPECT_EQ(refused.error().fault, platform::ReadFault::system);
    EXPECT_EQ(refused.error().error, std::errc::too_many_symbolic_link_levels);

    // A folder is no regular file and is expected as invalid_argument, apart from the missing name
    // below.
    auto folder = platform::read_file(dir.path(), {.max_bytes = 100, .regular_only = true});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().error, std::errc::invalid_argument);
    auto missing = platform::read_file(dir.path() / "fehlt", {.max_bytes = 100});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
}

TEST(CreateNewFile, ANameThatIsTakenStaysAsItWasAndANewFileHasItsMode) {
    vc_test::TempDir dir;
    // The strict mask makes the two modes below tell apart: 0640 has to survive it, while 0666
    // without the exact mode loses the bits 0077 and becomes 0600.
    const vc_test::ScopedUmask umask(0077);
    const auto existing = dir.path() / "da";
    vc_test::write_file(existing, "alt");
    EXPECT_EQ(platform::create_new_file(existing, "neu", {}), std::errc::file_exists);
    EXPECT_EQ(vc_test::read_file(existing), "alt");

    // A link that leads nowhere still takes its name. The second check makes sure that nothing was
    // created through it at the place it points to.
    const auto dangling = dir.path() / "verweis";
    fs::create_symlink(dir.path() / "nirgends", dangling);
    EXPECT_EQ(platform::create_new_file(dangling, "neu", {}), std::errc::file_exists);
    EXPECT_FALSE(fs::exists(dir.path() / "nirgends"));

    const auto exact = dir.path() / "genau";
    ASSERT_FALSE(platform::create_new_file(exact, "neu", {.mode = 0640}));
    EXPECT_EQ(vc_test::read_file(exact), "neu");
    EXPECT_EQ(mode_of(exact), 0640u);
    const auto masked = dir.path() / "maske";
    ASSERT_FALSE(platform::create_new_file(masked, "neu", {.mode = 0666, .exact_mode = false}));
    EXPECT_EQ(mode_of(masked), 0600u);

    // A content that fails half written leaves no file behind.
    const auto torn = dir.path() / "halb";
    // Writes four bytes and then reports a full disk, so the file has content at the moment the
    // failure comes.
    auto fill = [](int fd) {
        (void)platform::write_all(fd, "halb");
        return std::make_error_code(std::errc::no_space_on_device);
    };
    EXPECT_EQ(platform::create_new_file(torn, fill, {}), std::errc::no_space_on_device);
    EXPECT_FALSE(fs::exists(torn));
}

TEST(PrivateFolder, MadeOrNarrowedToExactly0700AndALinkIsRefused) {
    vc_test::TempDir dir;
    // With no mask at all, 0700 must come from the function and cannot be a gift of the
    // environment.
    const vc_test::ScopedUmask umask(0);
    const auto fresh = dir.path() / "neu";
    auto made = platform::make_private_folder(fresh);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->created);
    EXPECT_EQ(mode_of(fresh), 0700u);

    const auto wide = dir.path() / "weit";
    fs::create_directory(wide);
    fs::permissions(wide, fs::perms::all);
    // A folder that is already there is accepted and narrowed; created tells the two cases apart.
    auto narrowed = platform::make_private_folder(wide);
    ASSERT_TRUE(narrowed);
    EXPECT_FALSE(narrowed->created);
    EXPECT_EQ(mode_of(wide), 0700u);

    const auto link = dir.path() / "link";
    fs::create_symlink(wide, link);
    // Opened wide again so that a call which followed the link would show: the target would then
    // be 0700 instead of 0777.
    fs::permissions(wide, fs::perms::all);
    EXPECT_FALSE(platform::make_private_folder(link));
    EXPECT_EQ(mode_of(wide), 0777u);
    const auto file = dir.path() / "datei";
    vc_test::write_file(file, "x");
    auto not_folder = platform::make_private_folder(file);
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(not_folder.error(), std::errc::not_a_directory);

    // Tests run as root: a folder of another user is refused where asked, and its mode stays.
    const auto foreign = dir.path() / "fremd";
    fs::create_directory(foreign);
    fs::permissions(foreign, fs::perms::all);
    // The owner becomes a user other than the one running the test, which takes root's rights.
    ASSERT_EQ(::chown(foreign.c_str(), ::geteuid() + 1, ::getegid()), 0);
    auto refused = platform::make_private_folder(foreign, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::operation_not_permitted);
    EXPECT_EQ(mode_of(foreign), 0777u);
    // The same folder without the owner check: now it is accepted and narrowed, so the refusal
    // above came from the flag alone.
    EXPECT_TRUE(platform::make_private_folder(foreign));
    EXPECT_EQ(mode_of(foreign), 0700u);
}

// Number 0 fails on the main name. Number 1 has a free main name but its -shm is taken, so the
// whole set moves on to number 2.
TEST(MoveAside, TheFirstFreeNameIsTakenWithItsCompanionsAndNothingIsOverwritten) {
    vc_test::TempDir dir;
    const auto file = dir.path() / "queue.sqlite";
    vc_test::write_file(file, "haupt");
    // Only the -wal companion exists here. The -shm name must be free all the same, although there
    // is no such file to move.
    vc_test::write_file(dir.path() / "queue.sqlite-wal", "wal");
    const auto aside = dir.path() / "beiseite";
    fs::create_directory(aside);
    vc_test::write_file(aside / "kept-0.sqlite", "alt0");      // the name itself is taken
    vc_test::write_file(aside / "kept-1.sqlite-shm", "alt1");  // only a companion's name is taken
    const platform::AsideOptions options{
        [](unsigned n) { return "kept-" + std::to_string(n) + ".sqlite"; }, 10, {"-wal", "-shm"}};
    auto kept = platform::move_aside(file, aside, options);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, aside / "kept-2.sqlite");
    EXPECT_EQ(vc_test::read_file(aside / "kept-2.sqlite"), "haupt");
    EXPECT_EQ(vc_test::read_file(aside / "kept-2.sqlite-wal"), "wal");
    // The files that were in the way must keep their content, and the source names must be gone:
    // moved, not copied.
    EXPECT_EQ(vc_test::read_file(aside / "kept-0.sqlite"), "alt0");
    EXPECT_EQ(vc_test::read_file(aside / "kept-1.sqlite-shm"), "alt1");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dir.path() / "queue.sqlite-wal"));

    vc_test::write_file(file, "zwei");
    // The name function ignores its number and keeps giving the same taken name. The call has to
    // give up with file_exists, leaving both the source and the kept file as they were.
    auto none = platform::move_aside(file, aside, {[](unsigned) { return std::string("kept-0.sqlite"); }, 3, {}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), std::errc::file_exists);
    EXPECT_EQ(vc_test::read_file(file), "zwei");
    EXPECT_EQ(vc_test::read_file(aside / "kept-0.sqlite"), "alt0");
}

}  // namespace

}  // namespace file_read_test
