// kill -9 of the real program while it delivers, and its restart on the same
// folders: what the killed server left in its temporary folder goes before any
// task runs, the mail its agent was sending arrives once, and the file cut off
// in the FTP transfer is deleted by the next publication.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "../platform/inet/ftp_test_server.h"
#include "platform/process/process.h"
#include "server/task_manager.h"
#include "server/temp_files.h"
#include "tests/support/temp_env.h"
#include "tests/support/files.h"
#include "tests/support/smtp_sink.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The temporary stream is destroyed at the end of the statement, so the text is in the file before
// the next line runs. Binary mode keeps each \r\n as given.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Each test stores one task while no program runs, starts the real program on it, kills it in
// mid-delivery, edits the stored task and starts the program again. The test process and the
// program share the task store and the temporary folder, so the test opens the store only while
// the program is down.
class RestartTest : public temp_env_test {
protected:
    void SetUp() override {
        temp_env_test::SetUp();
        tmp_ = root_ + "/tmp";
        out_ = root_ + "/out";
        fs::create_directories(tmp_);
        fs::create_directories(out_);
        // Set before any program starts, so that the killed run and the restarted one both have
        // the same folder under root_.
        setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        // The program ends first, while the environment it runs in still stands.
        program_.kill();
        unsetenv("TMPDIR");
        temp_env_test::TearDown();
    }

    bool start_program() {
        bool ok = program_.start({PAGEWELL_PROGRAM}, {"QT_QPA_PLATFORM=offscreen",
                                                      "LSAN_OPTIONS=suppressions=" PAGEWELL_SOURCE_DIR "/tests/ui/lsan.supp"});
        EXPECT_TRUE(ok) << program_.error();
        return ok;
    }
    // Waits for the condition while the program's output is drained.
    bool until(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
        // The condition is tested before the clock, so one that already holds succeeds whatever
        // the limit. The 50 ms wait on the program is also the pause between two tests of the
        // condition.
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            program_.wait(std::chrono::steady_clock::now() + 50ms);
        }
        return true;
    }
    // SIGTERM, as the operator ends the program; its exit code.
    int end_program() {
        ::kill(program_.pid(), SIGTERM);
        EXPECT_TRUE(program_.wait(std::chrono::steady_clock::now() + 120s));
        return program_.exit_code();
    }
    // Directory order is unspecified; sorting lets a test address the names by index.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(server_temp_folder())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The task store as the operator left it: one task.
    void store_task(const qvdoc_task_settings& s) {
        {
            // The engine lives in an inner block so that it is gone before the hives are closed,
            // and both are done before the program, a process of its own, opens the store.
            qvdoc_task_manager engine;
            engine.load();
            engine.add_task(s);
        }
        reg_close_hives();
    }
    void change_task(const std::function<void(qvdoc_task_settings&)>& edit) {
        {
            qvdoc_task_manager engine;
            engine.load();
            rc_ptr<qvdoc_task> t;
            qvdoc_task_settings s;
            {
                // The lock covers only the lookup and the copy of the settings. The edit works on
                // that copy, and update_task is called after the lock is released.
                CriticalSectionLock g(engine.lock());
                ASSERT_EQ(engine.tasks().size(), 1u);
                t = engine.tasks().front();
                s = t->settings();
            }
            edit(s);
            engine.update_task(t.get(), s);
        }
        reg_close_hives();
    }
    qvdoc_task_settings periodic(std::uint32_t flags, const std::string& page) {
        write_file(root_ + "/report.htm", page);
        qvdoc_task_settings s;
        s.reset();
        s.Flags = TF_SCHEDULED | TF_PERIODIC | flags;
        s.Period = 3;
        s.SrcPath = root_ + "/report.htm";
        s.DstPath = out_ + "/report.html";
        return s;
    }

    child_process program_;
    std::string tmp_, out_;
};

TEST_F(RestartTest, TheMailFileOfAServerKilledWhileItsAgentSendsGoesAtItsRestartAndTheMailArrivesOnce) {
    smtp_sink sink;
    const std::string release = root_ + "/release";
    fs::create_directories(root_ + "/spool");
    ASSERT_TRUE(sink.start(root_ + "/spool", false, release));
    write_file(home_ + "/wirepost.ini", "[plant]\r\nServer=" + sink.url() + "\r\nFrom=reports@plant.test\r\nStartTLS=never\r\n");
    qvdoc_task_settings s = periodic(TF_MAIL, "<HTML><HEAD><TITLE>Shift</TITLE></HEAD><BODY>Boiler</BODY></HTML>\r\n");
    s.Mail.Agent = PW_WIREPOST;
    s.Mail.Profile = "plant";
    s.Mail.AddrTo = "ops@plant.test";
    s.Mail.set_password("s3cret-mail");
    store_task(s);

    ASSERT_TRUE(start_program());
    // The sink's holding file marks the moment to kill: the agent is in the middle of its
    // delivery, and the release file that lets it finish does not exist yet.
    ASSERT_TRUE(until([&] { return fs::exists(root_ + "/spool/holding"); })) << read_daily_logs(home_);
    program_.kill();
    // The killed server's INI with the password, and its print folder.
    std::vector<std::string> left = leftovers();
    ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
    // Byte order puts capitals before small letters, so WRP sorts ahead of pagewell-print-.
    EXPECT_EQ(left[0].rfind("WRP", 0), 0u);
    EXPECT_EQ(left[1].rfind("pagewell-print-", 0), 0u);
    EXPECT_NE(read_whole_file(server_temp_folder() + "/" + left[0]).find("Password=s3cret-mail"), std::string::npos);

    // The operator stops the task's schedule and starts the program again.
    change_task([](qvdoc_task_settings& t) { t.Flags = TF_MAIL; });
    ASSERT_TRUE(start_program());
    // Only the names seen after the kill must vanish; a file the new run makes under another name
    // does not matter.
    EXPECT_TRUE(until([&] {
        for (const auto& name : leftovers())
            if (std::find(left.begin(), left.end(), name) != left.end()) return false;
        return true;
    }, 60s)) << ::testing::PrintToString(leftovers());

    // The agent the killed server left behind still delivers, once.
    write_file(release, "");
    ASSERT_TRUE(sink.wait_for(1));
    // Time for a second copy to arrive, which the count below would then show.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(end_program(), 0);
    EXPECT_EQ(sink.messages().size(), 1u);
    EXPECT_EQ(sink.envelope(1), (std::vector<std::string>{"reports@plant.test", "ops@plant.test"}));
}

TEST_F(RestartTest, TheFileInTransferWhenTheServerWasKilledIsDeletedByTheNextPublication) {
    ftp_test_server ftp;
    const std::string served = root_ + "/served";
    fs::create_directories(served + "/reports");
    ASSERT_TRUE(ftp.start(served, root_ + "/ftp.log", {"--read-limit", "2048"}));
    // Over 40,000 bytes of page against a read limit of 2048 keep the transfer open long enough to
    // be cut.
    qvdoc_task_settings s = periodic(TF_PUBLISH, "<HTML><BODY>" + std::string(40000, 'x') + "</BODY></HTML>\r\n");
    s.Ftp.Host = "127.0.0.1";
    s.Ftp.Port = static_cast<std::uint32_t>(ftp.port());
    s.Ftp.Login = ftp_test_server::user;
    s.Ftp.set_password(ftp_test_server::password);
    s.Ftp.Subdir = "reports";
    s.Ftp.Repeat = 30;
    store_task(s);

    ASSERT_TRUE(start_program());
    std::string cut;
    ASSERT_TRUE(until([&] {
        // The prefix with its underscore matches the name used during transfer but not the
        // finished report.html. A size above zero shows that data has begun to arrive.
        for (const auto& e : fs::directory_iterator(served + "/reports"))
            if (e.path().filename().string().rfind("report_", 0) == 0 && e.file_size() > 0) cut = e.path().filename().string();
        return !cut.empty();
    }));
    program_.kill();
    // The x's alone make 40,000 bytes, so a smaller file is certainly incomplete.
    ASSERT_LT(fs::file_size(served + "/reports/" + cut), 40000u);

    // The FTP server back without its limit, on another port.
    ftp.stop();
    ASSERT_TRUE(ftp.start(served, root_ + "/ftp2.log"));
    // The stored task still holds the old port, so it is changed before the program starts again.
    change_task([&](qvdoc_task_settings& t) { t.Ftp.Port = static_cast<std::uint32_t>(ftp.port()); });
    ASSERT_TRUE(start_program());
    // Both must hold at once: the new page is there under its final name and the cut file is gone.
    EXPECT_TRUE(until([&] { return fs::exists(served + "/reports/report.html") && !fs::exists(served + "/reports/" + cut); },
                      60s));
    EXPECT_EQ(end_program(), 0);
    // The unbroken run of 40,000 x's shows that the page arrived whole.
    EXPECT_NE(read_whole_file(served + "/reports/report.html").find(std::string(40000, 'x')), std::string::npos);
}

}  // namespace
