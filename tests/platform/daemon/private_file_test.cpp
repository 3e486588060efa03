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

// A file that another user may rewrite is not trusted: one owned by a user
// who is neither this process's nor root (as sshd's StrictModes has it), and
// one that its group or others may write. Settings that say where a secret
// goes may be read by others; a secret may not.
TEST(PrivateFile, AFileAnotherUserMayChangeIsRefused) {
    temp_folder dir;
    const std::string mine = dir.file("mine"), theirs = dir.file("theirs"), group = dir.file("group");
    for (const auto& f : {mine, theirs, group}) ASSERT_TRUE(write_whole_file(f, "Server=smtp://mail.example.com"));
    ASSERT_EQ(::chmod(mine.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(group.c_str(), 0620), 0);
    // Only root may give a file away; elsewhere that case is not made.
    const bool given = ::geteuid() == 0 && ::chown(theirs.c_str(), 12345, 12345) == 0;
    const std::string other = "owned by user 12345, neither this process's user nor root";
    const struct {
        std::string path;
        owned_file_kind kind;
        std::string why;
    } cases[] = {
        {mine, owned_file_kind::settings, ""},
        {mine, owned_file_kind::secret, "readable by others than its owner"},
        {theirs, owned_file_kind::secret, given ? other : ""},
        {theirs, owned_file_kind::settings, given ? other : ""},
        {group, owned_file_kind::settings, "writable by others than its owner"},
        {group, owned_file_kind::secret, "writable by others than its owner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string out, why;
        EXPECT_EQ(read_owned_file(c.path, c.kind, 1024, out, why), c.why.empty());
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(out, c.why.empty() ? "Server=smtp://mail.example.com" : "");
    }
    std::string out, error;
    EXPECT_EQ(read_private_file(theirs, out, error), !given);
    if (given) {
        EXPECT_EQ(error, theirs + ": " + other);
    }
}
