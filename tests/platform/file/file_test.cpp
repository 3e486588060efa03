/*
 * Tests the file, lock and stop-signal helpers on real files, mostly in a temporary folder made
 * for each test. Counting the folder's entries shows whether a helper left a temporary file
 * behind. Pipes and device files stand for inputs that would block, never end or take no data.
 * Several failures are compared with their exact text, so a change of wording in a helper must be
 * made here too.
 */
#include "platform/file/file.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/file/instance_lock.h"
#include "platform/signal/stop_signals.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Counts names that begin with a dot as well, which matters because the writers' temporary files
// are named that way.
std::size_t entries(const std::string& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST(SafeFileWriter, CommitReplacesTheTargetAndLeavesNoTemporaryFile) {
    temp_folder dir;
    std::string target = dir.file("report.html");
    ASSERT_TRUE(write_whole_file(target, "old"));
    safe_file_writer w;
    ASSERT_TRUE(w.open(target));
    // The temporary file must be in the target's own folder, since a rename can replace a file in
    // one step only within one file system.
    EXPECT_EQ(fs::path(w.temp_path()).parent_path(), fs::path(dir.path()));
    EXPECT_TRUE(w.write("new ", 4));
    EXPECT_TRUE(w.write("page", 4));
    EXPECT_EQ(read_whole_file(target), "old");  // untouched until the commit
    EXPECT_TRUE(w.commit());
    EXPECT_EQ(read_whole_file(target), "new page");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(SafeFileWriter, AbandonedWriteKeepsTheOldFile) {
    temp_folder dir;
    std::string target = dir.file("report.html");
    ASSERT_TRUE(write_whole_file(target, "old"));
    {
        // The block ends without a commit, so the destructor has to remove the temporary file.
        // Writing the tail before the head also shows that write_at takes its positions in any
        // order.
        safe_file_writer w;
        ASSERT_TRUE(w.open(target));
        EXPECT_TRUE(w.write_at(4, "tail", 4));
        EXPECT_TRUE(w.write_at(0, "head", 4));
    }
    EXPECT_EQ(read_whole_file(target), "old");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(SafeFileWriter, MissingFolderFailsToOpen) {
    temp_folder dir;
    safe_file_writer w;
    // After a failed open the writer must refuse both calls and not act on a file it does not
    // have.
    EXPECT_FALSE(w.open(dir.file("no/such/report.html")));
    EXPECT_FALSE(w.write("x", 1));
    EXPECT_FALSE(w.commit());
}

TEST(FileCopyReplacing, CopiesRegularFilesOnly) {
    temp_folder dir;
    // The single odd byte makes a misplaced block visible, which a run of equal bytes would hide.
    std::string big(200000, 'x');  // more than one read's buffer
    big[123456] = 'y';
    ASSERT_TRUE(write_whole_file(dir.file("src"), big));
    ASSERT_TRUE(write_whole_file(dir.file("dst"), "old"));
    EXPECT_TRUE(file_copy_replacing(dir.file("src"), dir.file("dst")));
    EXPECT_EQ(read_whole_file(dir.file("dst")), big);

    // A failure names the side that failed and the reason.
    fs::create_directory(dir.file("folder"));
    std::string why;
    EXPECT_FALSE(file_copy_replacing(dir.file("folder"), dir.file("dst"), &why));
    EXPECT_EQ(why, dir.file("folder") + ": not a regular file");
    EXPECT_FALSE(file_copy_replacing(dir.file("missing"), dir.file("dst"), &why));
    EXPECT_EQ(why, dir.file("missing") + ": No such file or directory");
    EXPECT_FALSE(file_copy_replacing(dir.file("src"), dir.file("gone/dst"), &why));
    EXPECT_EQ(why, dir.file("gone/dst") + ": No such file or directory");
    // None of the three failed copies may have touched the earlier content. The entries left are
    // src, dst and folder, so no temporary file remains either.
    EXPECT_EQ(read_whole_file(dir.file("dst")), big);
    EXPECT_EQ(entries(dir.path()), 3u);
}

// What a killed writer left beside the target goes; a running writer's
// temporary file, and every other name, stays.
TEST(FileRemoveStaleTemps, RemovesOnlyTheTemporaryFilesOfWritersThatAreGone) {
    temp_folder dir;
    // The child ends at once and waitpid reaps it, which gives a process id that no longer belongs
    // to a process. Without the wait it would remain as a zombie and still count as existing.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // The names are a dot, the target's name, ".tmp", the writer's process id, a dot and a number.
    // The variants below each break one condition: a live writer, another target, or an ending
    // that is not a number.
    const std::string dead = ".report.htm.tmp" + std::to_string(gone) + ".3";
    const std::string mine = ".report.htm.tmp" + std::to_string(getpid()) + ".4";
    // A process of another user must count as running even where this user may not signal it.
    const std::string running = ".report.htm.tmp1.5";  // init runs
    for (const std::string& name : {dead, mine, running, std::string(".other.htm.tmp") + std::to_string(gone) + ".1",
                                    std::string(".report.htm.tmp") + std::to_string(gone) + ".x", std::string("report.htm")})
        write_whole_file(dir.file(name), "x");
    std::vector<std::string> failures;
    file_remove_stale_temps(dir.file("report.htm"), &failures);
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(fs::exists(dir.file(dead)));
    // Six files were made and only the dead writer's goes: 6 - 1 = 5.
    EXPECT_EQ(entries(dir.path()), 5u);
}

TEST(FileReadRegular, ReadsRegularFilesWithinTheLimitsAndRefusesTheRest) {
    temp_folder dir;
    ASSERT_TRUE(write_whole_file(dir.file("a.txt"), "1+1\r\n"));
    ASSERT_TRUE(write_whole_file(dir.file("big.txt"), std::string(101, 'x')));
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    // A link is judged by what it leads to, so one to a pipe is refused like the pipe itself.
    ASSERT_EQ(::symlink(dir.file("pipe").c_str(), dir.file("link").c_str()), 0);
    struct row {
        std::string path;
        file_read_result result;
        std::string why;
    };
    // A file of the wrong kind or size is refused, while an error from the system is failed and
    // carries the system's text.
    const row rows[] = {
        {dir.file("a.txt"), file_read_result::ok, ""},
        {dir.file("pipe"), file_read_result::refused, "not a regular file"},  // no writer: would wait for ever
        {dir.file("link"), file_read_result::refused, "not a regular file"},
        {"/dev/zero", file_read_result::refused, "not a regular file"},      // would never end
        {dir.path(), file_read_result::refused, "not a regular file"},
        {dir.file("big.txt"), file_read_result::refused, "larger than 100 bytes"},
        {dir.file("missing"), file_read_result::failed, "No such file or directory"},
    };
    for (const row& r : rows) {
        // The old content shows that every result other than ok empties the output.
        std::string out = "stale", why;
        EXPECT_EQ(file_read_regular(r.path, out, 100, 5000, why), r.result) << r.path;
        EXPECT_EQ(why, r.why) << r.path;
        EXPECT_EQ(out, r.result == file_read_result::ok ? "1+1\r\n" : "") << r.path;
    }
    std::string out, why;
    // The limit is inclusive: 101 bytes pass with a limit of 101 and were refused above with 100.
    EXPECT_EQ(file_read_regular(dir.file("big.txt"), out, 101, 5000, why), file_read_result::ok);
    EXPECT_EQ(out.size(), 101u);
}

TEST(FileWriter, ReportsAFailedWriteAtClose) {
    temp_folder dir;
    file_writer w;
    ASSERT_TRUE(w.open(dir.file("page")));
    EXPECT_TRUE(w.write("abc", 3));
    EXPECT_TRUE(w.close());
    EXPECT_EQ(read_whole_file(dir.file("page")), "abc");

    file_writer full;
    // This device opens normally but fails every write for lack of space. The failure has to last,
    // so that a caller who checks only close still learns of it.
    ASSERT_TRUE(full.open("/dev/full"));
    EXPECT_FALSE(full.write("abc", 3));
    EXPECT_FALSE(full.good());
    EXPECT_FALSE(full.close());
}

TEST(FileDelete, TellsAFileThatIsGoneFromOneThatStays) {
    temp_folder dir;
    ASSERT_TRUE(write_whole_file(dir.file("old"), "x"));
    EXPECT_EQ(file_delete(dir.file("old")), file_delete_result::deleted);
    std::string why;
    EXPECT_EQ(file_delete(dir.file("old"), &why), file_delete_result::gone);
    EXPECT_EQ(why, std::strerror(ENOENT));
    // A missing parent folder, and below a parent that is a plain file, both mean that nothing by
    // that name can exist, so they count as gone and not as failed.
    EXPECT_EQ(file_delete(dir.file("no/old")), file_delete_result::gone);
    ASSERT_TRUE(write_whole_file(dir.file("plain"), "x"));
    EXPECT_EQ(file_delete(dir.file("plain/old")), file_delete_result::gone);
    // A folder by that name is still there.
    fs::create_directory(dir.file("sub"));
    EXPECT_EQ(file_delete(dir.file("sub"), &why), file_delete_result::failed);
    // Linux reports EISDIR when unlink is used on a folder.
    EXPECT_EQ(why, std::strerror(EISDIR));
}

TEST(FileExecutablePath, NamesThisTestProgram) {
    std::string exe = file_executable_path();
    // The name comes from the build, so renaming the test program means changing it here.
    EXPECT_EQ(fs::path(exe).filename(), "test_platform_file");
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstReleases) {
    temp_folder dir;
    std::string path = dir.file("pagewell.lock");
    // Both holders are in one process, so the lock must belong to the open file. A POSIX record
    // lock belongs to the process and would let the second one in.
    instance_lock first, second;
    EXPECT_EQ(first.acquire_file(path), instance_lock::acquired);
    EXPECT_EQ(second.acquire_file(path), instance_lock::already_held);
    EXPECT_FALSE(second.held());
    first.release();
    EXPECT_EQ(second.acquire_file(path), instance_lock::acquired);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A lock file that cannot be created is told apart from one that another holder has.
    EXPECT_EQ(first.acquire_file(dir.file("missing/x.lock")), instance_lock::unavailable);
}

TEST(StopSignals, ASignalMakesTheDescriptorReadable) {
    int fd = stop_signals_install();
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    // Nothing may be pending before the signal, or the poll after raise would prove nothing.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);  // handled: the test program goes on
    EXPECT_EQ(::poll(&p, 1, 1000), 1);
    // The descriptor stays readable until it is drained, so a loop that polls it would otherwise
    // wake again at once.
    stop_signals_drain();
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // Handlers belong to the whole process. Restoring the defaults lets these signals end the test
    // program again.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}
