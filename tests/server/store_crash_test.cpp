// A writer killed at random moments never leaves a task half saved, and never
// loses a save it had finished.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "server/task_store.h"
#include "tests/support/temp_env.h"

namespace {

constexpr int k_tasks = 4;

// Every stored field of version v of task id.
void fill(qvdoc_task& t, std::uint32_t id, std::uint32_t v) {
    std::string tag = "v";
    tag += std::to_string(v);
    t.Id = id;
    t.Flags = v;
    t.Period = v;
    t.Start = v;
    t.WdMask = v;
    t.MdMask = v;
    t.SrcPath = tag + "-src" + std::string(v % 300, 's');
    t.DstPath = tag + "-dst";
    t.Cmd.Project = t.Cmd.NodeName = t.Cmd.ChannelName = tag;
    t.Cmd.ChannelType = t.Cmd.NodeID = t.Cmd.ObjectID = t.Cmd.ChannelID = t.Cmd.AttrID = t.Cmd.Value =
        static_cast<std::int32_t>(v);
    t.Ftp.Host = t.Ftp.Login = t.Ftp.Subdir = tag;
    t.Ftp.set_password(tag);
    t.Ftp.Port = t.Ftp.Repeat = t.Ftp.Flags = v;
    t.Mail.Agent = t.Mail.Profile = t.Mail.AddrTo = t.Mail.AddrCC = t.Mail.AddrBCC = t.Mail.Subject =
        t.Mail.MsgText = tag;
    t.Mail.set_password(tag);
    t.Mail.Flags = v;
    t.MasterFile = tag;
    t.CurrentFiles = t.PersistFiles = t.OldFiles = {tag, tag + "\"q\\"};
    t.Upload.Current = t.Upload.Proc = t.Upload.Del = {tag};
    t.LastRun = t.LastPrint = t.LastUpload = t.LastMail = v;
}

// Runs in the child until it is killed: saves every task again and again, each
// time with a higher version, and reports each finished save on the pipe.
[[noreturn]] void writer(int fd, std::uint32_t first_version) {
    for (std::uint32_t v = first_version;; ++v) {
        for (std::uint32_t id = 1; id <= k_tasks; ++id) {
            rc_ptr<qvdoc_task> t = rc_make<qvdoc_task>();
            fill(*t, id, v);
            if (!t->save(false)) _exit(3);
            std::uint32_t msg[2] = {id, v};
            if (write(fd, msg, sizeof msg) != sizeof msg) _exit(4);
        }
    }
}

class StoreCrashTest : public temp_env_test {};

TEST_F(StoreCrashTest, KilledWriterLeavesWholeTasks) {
    for (std::uint32_t id = 1; id <= k_tasks; ++id) {
        rc_ptr<qvdoc_task> t = rc_make<qvdoc_task>();
        fill(*t, id, 1);
        ASSERT_TRUE(t->save(false));
    }
    reg_close_hives();

    std::map<std::uint32_t, std::uint32_t> finished;  // id -> last version whose save returned
    for (std::uint32_t id = 1; id <= k_tasks; ++id) finished[id] = 1;
    std::uint32_t next_version = 2;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 20000);

    int caught_in_flight = 0;
    std::uint32_t saves = 0;
    for (int round = 0; round < 200; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            writer(fds[1], next_version);
        }
        close(fds[1]);
        // The child saves (1, v), (2, v) ... (k, v), (1, v + 1) ...: after its last
        // report exactly one save can have been in flight.
        std::uint32_t flight_id = 1, flight_v = next_version;
        auto take = [&](const std::uint32_t* m) {
            finished[m[0]] = m[1];
            ++saves;
            flight_id = m[0] == k_tasks ? 1 : m[0] + 1;
            flight_v = m[0] == k_tasks ? m[1] + 1 : m[1];
        };
        std::uint32_t msg[2];
        // Every other round the kill may come while the child still opens the
        // store; in the others it comes while saves are going on.
        if (round % 2 && read(fds[0], msg, sizeof msg) == sizeof msg) take(msg);
        usleep(static_cast<useconds_t>(delay_us(rng)));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with exit code " << WEXITSTATUS(status);
        while (read(fds[0], msg, sizeof msg) == sizeof msg) take(msg);
        close(fds[0]);

        qvdoc_task_list list;
        ASSERT_TRUE(load_task_list(list)) << "round " << round;
        ASSERT_EQ(list.size(), static_cast<std::size_t>(k_tasks)) << "round " << round;
        for (const auto& t : list) {
            std::uint32_t v = t->Flags;
            // Either the last finished save or the one in flight, never older.
            bool in_flight = t->Id == flight_id && v == flight_v;
            caught_in_flight += in_flight;
            ASSERT_TRUE(v == finished[t->Id] || in_flight)
                << "round " << round << " task " << t->Id << ": " << v << ", last saved " << finished[t->Id];
            rc_ptr<qvdoc_task> expect = rc_make<qvdoc_task>();
            fill(*expect, t->Id, v);
            ASSERT_TRUE(t->settings() == expect->settings()) << "round " << round << " task " << t->Id;
            ASSERT_EQ(t->MasterFile, expect->MasterFile);
            ASSERT_EQ(t->OldFiles, expect->OldFiles);
            ASSERT_EQ(t->Upload.Del, expect->Upload.Del);
            ASSERT_EQ(t->LastMail, v);
            finished[t->Id] = v;
        }
        reg_close_hives();
        next_version = flight_v + 1;
    }
    // The kills must land while saves are going on, or the test shows nothing.
    EXPECT_GE(saves, 100u);
    EXPECT_GT(caught_in_flight, 0);
    std::printf("%u saves finished, %d kills after a commit that was not yet reported\n", saves, caught_in_flight);
}

}  // namespace
