#include "platform/file_writers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "support/temp_dir.hpp"

namespace file_writers_test_file {

// Another description open for writing makes the file busy; readers and closed writers do not.
TEST(OpenForWriting, TellsAWriterFromReaders) {
    vc_test::TempDir tmp;
    const auto path = tmp / "f.gdt";
    vc_test::write_file(path, "x");
    struct Case {
        int other_flags;  // -1: no other description
        platform::Writers expected;
    } cases[] = {{-1, platform::Writers::None},
                 {O_RDONLY, platform::Writers::None},
                 {O_WRONLY | O_APPEND, platform::Writers::Some},
                 {O_RDWR, platform::Writers::Some}};
    for (const auto& c : cases) {
        platform::Fd other(c.other_flags < 0 ? -1 : ::open(path.c_str(), c.other_flags | O_CLOEXEC));
        platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        EXPECT_EQ(platform::open_for_writing(fd.get()), c.expected) << c.other_flags;
        // The lease is given back at once: a writer opening the file now is not held up.
        platform::Fd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(writer) << c.other_flags;
    }
}

}  // namespace file_writers_test_file
