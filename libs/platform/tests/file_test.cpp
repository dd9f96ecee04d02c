// The file layer on a real folder: a replacement is all or nothing, has exactly the mode asked for, and neither
// it nor the folder opener goes through a link; whole writes survive signals; a folder sync reports its failure.
#include "platform/file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/file_limits.hpp"
#include "support/umask.hpp"

namespace file_test_file {

namespace fs = std::filesystem;
using namespace platform;
using vc_test::FileSizeLimit;
using vc_test::names_in;
using vc_test::read_file;
using vc_test::write_file;

namespace {

// The mode is checked after each replacement, so neither the umask nor the mode of a file already
// there may show through. Under mask 077, a file created with 0644 would come out as 0600 unless
// the mode is also set explicitly.
TEST(ReplaceFile, TheNewFileHasExactlyTheModeAskedForWhateverTheUmaskOrALeftover) {
    vc_test::TempDir dir;
    struct Case {
        const char* name;
        mode_t umask;
        mode_t mode;
        std::string temp_name;
        bool leftover;  // a temporary of a crashed write, open to everyone, lies under temp_name
    };
    const Case cases[] = {
        {"private under no mask", 0, 0600, "", false},
        {"readable under a strict mask", 077, 0644, "", false},
        {"named temporary reused", 0, 0600, "config.tmp", true},
        {"named temporary made", 022, 0640, "config.tmp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "config.bin";
        write_file(file, "alt");
        // 0666 differs from the mode in each case, so a replacement that took over the old file's
        // mode would be noticed.
        fs::permissions(file, fs::perms(0666));
        if (c.leftover) {
            // Longer than "neu": a leftover reused without being emptied would leave its tail
            // behind the new text.
            write_file(dir / c.temp_name, "ein viel längerer halber Rest");
            fs::permissions(dir / c.temp_name, fs::perms(0666));
        }
        // Set only after the files above are prepared, so it bears on what replace_file creates.
        vc_test::ScopedUmask mask(c.umask);
        auto done = replace_file(file, "neu", {c.mode, c.temp_name});
        ASSERT_TRUE(done) << done.error().error.message();
        EXPECT_EQ(read_file(file), "neu");
        EXPECT_EQ(vc_test::mode_of(file), c.mode);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.bin"});
    }
}

// Both cases block the temporary's name before the call, so the failure has to come at the create
// step, before the old file is touched. What blocked the name must still be there afterwards.
TEST(ReplaceFile, AFailureKeepsTheOldFileAndLeavesNoTemporary) {
    vc_test::TempDir dir;
    const fs::path file = dir / "state.json";
    struct Case {
        const char* name;
        ReplaceStep step;
        std::string temp_name;
        // A plain function pointer is enough because the lambdas capture nothing; each gets the
        // freshly made folder.
        void (*arrange)(const fs::path& dir);
        std::set<std::string> left;  // besides the old file
    };
    // The "busy" entry keeps the blocking folder from being empty, so a plain unlink or rmdir
    // cannot clear it away. The link dangles: a create that followed it would make "outside",
    // which the last check looks for.
    const Case cases[] = {
        {"the named temporary is a folder",
         ReplaceStep::create,
         "state.tmp",
         [](const fs::path& d) { fs::create_directories(d / "state.tmp" / "busy"); },
         {"state.tmp"}},
        {"the named temporary is a link",
         ReplaceStep::create,
         "state.tmp",
         [](const fs::path& d) { fs::create_symlink(d / "outside", d / "state.tmp"); },
         {"state.tmp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the folder itself along with the previous case's obstacle, hence the create
        // right after it.
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        write_file(file, "das Alte");
        c.arrange(dir.path());
        auto done = replace_file(file, "das Neue", {0600, c.temp_name});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().step, c.step);
        EXPECT_EQ(read_file(file), "das Alte");
        auto expected = c.left;
        expected.insert("state.json");
        EXPECT_EQ(names_in(dir.path()), expected);
        EXPECT_FALSE(fs::exists(dir / "outside"));
    }
}

TEST(ReplaceFile, AFailingWriteKeepsTheOldFileAndLeavesNoTemporary) {
    vc_test::TempDir dir;
    const fs::path file = dir / "bundle.zip";
    write_file(file, "das alte Bundle");
    // Starts out as a success, so the checks below hold only if the call assigned an error. It is
    // declared outside the block to outlive the limit.
    std::expected<void, ReplaceError> done;
    {
        // 65536 bytes against a limit of 4096: the write can get under way before it fails, so a
        // partly filled temporary has to be cleaned up.
        FileSizeLimit limit(4096);
        done = replace_file(file, std::string(64 * 1024, 'x'), {});
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().step, ReplaceStep::write);
    EXPECT_EQ(done.error().error, std::errc::file_too_large);
    EXPECT_EQ(read_file(file), "das alte Bundle");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"bundle.zip"});
}

// The temporary can be written in full here, since a file cannot be renamed over a folder and only
// the last step fails. The listing shows that the temporary was removed again.
TEST(ReplaceFile, AFolderInThePlaceOfTheFileFailsTheRenameAndStays) {
    vc_test::TempDir dir;
    fs::create_directories(dir / "target" / "inner");
    auto done = replace_file(dir / "target", "neu", {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().step, ReplaceStep::rename);
    EXPECT_TRUE(fs::is_directory(dir / "target" / "inner"));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

// Renaming onto a link replaces the link itself, so its target keeps its text. The bare name is
// resolved against the open folder, which must stay open during the call.
TEST(ReplaceFile, ALinkUnderTheNameIsReplacedNeverWrittenThrough) {
    vc_test::TempDir dir;
    write_file(dir / "elsewhere", "fremde Datei");
    fs::create_symlink(dir / "elsewhere", dir / "job.gdt");
    fs::create_directories(dir / "sub");
    auto folder = open_folder(dir.path());
    ASSERT_TRUE(folder);
    auto done = replace_file_at(folder->get(), "job.gdt", "Auftrag", {});
    ASSERT_TRUE(done) << done.error().error.message();
    EXPECT_FALSE(fs::is_symlink(dir / "job.gdt"));
    EXPECT_EQ(read_file(dir / "job.gdt"), "Auftrag");
    EXPECT_EQ(read_file(dir / "elsewhere"), "fremde Datei");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"elsewhere", "job.gdt", "sub"}));
}

TEST(OpenFolder, ALinkOrAFileIsRefusedAFolderOpens) {
    vc_test::TempDir dir;
    fs::create_directories(dir / "real");
    // The link leads to a real folder, so an opener that followed it would succeed and fail the
    // test.
    fs::create_directory_symlink(dir / "real", dir / "link");
    write_file(dir / "plain", "x");
    struct Case {
        const char* name;
        std::errc error;  // {} for a folder that opens
    };
    const Case cases[] = {{"real", std::errc{}},
                          {"link", std::errc::not_a_directory},
                          {"plain", std::errc::not_a_directory},
                          {"missing", std::errc::no_such_file_or_directory}};
    auto top = open_folder(dir.path());
    ASSERT_TRUE(top);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Way 0 opens by full path, way 1 by name relative to the open parent; both must give the
        // same answer.
        for (int way = 0; way < 2; ++way) {
            auto opened = way == 0 ? open_folder(dir / c.name) : open_folder_at(top->get(), c.name);
            if (c.error == std::errc{}) {
                ASSERT_TRUE(opened) << opened.error().message();
                EXPECT_GE(opened->get(), 0);
            } else {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error(), c.error);
            }
        }
    }
}

// An error code without an error converts to false, so EXPECT_FALSE is the check for success. A
// plain file could be synced too; the refusal shows that a folder is insisted on.
TEST(SyncFolder, AFolderSyncsAndAFailureIsReported) {
    vc_test::TempDir dir;
    write_file(dir / "plain", "x");
    EXPECT_FALSE(sync_folder(dir.path()));
    EXPECT_EQ(sync_folder(dir / "missing"), std::errc::no_such_file_or_directory);
    EXPECT_EQ(sync_folder(dir / "plain"), std::errc::not_a_directory);
}

// Does nothing, but has to exist: an ignored signal would not interrupt a blocked write, and the
// default action of SIGUSR1 ends the process.
void on_signal(int) {}

// A writer interrupted by signals over and over (a handler without SA_RESTART) still delivers every byte once:
// interrupted writes are taken up again, short ones continued where they stopped.
TEST(WriteAll, EveryByteArrivesOnceThroughSignalsAndShortWrites) {
    // The empty braces leave sa_flags at 0, which is what keeps SA_RESTART off.
    struct sigaction action {};
    action.sa_handler = on_signal;
    struct sigaction previous {};
    // Must be in place before the noise thread sends its first signal, and is put back only after
    // that thread has been joined.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    Fd in(pipe_fds[0]), out(pipe_fds[1]);

    // Far more than a pipe holds by default, so the writer has to wait for the reader many times.
    std::string bytes(4 * 1024 * 1024, '\0');
    // i * 7 alone repeats every 256 bytes; i / 4099 shifts the pattern, so a lost or doubled block
    // shows. Byte 3 is 21, while byte 4099 is 22 (28693 + 1, modulo 256).
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4099);
    std::string received;
    std::thread reader([&] {
        char buf[1000];  // small reads: the writer blocks again and again
        for (;;) {
            const ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // 0 means the write end was closed. An error ends the loop as well and then shows up
            // as missing bytes.
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    std::atomic<bool> writing{true};
    // Taken here and not inside the lambda, where it would name the noise thread instead of the
    // writing one.
    const pthread_t writer = ::pthread_self();
    std::thread noise([&] {
        while (writing) {
            ::pthread_kill(writer, SIGUSR1);
            std::this_thread::yield();
        }
    });
    const std::error_code written = write_all(out.get(), bytes);
    writing = false;
    noise.join();
    // Has to come before the join: the reader sees the end of the data only once the write end is
    // closed, and would otherwise wait forever.
    EXPECT_FALSE(out.close());
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_FALSE(written) << written.message();
    // Compared as a bool, so a failure prints two sizes and not two strings of 4 MiB.
    EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size() << " bytes";
}

TEST(WriteAll, AFailingWriteReportsItsError) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    Fd out(pipe_fds[1]);
    ::close(pipe_fds[0]);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process;
    // ignored, the write returns EPIPE instead.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write_all(out.get(), "x"), std::errc::broken_pipe);
    std::signal(SIGPIPE, previous);
}

TEST(OwningFd, ClosesOnceWhereverItGoes) {
    // F_GETFD fails on a number that is not open, so this asks the kernel and not the owner.
    auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    const int raw = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        // One descriptor passes through three owners, by move construction and then by move
        // assignment. All three are destroyed at the end of the block, but only the last still
        // holds it.
        Fd first(raw);
        Fd second(std::move(first));
        EXPECT_FALSE(first);
        Fd third;
        third = std::move(second);
        EXPECT_EQ(third.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    // Meaningful only while nothing else opens a file in between, because the kernel hands out
    // freed numbers again.
    EXPECT_FALSE(is_open(raw));
    Fd kept(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // After the release the descriptor stays open without an owner, so the test has to close it by
    // hand.
    const int released = kept.release();
    EXPECT_FALSE(kept);
    EXPECT_TRUE(is_open(released));
    ::close(released);
}

}  // namespace

}  // namespace file_test_file
