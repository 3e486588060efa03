// FTP publication (the upload thread's pass) against a real FTP server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../platform/inet/ftp_test_server.h"
#include "engine_fakes.h"
#include "killed_server.h"
#include "server/ftp_session.h"
#include "server/task_manager.h"
#include "tests/support/engine_probe.h"
#include "tests/support/temp_env.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

template <class F>
bool wait_for(F done, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class UploadTest : public temp_env_test {
protected:
    void SetUp() override {
        temp_env_test::SetUp();
        out_ = root_ + "/out";
        served_ = root_ + "/served";
        fs::create_directories(out_);
        fs::create_directories(served_ + "/reports");
        fs::create_directories(served_ + "/pub");
        tmpl_ = root_ + "/daily.htm";
        write_file(tmpl_, "<html>IMAGES=2\r\n</html>\r\n");
        now_ = 1780000000;
        engine_ = std::make_unique<qvdoc_task_manager>(&factory_);
        engine_->set_clock([this] { return now_.load(); });
        the_ftp_session.disconnect();
        the_ftp_session.set_timeouts(inet::inet_timeouts{});
    }
    void TearDown() override {
        engine_.reset();
        the_ftp_session.disconnect();
        server_.stop();
        temp_env_test::TearDown();
    }

    bool start_server(const std::vector<std::string>& extra = {}) {
        return server_.start(served_, root_ + "/ftp.log", extra);
    }
    qvdoc_task_settings publishing(const std::string& subdir = "reports", std::uint32_t repeat = 30) {
        qvdoc_task_settings s;
        s.reset();
        s.Flags = TF_SCHEDULED | TF_PERIODIC | TF_PUBLISH;
        s.Period = 3600;
        s.SrcPath = tmpl_;
        s.DstPath = out_ + "/daily.htm";
        s.Ftp.Host = "127.0.0.1";
        s.Ftp.Port = static_cast<std::uint32_t>(server_.port());
        s.Ftp.Login = ftp_test_server::user;
        s.Ftp.set_password(ftp_test_server::password);
        s.Ftp.Subdir = subdir;
        s.Ftp.Repeat = repeat;
        return s;
    }
    void run_once(qvdoc_task* task) {
        engine_->run_now(task, false);
        now_ = now_ + 1;
        engine_->scheduler_tick();
    }
    void upload_at(std::uint32_t t) {
        now_ = t;
        probe(*engine_).upload_pass();
    }
    std::uint32_t state(qvdoc_task* t) {
        CriticalSectionLock g(engine_->lock());
        return t->State;
    }
    qvdoc_upload_lists lists(qvdoc_task* t) {
        CriticalSectionLock g(engine_->lock());
        return t->Upload;
    }
    std::string log_text() { return read_daily_logs(home_); }
    std::vector<std::string> remote_files(const std::string& folder) {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(folder))
            if (e.is_regular_file()) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Position of the first log line equal to line, or -1.
    int logged_at(const std::string& line) {
        auto lines = server_.log_lines();
        auto it = std::find(lines.begin(), lines.end(), line);
        return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
    }
    int logged_count(const std::string& line) {
        auto lines = server_.log_lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }

    fake_world world_;
    fake_factory factory_{world_};
    std::atomic<std::uint32_t> now_{0};
    std::unique_ptr<qvdoc_task_manager> engine_;
    ftp_test_server server_;
    std::string out_, served_, tmpl_;
};

TEST_F(UploadTest, RunsArePublishedAndThePreviousPublicationIsDeleted) {
    // Subdir as set, the folder it names, the server's folder on disk.
    struct folder_case {
        const char* subdir;
        const char* cwd;
        const char* on_disk;
    };
    for (const folder_case& fc : {folder_case{"reports", "/reports", "reports"}, folder_case{"/pub", "/pub", "pub"},
                                  folder_case{"", "/", ""}}) {
        SCOPED_TRACE(fc.subdir);
        ASSERT_TRUE(start_server());
        std::string remote = served_ + "/" + fc.on_disk;
        rc_ptr<qvdoc_task> t = engine_->add_task(publishing(fc.subdir));
        run_once(t.get());
        ASSERT_TRUE(state(t.get()) & TS_UPLOAD_PENDING);
        std::string master = t->MasterFile;
        ASSERT_FALSE(master.empty());
        std::string page = read_whole_file(out_ + "/" + master);

        upload_at(now_ + 1);
        EXPECT_EQ(state(t.get()) & (TS_UPLOAD_PENDING | TS_UPLOAD_FAILED | TS_UPLOADING), 0u);
        EXPECT_EQ(t->LastUpload, now_.load());
        EXPECT_EQ(t->LastUploadTry, now_.load());
        std::string base = master.substr(0, master.size() - 4);
        EXPECT_EQ(remote_files(remote), (std::vector<std::string>{"daily.htm", base + "_1.png", base + "_2.png"}));
        EXPECT_EQ(read_whole_file(remote + "/daily.htm"), page);
        EXPECT_EQ(read_whole_file(remote + "/" + base + "_1.png"), read_whole_file(out_ + "/" + base + "_1.png"));
        // Into the folder, the master under its own name, its images, then the rename.
        int cwd = logged_at(std::string("CWD ") + fc.cwd);
        int stor = logged_at("STOR " + master);
        int img1 = logged_at("STOR " + base + "_1.png"), img2 = logged_at("STOR " + base + "_2.png");
        int rnfr = logged_at("RNFR " + master), rnto = logged_at("RNTO daily.htm");
        EXPECT_TRUE(cwd >= 0 && cwd < stor && stor < img1 && img1 < img2 && img2 < rnfr && rnfr + 1 == rnto);
        qvdoc_upload_lists up = lists(t.get());
        EXPECT_EQ(up.Current, (qvdoc_string_list{master, base + "_1.png", base + "_2.png"}));
        EXPECT_TRUE(up.Proc.empty() && up.Del.empty());

        // The next run replaces the publication; the previous one's files go.
        run_once(t.get());
        std::string master2 = t->MasterFile, base2 = master2.substr(0, master2.size() - 4);
        ASSERT_NE(master2, master);
        upload_at(now_ + 1);
        EXPECT_EQ(state(t.get()) & (TS_UPLOAD_PENDING | TS_UPLOAD_FAILED), 0u);
        EXPECT_EQ(remote_files(remote), (std::vector<std::string>{"daily.htm", base2 + "_1.png", base2 + "_2.png"}));
        EXPECT_EQ(read_whole_file(remote + "/daily.htm"), read_whole_file(out_ + "/" + master2));
        up = lists(t.get());
        EXPECT_EQ(up.Current, (qvdoc_string_list{master2, base2 + "_1.png", base2 + "_2.png"}));
        EXPECT_TRUE(up.Del.empty());
        // One connection served both publications.
        EXPECT_EQ(logged_count("USER reporter"), 1);

        // The lists are stored with the task.
        rc_ptr<qvdoc_task> back;
        {
            qvdoc_task_manager other(&factory_);
            other.load();
            back = other.find_task(t->Id);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->Upload.Current, up.Current);
        }
        // Nothing is due: the pass closes the connection.
        EXPECT_TRUE(the_ftp_session.is_connected());
        upload_at(now_ + 1);
        EXPECT_FALSE(the_ftp_session.is_connected());

        engine_->delete_task(t.get());
        server_.stop();
        fs::remove(root_ + "/ftp.log");
    }
    EXPECT_EQ(log_text(), "");
}

TEST_F(UploadTest, FailuresAreLoggedWithoutThePasswordAndRetriedAfterRepeat) {
    ASSERT_TRUE(start_server());
    qvdoc_task_settings s = publishing("reports", 40);
    s.Ftp.set_password("not-the-password");
    rc_ptr<qvdoc_task> t = engine_->add_task(s);
    run_once(t.get());
    upload_at(now_ + 1);
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_PENDING);
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_FAILED);
    std::string log = log_text();
    EXPECT_NE(log.find("Error connecting to FTP server 127.0.0.1, user name reporter: 530 "), std::string::npos) << log;
    EXPECT_EQ(log.find("not-the-password"), std::string::npos);

    // Right password, wrong folder.
    s.Ftp.set_password(ftp_test_server::password);
    s.Ftp.Subdir = "missing";
    engine_->update_task(t.get(), s);
    run_once(t.get());
    upload_at(now_ + 1);
    EXPECT_NE(log_text().find("Server 127.0.0.1: cannot change to directory /missing: 550 "), std::string::npos);

    // A local file gone: the upload fails, the connection stays, the retry waits Repeat seconds.
    s.Ftp.Subdir = "reports";
    engine_->update_task(t.get(), s);
    run_once(t.get());
    std::string master = t->MasterFile, base = master.substr(0, master.size() - 4);
    std::string image = out_ + "/" + base + "_2.png";
    std::string saved = read_whole_file(image);
    fs::remove(image);
    std::uint32_t tried = now_ + 1;
    upload_at(tried);
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_FAILED);
    EXPECT_NE(log_text().find("Server 127.0.0.1: error uploading file " + base + "_2.png: The file was not found."),
              std::string::npos);
    EXPECT_TRUE(the_ftp_session.is_connected());
    EXPECT_EQ(lists(t.get()).Proc, (qvdoc_string_list{master, base + "_1.png", base + "_2.png"}));

    // Due in 15 seconds: the connection is kept; due in 30: it is closed.
    upload_at(tried + 25);
    EXPECT_TRUE(the_ftp_session.is_connected());
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_FAILED);
    upload_at(tried + 10);
    EXPECT_FALSE(the_ftp_session.is_connected());

    // The retry sends only what is not up yet with its size.
    write_file(image, saved);
    upload_at(tried + 40);
    EXPECT_EQ(state(t.get()) & (TS_UPLOAD_PENDING | TS_UPLOAD_FAILED), 0u);
    EXPECT_EQ(logged_count("STOR " + master), 1);
    EXPECT_EQ(logged_count("STOR " + base + "_1.png"), 1);
    EXPECT_EQ(logged_count("STOR " + base + "_2.png"), 1);
    EXPECT_EQ(read_whole_file(served_ + "/reports/daily.htm"), read_whole_file(out_ + "/" + master));
}

TEST_F(UploadTest, ASameNamedRemoteFileIsReplacedUnlessThisPublicationPutItUp) {
    // After the store was reset the sequence numbers start again: a file of an
    // earlier publication with the same name and size is on the server.
    ASSERT_TRUE(start_server());
    rc_ptr<qvdoc_task> t = engine_->add_task(publishing());
    run_once(t.get());
    std::string master = t->MasterFile, base = master.substr(0, master.size() - 4);
    std::string fresh = read_whole_file(out_ + "/" + base + "_1.png");
    std::string stale = fresh;
    stale.back() = stale.back() == 'X' ? 'Y' : 'X';
    write_file(served_ + "/reports/" + base + "_1.png", stale);
    upload_at(now_ + 1);
    EXPECT_EQ(state(t.get()) & (TS_UPLOAD_PENDING | TS_UPLOAD_FAILED), 0u);
    EXPECT_EQ(read_whole_file(served_ + "/reports/" + base + "_1.png"), fresh);
}

TEST_F(UploadTest, NothingThePublishedCopyUsesIsDeletedAndA550CountsAsDone) {
    // The server refuses every deletion with 550.
    ASSERT_TRUE(start_server({"--perm", "elrafmwMT"}));
    rc_ptr<qvdoc_task> t = engine_->add_task(publishing());
    run_once(t.get());
    std::string master = t->MasterFile, base = master.substr(0, master.size() - 4);
    std::string remote = served_ + "/reports/";
    for (const std::string& name : {std::string("daily.htm"), std::string("old_1.png"), std::string("old.htm"),
                                    std::string("left.htm"), base + "_1.png"})
        write_file(remote + name, name);
    {
        CriticalSectionLock g(engine_->lock());
        // The page online and an image name the new document shares with it.
        t->Upload.Current = {"old.htm", base + "_1.png"};
        // Left by a restart during an upload.
        t->Upload.Proc = {"left.htm"};
        // Entries no command may carry, and the published name itself.
        t->Upload.Del = {"old_1.png", "../x", "a\r\nDELE daily.htm", "daily.htm", "gone.png"};
    }
    upload_at(now_ + 1);
    EXPECT_EQ(state(t.get()) & (TS_UPLOAD_PENDING | TS_UPLOAD_FAILED), 0u);
    qvdoc_upload_lists up = lists(t.get());
    EXPECT_EQ(up.Current, (qvdoc_string_list{master, base + "_1.png", base + "_2.png"}));
    EXPECT_TRUE(up.Proc.empty());
    EXPECT_TRUE(up.Del.empty());  // every refusal was a 550
    // Deleted as listed: the superseded, the interrupted, the previous page.
    for (const char* name : {"old_1.png", "left.htm", "old.htm"}) EXPECT_GE(logged_at(std::string("DELE ") + name), 0) << name;
    // Never sent: the shared image, the published name, unsafe or unlisted names.
    for (const std::string& name : {base + "_1.png", std::string("daily.htm"), std::string("../x"), std::string("gone.png")})
        EXPECT_EQ(logged_at("DELE " + name), -1) << name;
    for (auto& l : server_.log_lines()) EXPECT_EQ(l.find("DELE a"), std::string::npos);
    EXPECT_EQ(read_whole_file(remote + "daily.htm"), read_whole_file(out_ + "/" + master));
    EXPECT_EQ(read_whole_file(remote + base + "_1.png"), read_whole_file(out_ + "/" + base + "_1.png"));
    EXPECT_EQ(log_text(), "");
}

TEST_F(UploadTest, AServerStoppedMidUploadFailsTheUploadAndTheRetryPublishes) {
    ASSERT_TRUE(start_server({"--read-limit", "65536"}));
    world_.page_filler = 4 << 20;
    rc_ptr<qvdoc_task> t = engine_->add_task(publishing("reports", 30));
    run_once(t.get());
    std::string master = t->MasterFile;
    std::thread uploader([&] { probe(*engine_).upload_pass(); });
    ASSERT_TRUE(wait_for([&] { return fs::exists(served_ + "/reports/" + master) && fs::file_size(served_ + "/reports/" + master) > 0; }));
    server_.stop();
    uploader.join();
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_PENDING);
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_FAILED);
    EXPECT_NE(log_text().find("Server 127.0.0.1: error uploading file " + master + ": "), std::string::npos) << log_text();
    EXPECT_FALSE(fs::exists(served_ + "/reports/daily.htm"));
    // The local files stay while the publication is pending.
    engine_->scheduler_tick();
    EXPECT_TRUE(fs::exists(out_ + "/" + master));

    // The server back on another port; the retry waits for Repeat.
    fs::remove(root_ + "/ftp.log");
    ASSERT_TRUE(start_server());
    qvdoc_task_settings s = publishing("reports", 30);
    engine_->update_task(t.get(), s);
    std::uint32_t tried = t->LastUploadTry;
    upload_at(tried + 10);
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_FAILED);
    EXPECT_EQ(logged_count("USER reporter"), 0);
    upload_at(tried + 30);
    EXPECT_EQ(state(t.get()) & (TS_UPLOAD_PENDING | TS_UPLOAD_FAILED), 0u);
    EXPECT_EQ(read_whole_file(served_ + "/reports/daily.htm"), read_whole_file(out_ + "/" + master));
}

TEST_F(UploadTest, StoppingTheEngineBreaksOffAnUploadToAFrozenServer) {
    // Time-outs of an hour: only the stop can end the transfer within the test.
    the_ftp_session.set_timeouts(inet::inet_timeouts{3600000, 3600, 3600});
    ASSERT_TRUE(start_server({"--read-limit", "65536"}));
    world_.page_filler = 4 << 20;
    rc_ptr<qvdoc_task> t = engine_->add_task(publishing());
    run_once(t.get());
    std::string master = t->MasterFile;
    probe(*engine_).start_threads();
    ASSERT_TRUE(wait_for([&] { return fs::exists(served_ + "/reports/" + master) && fs::file_size(served_ + "/reports/" + master) > 0; }));
    server_.pause();
    probe(*engine_).stop_threads();
    server_.resume();
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_FAILED);
    EXPECT_NE(log_text().find("Server 127.0.0.1: error uploading file " + master + ": The operation was cancelled."),
              std::string::npos)
        << log_text();
    EXPECT_FALSE(the_ftp_session.is_connected());
}

TEST_F(UploadTest, ANewRunDuringTheUploadStartsOverWithTheNewDocument) {
    ASSERT_TRUE(start_server({"--read-limit", "262144"}));
    world_.page_filler = 1 << 20;
    // Repeat 0: should the run withdraw the request at the wrong moment, the next pass tries at once.
    rc_ptr<qvdoc_task> t = engine_->add_task(publishing("reports", 0));
    run_once(t.get());
    std::string first = t->MasterFile, first_base = first.substr(0, first.size() - 4);
    std::thread uploader([&] { probe(*engine_).upload_pass(); });
    ASSERT_TRUE(wait_for([&] { return fs::exists(served_ + "/reports/" + first); }));
    world_.page_filler = 100;
    run_once(t.get());
    std::string second = t->MasterFile, base = second.substr(0, second.size() - 4);
    uploader.join();

    // The first document's partial upload was deleted, the second published.
    EXPECT_EQ(remote_files(served_ + "/reports"), (std::vector<std::string>{"daily.htm", base + "_1.png", base + "_2.png"}));
    EXPECT_EQ(read_whole_file(served_ + "/reports/daily.htm"), read_whole_file(out_ + "/" + second));
    EXPECT_EQ(logged_at("RNFR " + first), -1);
    EXPECT_GE(logged_at("DELE " + first), 0);
    qvdoc_upload_lists up = lists(t.get());
    EXPECT_EQ(up.Current.front(), second);
    EXPECT_TRUE(up.Del.empty());
    // The request of the second run stays until a pass sees it published.
    if (state(t.get()) & TS_UPLOAD_PENDING) upload_at(now_ + 1);
    EXPECT_EQ(state(t.get()) & (TS_UPLOAD_PENDING | TS_UPLOAD_FAILED), 0u);
    EXPECT_EQ(logged_count("RNTO daily.htm"), 1);
}

TEST_F(UploadTest, TwoServersOnTheSamePortEachGetTheirOwnTasksPages) {
    ASSERT_TRUE(start_server());
    std::string other_root = root_ + "/other";
    fs::create_directories(other_root + "/reports");
    ftp_test_server other;
    ASSERT_TRUE(other.start(other_root, root_ + "/other.log",
                            {"--host", "127.0.0.2", "--port", std::to_string(server_.port())}));
    qvdoc_task_settings s1 = publishing(), s2 = publishing();
    s2.Ftp.Host = "127.0.0.2";
    s2.DstPath = out_ + "/other.htm";
    rc_ptr<qvdoc_task> t1 = engine_->add_task(s1), t2 = engine_->add_task(s2);
    run_once(t1.get());
    run_once(t2.get());
    upload_at(now_ + 1);
    EXPECT_EQ(state(t1.get()) & (TS_UPLOAD_PENDING | TS_UPLOAD_FAILED), 0u);
    EXPECT_EQ(state(t2.get()) & (TS_UPLOAD_PENDING | TS_UPLOAD_FAILED), 0u);
    EXPECT_EQ(read_whole_file(served_ + "/reports/daily.htm"), read_whole_file(out_ + "/" + t1->MasterFile));
    EXPECT_EQ(read_whole_file(other_root + "/reports/other.htm"), read_whole_file(out_ + "/" + t2->MasterFile));
    EXPECT_FALSE(fs::exists(served_ + "/reports/other.htm"));
    EXPECT_FALSE(fs::exists(other_root + "/reports/daily.htm"));
}

TEST_F(UploadTest, ARefusedRenameDeletesThePublishedFileAndTriesAgain) {
    ASSERT_TRUE(start_server({"--no-overwrite"}));
    rc_ptr<qvdoc_task> t = engine_->add_task(publishing("reports", 0));
    run_once(t.get());
    upload_at(now_ + 1);
    run_once(t.get());
    std::string master = t->MasterFile;
    upload_at(now_ + 1);
    EXPECT_EQ(state(t.get()) & (TS_UPLOAD_PENDING | TS_UPLOAD_FAILED), 0u);
    EXPECT_EQ(read_whole_file(served_ + "/reports/daily.htm"), read_whole_file(out_ + "/" + master));
    int refused = logged_at("RNFR " + master);
    auto lines = server_.log_lines();
    ASSERT_GE(refused, 0);
    ASSERT_LT(refused + 4, static_cast<int>(lines.size()));
    EXPECT_EQ(lines[refused + 1], "RNTO daily.htm");
    EXPECT_EQ(lines[refused + 2], "DELE daily.htm");
    EXPECT_EQ(lines[refused + 3], "RNFR " + master);
    EXPECT_EQ(lines[refused + 4], "RNTO daily.htm");
    EXPECT_EQ(log_text(), "");

    // Refused four times: the failure is logged and the task stays pending;
    // the old name was refused, so the page online stays.
    std::string online = read_whole_file(served_ + "/reports/daily.htm");
    server_.stop();
    ASSERT_TRUE(start_server({"--perm", "elradmwMT"}));
    qvdoc_task_settings s = publishing("reports", 0);
    engine_->update_task(t.get(), s);
    run_once(t.get());
    master = t->MasterFile;
    upload_at(now_ + 1);
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_FAILED);
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_PENDING);
    EXPECT_EQ(logged_count("RNFR " + master), 4);
    EXPECT_EQ(logged_count("DELE daily.htm"), 1);  // the first part's
    EXPECT_EQ(read_whole_file(served_ + "/reports/daily.htm"), online);
    EXPECT_NE(log_text().find("Server 127.0.0.1: error renaming file " + master + " to daily.htm: 550 "),
              std::string::npos)
        << log_text();
}

// A server that refuses a file after its data ("452" in place of "226"): the
// log gives the server's reply, and the session stays for the retries.
TEST_F(UploadTest, AFileRefusedByTheServerIsLoggedWithItsReplyAndTheSessionStays) {
    ASSERT_TRUE(start_server({"--refuse-upload", "452 Insufficient storage space"}));
    rc_ptr<qvdoc_task> t = engine_->add_task(publishing("reports", 0));
    run_once(t.get());
    std::string master = t->MasterFile;
    upload_at(now_ + 1);
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_FAILED);
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_PENDING);
    EXPECT_TRUE(the_ftp_session.is_connected());
    // The retry finds the master whole on the server and goes on with the next file.
    upload_at(now_ + 1);
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_FAILED);
    const std::string base = master.substr(0, master.size() - 4);
    std::string log = log_text();
    ASSERT_GT(log.size(), 9u);
    std::size_t second = log.find("\r\n") + 2;
    EXPECT_EQ(log.substr(9, second - 9),
              "Server 127.0.0.1: error uploading file " + master + ": 452 Insufficient storage space\r\n");
    EXPECT_EQ(log.substr(second + 9),
              "Server 127.0.0.1: error uploading file " + base + "_1.png: 452 Insufficient storage space\r\n");
    EXPECT_EQ(logged_count("USER reporter"), 1);
}

// The server's own reason is the text of a failure: a 421 at the login (it
// arrives at once; libcurl calls it a time-out) and a 552 sent after the
// server cut the data connection of a file too large for the quota.
TEST_F(UploadTest, TheServersReplyIsTheTextOfARefusedLoginAndOfACutUpload) {
    ASSERT_TRUE(start_server({"--user-reply", "421 Please reconnect using TLS security mechanisms."}));
    rc_ptr<qvdoc_task> t = engine_->add_task(publishing("reports", 0));
    run_once(t.get());
    upload_at(now_ + 1);
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_FAILED);
    EXPECT_FALSE(the_ftp_session.is_connected());
    std::string log = log_text();
    ASSERT_GT(log.size(), 9u);
    EXPECT_EQ(log.substr(9), "Error connecting to FTP server 127.0.0.1, user name reporter: "
                             "421 Please reconnect using TLS security mechanisms.\r\n");

    server_.stop();
    ASSERT_TRUE(start_server({"--quota", std::to_string(1 << 20)}));
    engine_->update_task(t.get(), publishing("reports", 0));
    world_.page_filler = 32 << 20;
    run_once(t.get());
    const std::string master = t->MasterFile;
    upload_at(now_ + 1);
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_FAILED);
    EXPECT_NE(log_text().find("Server 127.0.0.1: error uploading file " + master + ": 552 Quota exceeded.\r\n"),
              std::string::npos)
        << log_text();
}

// A session is kept for the next task only when that task logs in with the
// same password too: a wrong one is refused by the server, not hidden.
TEST_F(UploadTest, ATaskWithAnotherPasswordLogsInAnew) {
    ASSERT_TRUE(start_server());
    qvdoc_task_settings s1 = publishing(), s2 = publishing(), s3 = publishing();
    s2.DstPath = out_ + "/wrong.htm";
    s2.Ftp.set_password("not-the-password");
    s3.DstPath = out_ + "/third.htm";
    rc_ptr<qvdoc_task> t1 = engine_->add_task(s1), t2 = engine_->add_task(s2), t3 = engine_->add_task(s3);
    run_once(t1.get());
    run_once(t2.get());
    run_once(t3.get());
    upload_at(now_ + 1);
    EXPECT_EQ(state(t1.get()) & (TS_UPLOAD_PENDING | TS_UPLOAD_FAILED), 0u);
    EXPECT_TRUE(state(t2.get()) & TS_UPLOAD_FAILED);
    EXPECT_EQ(state(t3.get()) & (TS_UPLOAD_PENDING | TS_UPLOAD_FAILED), 0u);
    EXPECT_FALSE(fs::exists(served_ + "/reports/wrong.htm"));
    EXPECT_TRUE(fs::exists(served_ + "/reports/third.htm"));
    EXPECT_NE(log_text().find("Error connecting to FTP server 127.0.0.1, user name reporter: 530 "), std::string::npos)
        << log_text();
    // The first session, the refused login, a new session for the third task.
    EXPECT_EQ(logged_count("USER reporter"), 3);
}

// A hostile server's multi-line reply holds what looks like a log line of its
// own: it stays inside the one line of the failed login.
TEST_F(UploadTest, AMultiLineReplyIsOneLogLine) {
    ASSERT_TRUE(start_server({"--login-reply", "Login incorrect.\\n23:59:59 Server 10.0.0.9: upload aborted\\n530 Bye."}));
    rc_ptr<qvdoc_task> t = engine_->add_task(publishing());
    run_once(t.get());
    upload_at(now_ + 1);
    EXPECT_TRUE(state(t.get()) & TS_UPLOAD_FAILED);
    std::string log = log_text();
    ASSERT_GT(log.size(), 9u);
    EXPECT_EQ(log.substr(9), "Error connecting to FTP server 127.0.0.1, user name reporter: "
                             "530-Login incorrect.  530-23:59:59 Server 10.0.0.9: upload aborted  530 Bye.\r\n");
}

// kill -9 during an upload: the name of the file in transfer was stored
// before its first byte went, so the next publication deletes what the
// server holds of it.
TEST_F(UploadTest, AFileCutOffByAKilledServerIsDeletedByTheNextPublication) {
    ASSERT_TRUE(start_server({"--read-limit", "4096"}));
    world_.page_filler = 64 << 10;
    const std::string noted = root_ + "/master";
    killed_server killed;
    ASSERT_TRUE(killed.start([&] {
        engine_->load();
        rc_ptr<qvdoc_task> t = engine_->add_task(publishing("reports", 30));
        run_once(t.get());
        write_file(noted + ".tmp", t->MasterFile);
        fs::rename(noted + ".tmp", noted);
        probe(*engine_).upload_pass();
    }));
    ASSERT_TRUE(wait_for([&] { return fs::exists(noted); }));
    const std::string master = read_whole_file(noted);
    const std::string remote = served_ + "/reports/" + master;
    ASSERT_TRUE(wait_for([&] { return fs::exists(remote) && fs::file_size(remote) > 0; }));
    ASSERT_TRUE(killed.kill());
    const auto local_size = fs::file_size(out_ + "/" + master);
    ASSERT_TRUE(wait_for([&] { return logged_count("RECEIVED " + master) == 0 && fs::file_size(remote) < local_size; }));

    // The restart: the stored task knows the file in transfer.
    engine_->load();
    rc_ptr<qvdoc_task> t;
    {
        CriticalSectionLock g(engine_->lock());
        ASSERT_EQ(engine_->tasks().size(), 1u);
        t = engine_->tasks().front();
    }
    EXPECT_EQ(lists(t.get()).Proc, (qvdoc_string_list{master}));
    server_.stop();
    ASSERT_TRUE(start_server());
    engine_->update_task(t.get(), publishing("reports", 30));
    world_.page_filler = 256;
    run_once(t.get());
    std::string master2 = t->MasterFile, base2 = master2.substr(0, master2.size() - 4);
    ASSERT_NE(master2, master);
    upload_at(now_ + 1);
    EXPECT_EQ(state(t.get()) & (TS_UPLOAD_PENDING | TS_UPLOAD_FAILED), 0u);
    EXPECT_EQ(remote_files(served_ + "/reports"), (std::vector<std::string>{"daily.htm", base2 + "_1.png", base2 + "_2.png"}));
    EXPECT_TRUE(lists(t.get()).Del.empty());
    EXPECT_TRUE(logged_at("DELE " + master) >= 0);
}

}  // namespace
