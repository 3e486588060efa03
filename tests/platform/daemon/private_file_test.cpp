#include "platform/daemon/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

// A secret's file is read only when it is a regular file of its owner's
// alone; a FIFO in its place is refused at once, not waited on for a writer.
TEST(PrivateFile, OnlyARegularFileOfItsOwnerIsRead) {
    temp_folder dir;
    const std::string secret = dir.file("token"), shared = dir.file("shared"), fifo = dir.file("fifo");
    ASSERT_TRUE(write_whole_file(secret, "s3cret"));
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_TRUE(write_whole_file(shared, "s3cret"));
    ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        bool ok;
        std::string error;
    } cases[] = {
        {secret, true, ""},
        {shared, false, shared + ": readable by others than its owner"},
        {fifo, false, fifo + ": not a regular file"},
        {dir.path(), false, dir.path() + ": not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto read = std::async(std::launch::async, [&c] {
            std::string out, error;
            const bool ok = read_private_file(c.path, out, error);
            return std::make_pair(ok ? out : std::string(), error);
        });
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the read waits";
            // A writer comes, so that the read ends and the test with it.
            int w = ::open(c.path.c_str(), O_WRONLY);
            if (w >= 0) ::close(w);
        }
        const auto [text, error] = read.get();
        EXPECT_EQ(text, c.ok ? "s3cret" : "");
        EXPECT_EQ(error, c.error);
    }
}
