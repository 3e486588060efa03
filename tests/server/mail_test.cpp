// Mail delivery: the temporary INI file, the page's title and static images, the
// mail agent's run with its output and exit code in the daily log, and whole
// task runs mailed through Wirepost to an SMTP server on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/tempfile/tempfile.h"
#include "server/log.h"
#include "server/mail.h"
#include "server/run_factory.h"
#include "server/task_manager.h"
#include "server/temp_files.h"
#include "tests/support/files.h"
#include "tests/server/killed_server.h"
#include "tests/support/temp_env.h"
#include "tests/support/engine_probe.h"
#include "tests/support/smtp_sink.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a document folder and a TMPDIR of its own below root_, so that whatever mail
// delivery leaves behind can be listed in full. The agents are stub scripts in home_, where the
// daily log is written too, and the tests read results back from the log, the INI file and the
// folders.
class MailTest : public temp_env_test {
protected:
    void SetUp() override {
        temp_env_test::SetUp();
        doc_ = root_ + "/out";
        tmp_ = root_ + "/tmp";
        fs::create_directories(doc_);
        fs::create_directories(tmp_);
        const char* old = std::getenv("TMPDIR");
        // Keeps "not set" apart from "set but empty", so TearDown can unset the variable instead
        // of leaving it as an empty string.
        had_tmpdir_ = old != nullptr;
        // Copied before setenv, which may make the pointer from getenv invalid.
        if (old) old_tmpdir_ = old;
        setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        // The limit outlives a test, and AgentOutcomesReachTheDailyLog shortens it; without this
        // line later mails would run under the short limit.
        set_mail_agent_time_limit(k_default_mail_agent_time_limit);
        if (had_tmpdir_) setenv("TMPDIR", old_tmpdir_.c_str(), 1); else unsetenv("TMPDIR");
        temp_env_test::TearDown();
    }

    void write(const std::string& path, const std::string& text) {
        // Binary, so that the CR LF pairs in pages and INI files reach the disk as written.
        std::ofstream f(path, std::ios::binary);
        f << text;
    }
    // A stub agent in the program's folder (shell script).
    void write_agent(const std::string& name, const std::string& body) {
        std::string path = home_ + "/" + name;
        write(path, "#!/bin/sh\n" + body + "\n");
        // Adds the execute bit, without which the script could not be started as a program.
        fs::permissions(path, fs::perms::owner_all);
    }
    // The daily log's lines without their time stamps.
    std::vector<std::string> log_lines() {
        // Files are taken in directory order, which is unspecified, so the order of the lines is
        // certain only within one daily file.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(home_)) {
            if (e.path().filename().string().rfind("pwlog", 0) != 0) continue;
            std::istringstream in(read_whole_file(e.path()));
            for (std::string l; std::getline(in, l);) {
                if (!l.empty() && l.back() == '\r') l.pop_back();
                // The stamp "hh:mm:ss " takes 9 characters. A line no longer than that is kept
                // whole, so it still shows up in a comparison.
                out.push_back(l.size() > 9 ? l.substr(9) : l);
            }
        }
        return out;
    }
    // Every file under the temporary folder (the server's own folder there counts only with what it holds).
    std::vector<std::string> temp_files() {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(tmp_))
            if (!e.is_directory()) out.push_back(e.path().string());
        return out;
    }
    // The page to mail is MasterFile in the folder of DstPath, here doc_/report_0001.html. The job
    // does not create it: a test that needs a page writes it first.
    qvdoc_mail_job job(const std::string& agent = "agent.sh") {
        qvdoc_mail_job j;
        j.Mail.reset();
        j.Mail.Agent = agent;
        j.Mail.Profile = "plant";
        j.Mail.set_password("s3cret");
        j.Mail.AddrTo = "ops@plant.test";
        j.DstPath = doc_ + "/report.html";
        j.MasterFile = "report_0001.html";
        return j;
    }

    std::string doc_, tmp_, old_tmpdir_;
    bool had_tmpdir_ = false;
};

TEST_F(MailTest, IniHoldsTheKeysInOrderWithStaticImagesOnceAndOneLinePerValue) {
    // The title's line breaks are followed by text that looks like INI keys. Among the images are
    // one used twice, once inside a table, two with a folder in their path, one that the run
    // itself made, one that differs only in case, and tags with an empty SRC or none.
    write(doc_ + "/report_0001.html",
          "<HTML><HEAD><TITLE>Line 1\r\nMessage=/etc/passwd\rStatItem9=/etc/shadow</TITLE></HEAD>"
          "<BODY BACKGROUND=\"bg.gif\"><P><IMG SRC=\"logo.gif\"></P><TABLE><TR><TD><IMG SRC=\"logo.gif\">"
          "<IMG SRC=\"img/x.gif\"><IMG SRC=\"..\\up.gif\"><IMG SRC=\"report_0001_1.png\"><IMG SRC=\"Logo.gif\">"
          "<IMG SRC=\"\"><IMG></TD></TR></TABLE></BODY></HTML>");
    qvdoc_mail_job j = job();
    j.Mail.AddrCC = "cc@plant.test";
    j.Mail.AddrBCC = "b1@plant.test;b2@plant.test";
    j.Mail.MsgText = "/srv/msg.txt";
    j.Mail.Flags = 1;
    // Files made by the run become DynItem lines. The page also shows report_0001_1.png, which
    // therefore must not come back as a StatItem.
    j.CurrentFiles = {"report_0001_1.png", "report_0001_2.png"};

    temp_file file;
    ASSERT_TRUE(make_temp_ini_name(file));
    const std::string ini = file.path();
    // In the server's own folder, closed to others, in the temporary folder.
    EXPECT_EQ(fs::path(ini).parent_path(), fs::path(server_temp_folder()));
    EXPECT_EQ(fs::path(ini).parent_path().parent_path(), fs::path(tmp_));
    EXPECT_EQ(fs::status(server_temp_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::path(ini).filename().string().rfind("WRP", 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    // Checked before anything is written: the file must be closed to others before the password
    // goes in, not afterwards.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(write_mail_ini(file, j));
    EXPECT_EQ(read_whole_file(ini), "[mail]\r\n"
                          "Profile=plant\r\n"
                          "Password=s3cret\r\n"
                          "Addr=ops@plant.test\r\n"
                          "CC=cc@plant.test\r\n"
                          "BCC=b1@plant.test;b2@plant.test\r\n"
                          "DocBody=" + doc_ + "/report_0001.html\r\n"
                          "DynItem1=" + doc_ + "/report_0001_1.png\r\n"
                          "DynItem2=" + doc_ + "/report_0001_2.png\r\n"
                          "Subject=Line 1 Message=/etc/passwd StatItem9=/etc/shadow\r\n"
                          "Message=/srv/msg.txt\r\n"
                          "StatItem1=" + doc_ + "/bg.gif\r\n"
                          "StatItem2=" + doc_ + "/logo.gif\r\n"
                          "StatItem3=" + doc_ + "/Logo.gif\r\n");
    // Writing must not loosen the mode, for instance by putting a newly created file in place of
    // the first.
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A subject of its own wins over the title, and images only when asked for;
    // line breaks in settings cannot add keys either.
    j.Mail.Subject = "Daily\nDocBody=/etc/passwd";
    j.Mail.Flags = 0;
    j.CurrentFiles.clear();
    fs::remove(ini);
    temp_file second;
    ASSERT_TRUE(make_temp_ini_name(second));
    ASSERT_TRUE(write_mail_ini(second, j));
    std::string text = read_whole_file(second.path());
    // The line break in the setting has turned into a blank, so "DocBody=" stays part of the
    // subject's value and Message follows as the next key.
    EXPECT_NE(text.find("\r\nSubject=Daily DocBody=/etc/passwd\r\nMessage=/srv/msg.txt\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("StatItem"), std::string::npos);
    // No DynItem because CurrentFiles was emptied; the missing StatItem comes from Flags being 0.
    EXPECT_EQ(text.find("DynItem"), std::string::npos);
    fs::remove(second.path());
}

TEST_F(MailTest, PageWithoutTitleOrUnreadableGivesAnEmptySubjectAndNoImages) {
    qvdoc_mail_job j = job();
    j.Mail.Flags = 1;
    temp_file ini;
    ASSERT_TRUE(make_temp_ini_name(ini));
    ASSERT_TRUE(write_mail_ini(ini, j));  // no page at all
    std::string text = read_whole_file(ini.path());
    EXPECT_NE(text.find("\r\nSubject=\r\n"), std::string::npos);
    EXPECT_EQ(text.find("StatItem"), std::string::npos);

    write(doc_ + "/report_0001.html", "<HTML><HEAD></HEAD><BODY><IMG SRC=\"a.gif\"></BODY></HTML>");
    // Starts with a value so that the check below proves the call empties the title for a page
    // without one, and does not just leave it alone.
    std::string title = "old";
    qvdoc_string_list images;
    ASSERT_TRUE(collect_title_and_images(j, &title, &images));
    EXPECT_EQ(title, "");
    EXPECT_EQ(images, (qvdoc_string_list{"a.gif"}));
    // Both results are optional: with null for each the page is still read and the call succeeds.
    EXPECT_TRUE(collect_title_and_images(j, nullptr, nullptr));
    fs::remove(ini.path());
}

TEST_F(MailTest, StaticImagesOfADeeplyNestedPage) {
    std::string page = "<HTML><BODY>";
    // Far deeper than a walk that calls itself once per element could be sure to manage on a
    // thread's stack. The image at the bottom must be found, and so must the one after all the
    // closing tags, which shows that the walk comes back up and goes on.
    for (int i = 0; i < 100000; ++i) page += "<DIV>";
    page += "<IMG SRC=\"deep.gif\">";
    for (int i = 0; i < 100000; ++i) page += "</DIV>";
    page += "<IMG SRC=\"last.gif\"></BODY></HTML>";
    write(doc_ + "/report_0001.html", page);
    qvdoc_string_list images;
    ASSERT_TRUE(collect_title_and_images(job(), nullptr, &images));
    EXPECT_EQ(images, (qvdoc_string_list{"deep.gif", "last.gif"}));
}

TEST_F(MailTest, AgentOutcomesReachTheDailyLog) {
    // run_mail_agent is handed a finished INI by path, so these cases need neither a page nor a
    // task.
    std::string ini = tmp_ + "/given.ini";
    write(ini, "[mail]\r\n");
    write_agent("quiet.sh", "echo all fine; exit 0");
    // One line ending in CR LF and one with no line end at all: both must be logged, the first
    // without its CR.
    write_agent("two.sh", "printf 'first\\r\\nsecond'; exit 2");
    // Far more than a pipe holds, then a failure of its own: reported with its
    // code, not as a time-out.
    write_agent("chatty.sh", "i=0; while [ $i -lt 1000 ]; do echo \"line $i: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"; i=$((i+1)); done; exit 2");
    // Prints the number of arguments and the first one; "1:" and the path in the log prove that
    // the INI path is the sole argument.
    write_agent("args.sh", "echo \"$#:$1\"; exit 5");
    // exec puts sleep in the shell's place, so ending the agent ends the sleep too and no child is
    // left holding the output pipe open.
    write_agent("slow.sh", "echo waiting; exec sleep 30");
    fs::create_directories(root_ + "/tools");
    write(root_ + "/tools/elsewhere.sh", "#!/bin/sh\necho from tools; exit 6\n");
    fs::permissions(root_ + "/tools/elsewhere.sh", fs::perms::owner_all);

    // A bare name is looked up in home_, while a name with a path is used as it stands. Output is
    // logged when the agent fails: quiet.sh prints a line as well, but exits with 0 and leaves the
    // log empty. An empty name and a file that does not exist each give one line and no exit code
    // of an agent.
    struct {
        std::string agent;
        bool ok;
        std::vector<std::string> log;
    } cases[] = {
        {"quiet.sh", true, {}},
        {"two.sh", false,
         {"Mail agent message: first", "Mail agent message: second", "Mail agent 'two.sh' terminates with error code 2"}},
        {"args.sh", false, {"Mail agent message: 1:" + ini, "Mail agent 'args.sh' terminates with error code 5"}},
        {root_ + "/tools/elsewhere.sh", false,
         {"Mail agent message: from tools", "Mail agent '" + root_ + "/tools/elsewhere.sh' terminates with error code 6"}},
        {"", false, {"Invalid mail agent name: "}},
        {"missing.sh", false, {"Error starting mail agent: " + home_ + "/missing.sh, error code 2"}},
    };
    for (const auto& c : cases) {
        // Old logs go first, so that log_lines returns the lines of this case alone.
        for (const auto& e : fs::directory_iterator(home_))
            if (e.path().filename().string().rfind("pwlog", 0) == 0) fs::remove(e.path());
        EXPECT_EQ(run_mail_agent(job(c.agent), ini), c.ok) << c.agent;
        EXPECT_EQ(log_lines(), c.log) << c.agent;
    }

    for (const auto& e : fs::directory_iterator(home_))
        if (e.path().filename().string().rfind("pwlog", 0) == 0) fs::remove(e.path());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_mail_agent(job("chatty.sh"), ini));
    // A writer blocks once its pipe is full, so the agent can reach its own exit only if its
    // output is read while it runs.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Mail agent 'chatty.sh' terminates with error code 2");
    std::size_t logged = 0;
    // Stops before the last line, which is the exit message. Each earlier line counts with its
    // text after the prefix, plus one for the line end that the agent wrote.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_EQ(lines[i].rfind("Mail agent message: line ", 0), 0u) << lines[i];
        logged += lines[i].size() - std::strlen("Mail agent message: ") + 1;
    }
    EXPECT_LE(logged, k_mail_agent_log_bytes + 1);
    // The output is cut at k_mail_agent_log_bytes, and the cut may fall inside a line; the margin
    // of 120 leaves room for one line of the agent's output.
    EXPECT_GT(logged, k_mail_agent_log_bytes - 120);

    for (const auto& e : fs::directory_iterator(home_))
        if (e.path().filename().string().rfind("pwlog", 0) == 0) fs::remove(e.path());
    // Set only now, so that the cases above run under the default limit.
    set_mail_agent_time_limit(300);
    EXPECT_FALSE(run_mail_agent(job("slow.sh"), ini));
    // The agent's "waiting" is not logged: a time-out leaves this one line, without an exit code.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Mail agent was forcibly terminated because of timeout"}));
}

// Whole runs: the engine generates the page, its mail thread writes the INI and
// runs the agent.
class MailRunTest : public MailTest {
protected:
    // Of the images that the report names, only logo.gif is created. img/x.gif has a folder in its
    // path and is not mailed as a static image, so its absence does no harm.
    void SetUp() override {
        MailTest::SetUp();
        write(root_ + "/report.htm",
              "<HTML>\r\n<HEAD><TITLE>Boiler report</TITLE></HEAD>\r\n<BODY>\r\n<P><IMG SRC=\"logo.gif\"></P>\r\n"
              "<P><IMG SRC=\"logo.gif\"><IMG SRC=\"img/x.gif\"></P>\r\n</BODY>\r\n</HTML>\r\n");
        // The length is given because the data holds zero bytes; without it the string would end
        // at the first of them.
        write(doc_ + "/logo.gif", std::string("GIF89a\x01\x00\x01\x00", 10));
    }
    // A task that mails the report through the agent.
    qvdoc_task_settings mail_settings(const std::string& agent) {
        qvdoc_task_settings s;
        s.reset();
        s.SrcPath = root_ + "/report.htm";
        s.DstPath = doc_ + "/report.html";
        s.Flags = TF_MAIL;
        s.Mail.Agent = agent;
        return s;
    }
    // Works in two stages. The run is made by a direct scheduler_tick while the engine's threads
    // are not yet started, so the page and the pending mail can be checked at rest. Then the
    // threads start, and the task is polled until its mail is over. The threads are stopped before
    // the task is returned, so the caller looks at a settled state.
    rc_ptr<qvdoc_task> run_task_with_mail(qvdoc_task_manager& engine, const std::string& agent,
                                          const std::string& to = "ops@plant.test", const std::string& cc = "") {
        engine.load();
        qvdoc_task_settings s = mail_settings(agent);
        s.Mail.Profile = "plant";
        s.Mail.AddrTo = to;
        s.Mail.AddrCC = cc;
        s.Mail.Flags = 1;
        rc_ptr<qvdoc_task> task = engine.add_task(s);
        engine.run_now(task.get(), false);
        engine.scheduler_tick();
        {
            CriticalSectionLock guard(engine.lock());
            EXPECT_FALSE(task->MasterFile.empty());
            EXPECT_TRUE(task->State & TS_MAIL_PENDING);
            // Read now: once mailed, the page may become an old file and go.
            page_ = read_whole_file(doc_ + "/" + task->MasterFile);
        }
        probe(engine).start_threads();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            {
                CriticalSectionLock guard(engine.lock());
                // Both flags are tested under one lock: the mail is over when the task neither
                // waits for it nor is in the middle of it.
                if (!(task->State & (TS_MAIL_PENDING | TS_MAILING))) break;
            }
            if (std::chrono::steady_clock::now() > end) {
                // Leaves the loop instead of returning, so that the threads are stopped after a
                // time-out as well.
                ADD_FAILURE() << "the mail did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        probe(engine).stop_threads();
        return task;
    }
    // A server in a child process whose mail agent is held in DATA by the sink
    // (started with a hold file), ready to be killed; false when it never got there.
    bool start_server_held_in_its_mail(killed_server& server) {
        bool started = server.start([&] {
            pagewell_run_factory factory;
            qvdoc_task_manager engine(&factory);
            engine.start();
            qvdoc_task_settings s = mail_settings(PW_WIREPOST);
            s.Mail.Profile = "plant";
            s.Mail.AddrTo = "ops@plant.test";
            s.Mail.set_password("s3cret-mail");
            rc_ptr<qvdoc_task> task = engine.add_task(s);
            engine.run_now(task.get(), false);
            // Waits inside the body on purpose: if it returned, the destructors of engine and
            // factory would run in the child and could clear away the very files the tests look
            // for.
            for (;;) ::pause();
        });
        // At most 1200 waits of 50 ms, one minute in all; not entered when the fork failed.
        for (int i = 0; started && i < 1200 && !fs::exists(root_ + "/spool/holding"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return started && fs::exists(root_ + "/spool/holding");
    }
    // Takes the engine's lock because the engine's threads change State while the tests poll it.
    std::uint32_t state_of(qvdoc_task_manager& engine, qvdoc_task* task) {
        CriticalSectionLock guard(engine.lock());
        return task->State;
    }
    smtp_sink sink_;
    std::string page_;  // the run's page as generated
};

TEST_F(MailRunTest, ARunIsMailedWithThePageAndEachStaticImageOnce) {
    fs::create_directories(root_ + "/spool");
    ASSERT_TRUE(sink_.start(root_ + "/spool"));
    // The section name must equal the task's Mail.Profile, "plant"; the port of the sink differs
    // from run to run, so the file is written after the sink has started.
    write(home_ + "/wirepost.ini", "[plant]\r\nServer=" + sink_.url() + "\r\nFrom=reports@plant.test\r\nStartTLS=never\r\n");
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    rc_ptr<qvdoc_task> task = run_task_with_mail(engine, PW_WIREPOST);
    EXPECT_EQ(state_of(engine, task.get()) & TS_MAIL_FAILED, 0u);
    // log_lines()[0] is evaluated only when the check fails, and then there is at least one line.
    EXPECT_TRUE(log_lines().empty()) << log_lines()[0];
    ASSERT_TRUE(sink_.wait_for(1));
    std::string page = page_;
    // Drops the CR of each CR LF pair, as the page is compared with LF line ends. Every round
    // removes one CR, so searching from the start again comes to an end.
    for (std::size_t i; (i = page.find("\r\n")) != std::string::npos;) page.erase(i, 1);
    auto summary = smtp_sink::summary(sink_.messages()[0]);
    // The page names its image by the image's Content-ID.
    ASSERT_EQ(summary.size(), 7u);
    // summary[6] is the image part, "image/gif|<id>|inline|logo.gif|...". The offset of 2 skips
    // "|<", leaving the bare Content-ID.
    const std::size_t open = summary[6].find("|<"), close = summary[6].find(">|");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos);
    const std::string cid = summary[6].substr(open + 2, close - open - 2);
    EXPECT_EQ(cid.rfind("part1.", 0), 0u) << cid;
    // Makes the same change in the expected page that the agent makes in the mailed one, whether
    // the generated page quotes the attribute or not. The replacement contains neither search
    // text, so the inner loop ends. Both uses of logo.gif get the same ID, as the image is
    // attached once.
    for (const std::string written : {"=\"logo.gif\"", "=logo.gif"})
        for (std::size_t i; (i = page.find(written)) != std::string::npos;) page.replace(i, written.size(), "=\"cid:" + cid + "\"");
    EXPECT_EQ(summary, (std::vector<std::string>{
                           "From: reports@plant.test",
                           "To: ops@plant.test",
                           "Subject: Boiler report",
                           "multipart/mixed",
                           "  multipart/related",
                           "    text/html||inline||" + smtp_sink::hex(page),
                           "    image/gif|<" + cid + ">|inline|logo.gif|" + smtp_sink::hex(std::string("GIF89a\x01\x00\x01\x00", 10)),
                       }));
    // Checked before engine.stop(), so it is the end of the mail that removes the INI, not the end
    // of the engine.
    EXPECT_TRUE(temp_files().empty());
    engine.stop();
}

// An address field that smuggles a command of its own: the item is no
// address, so it is refused and named in the log, and the mail goes to the
// other recipients only.
TEST_F(MailRunTest, AnItemThatIsNoAddressIsRefusedAndTheOthersStillGo) {
    fs::create_directories(root_ + "/spool");
    ASSERT_TRUE(sink_.start(root_ + "/spool"));
    write(home_ + "/wirepost.ini", "[plant]\r\nServer=" + sink_.url() + "\r\nFrom=reports@plant.test\r\nStartTLS=never\r\n");
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    // The To field holds an address with a line break and an SMTP command behind it. The Cc name
    // has a comma inside quotes, which must not split it into two recipients.
    rc_ptr<qvdoc_task> task =
        run_task_with_mail(engine, PW_WIREPOST, "ops3@plant.test\r\nRCPT TO:<evil3@x.test>", "\"Ops, shift 2\" <ops2@plant.test>");
    ASSERT_TRUE(sink_.wait_for(1));
    // The envelope lists the sender first and then the recipients the sink accepted; the smuggled
    // one is not among them.
    EXPECT_EQ(sink_.envelope(1), (std::vector<std::string>{"reports@plant.test", "ops2@plant.test"}));
    auto summary = smtp_sink::summary(sink_.messages()[0]);
    ASSERT_GE(summary.size(), 2u);
    EXPECT_EQ(summary[1], "Cc: \"Ops, shift 2\" <ops2@plant.test>");
    for (const auto& l : summary) EXPECT_EQ(l.find("evil3"), std::string::npos) << l;
    // The mail counts as failed although it reached a recipient: the agent reports a partial
    // delivery by a code other than 0, and the task keeps that as a failure.
    EXPECT_TRUE(state_of(engine, task.get()) & TS_MAIL_FAILED);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "Mail agent message: Invalid recipient address: ops3@plant.test  RCPT TO:<evil3@x.test>",
                               "Mail agent '" PW_WIREPOST "' terminates with error code 5"}));
    engine.stop();
}

// kill -9 while the agent sends: the INI with the password stays behind only
// until the same server starts again; the agent, left on its own, still
// delivers the mail once, and the restarted server sends nothing again.
TEST_F(MailRunTest, AServerKilledWhileItsAgentSendsLeavesNoPasswordFileAfterItsRestart) {
    fs::create_directories(root_ + "/spool");
    const std::string release = root_ + "/release";
    // With a release file the sink holds the mail until that file exists, which keeps the agent
    // alive and busy while its server is killed.
    ASSERT_TRUE(sink_.start(root_ + "/spool", false, release));
    write(home_ + "/wirepost.ini", "[plant]\r\nServer=" + sink_.url() + "\r\nFrom=reports@plant.test\r\nStartTLS=never\r\n");
    // A print folder of an earlier killed instance, and a file of someone
    // else's beside the server's folder.
    ASSERT_FALSE(server_temp_folder().empty());
    fs::create_directories(server_temp_folder() + "/pagewell-print-old");
    write(server_temp_folder() + "/pagewell-print-old/page.pdf", "%PDF");
    // Carries the prefix of the INI files but lies outside the server's folder: the clean-up must
    // go by place, not by name alone.
    write(tmp_ + "/WRPother.tmp", "not the server's");

    killed_server server;
    ASSERT_TRUE(start_server_held_in_its_mail(server));
    // The agent is in the middle of sending; the killed server's INI and its
    // print folder lie in the server's folder.
    ASSERT_TRUE(server.kill());
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(server_temp_folder())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> left = entries();
    ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
    // Names are sorted by byte value, which puts capitals first: "WRP..." comes before
    // "pagewell-print-...".
    EXPECT_EQ(left[0].rfind("WRP", 0), 0u);
    EXPECT_EQ(left[1].rfind("pagewell-print-", 0), 0u);
    EXPECT_NE(left[1], "pagewell-print-old") << "removed when the killed server started";
    // Shows that there is something to clean up; otherwise the checks after the restart would pass
    // for nothing.
    EXPECT_NE(read_whole_file(server_temp_folder() + "/" + left[0]).find("Password=s3cret-mail"), std::string::npos);

    {
        pagewell_run_factory factory;
        qvdoc_task_manager engine(&factory);
        engine.start();
        // Only the new instance's own print folder.
        for (const auto& name : entries()) {
            // None of the killed server's names may remain. The new engine has made a print folder
            // already, and this is told from the old one by its name.
            EXPECT_EQ(std::find(left.begin(), left.end(), name), left.end()) << name;
            EXPECT_EQ(name.rfind("pagewell-print-", 0), 0u) << name;
        }
        EXPECT_EQ(read_whole_file(tmp_ + "/WRPother.tmp"), "not the server's");
        // The agent goes on only now, with the restarted server running, so a second sending by
        // that server would reach the same sink.
        write(release, "");
        ASSERT_TRUE(sink_.wait_for(1));
        // Longer than a mail pass: nothing is sent a second time.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        engine.stop();
    }
    EXPECT_EQ(sink_.messages().size(), 1u);
    EXPECT_EQ(sink_.envelope(1), (std::vector<std::string>{"reports@plant.test", "ops@plant.test"}));
    // Taken after engine.stop(), so the new server has left nothing either, while the file that is
    // not the server's is still there.
    EXPECT_EQ(temp_files(), (std::vector<std::string>{tmp_ + "/WRPother.tmp"}));
}

// The same kill when the private folder's name is taken and the files went to
// TMPDIR: the killed server recorded them, and its restart removes them too.
TEST_F(MailRunTest, FilesOfAKilledServerInTheFallbackFolderGoAtItsRestart) {
    fs::create_directories(root_ + "/spool");
    const std::string release = root_ + "/release";
    ASSERT_TRUE(sink_.start(root_ + "/spool", false, release));
    write(home_ + "/wirepost.ini", "[plant]\r\nServer=" + sink_.url() + "\r\nFrom=reports@plant.test\r\nStartTLS=never\r\n");
    // Someone's link holds the private folder's name; TMPDIR itself is sticky, so safe.
    fs::create_directories(root_ + "/elsewhere");
    // keyed_name with run_ gives the name the server would use for its private folder. A link
    // already stands there, so server_temp_folder() returns an empty path and the files go
    // straight to TMPDIR.
    fs::create_directory_symlink(root_ + "/elsewhere", tmp_ + "/" + keyed_name("pagewell-", run_));
    ASSERT_TRUE(server_temp_folder().empty());
    // With the sticky bit, users can create files here but cannot remove or rename each other's,
    // which the fallback to TMPDIR relies on.
    ASSERT_EQ(::chmod(tmp_.c_str(), 01777), 0);
    write(tmp_ + "/WRPother.tmp", "not the server's");
    // Lists the server's own entries at the top of TMPDIR by their prefixes and leaves out the
    // planted WRPother.tmp, which shares one of them.
    auto ours = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp_)) {
            std::string n = e.path().filename().string();
            if (n.rfind("WRP", 0) == 0 && n != "WRPother.tmp") names.push_back(n);
            if (n.rfind("pagewell-print-", 0) == 0) names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    };

    killed_server server;
    ASSERT_TRUE(start_server_held_in_its_mail(server));
    ASSERT_TRUE(server.kill());
    std::vector<std::string> left = ours();
    // The INI and the print folder; the INI sorts first, because "W" comes before "p".
    ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
    EXPECT_NE(read_whole_file(tmp_ + "/" + left[0]).find("Password=s3cret-mail"), std::string::npos);

    {
        pagewell_run_factory factory;
        qvdoc_task_manager engine(&factory);
        engine.start();
        // The restarted engine may have a print folder of its own here, so only the old names are
        // ruled out until it has stopped.
        for (const auto& name : ours()) EXPECT_EQ(std::find(left.begin(), left.end(), name), left.end()) << name;
        engine.stop();
    }
    EXPECT_TRUE(ours().empty()) << ::testing::PrintToString(ours());
    EXPECT_EQ(read_whole_file(tmp_ + "/WRPother.tmp"), "not the server's");
    // Nothing was written through the link, nor was the folder behind it taken for the server's
    // own.
    EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
    // Lets the agent, which the sink still holds, finish its mail.
    write(release, "");
}

// A TMPDIR another local user may change (open to all without the sticky bit,
// or owned by them) while that user holds the private folder's name: the
// server says so and keeps its files in the private runtime folder, so the
// other user, replacing every WRP file in TMPDIR with one of their own as it
// appears, never gets the mail's INI. The other user is "nobody" through setpriv.
TEST_F(MailRunTest, AnUnsafeTmpdirIsRefusedAndNoOtherUserGetsTheIni) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second local user through setpriv";
    constexpr uid_t k_other = 65534;
    fs::create_directories(root_ + "/spool");
    ASSERT_TRUE(sink_.start(root_ + "/spool"));
    write(home_ + "/wirepost.ini", "[plant]\r\nServer=" + sink_.url() + "\r\nFrom=reports@plant.test\r\nStartTLS=never\r\n");
    const std::string stolen = root_ + "/stolen";
    fs::create_directories(stolen);
    // The second user must be able to pass through root_ to reach TMPDIR and the folder for his
    // copies, and to create files in the latter.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(stolen.c_str(), 0777), 0);
    // Takes the private folder's name with a directory owned by the second user, so that the
    // server has to look for another place.
    const std::string squat = tmp_ + "/" + keyed_name("pagewell-", run_);
    fs::create_directories(squat);
    ASSERT_EQ(::chown(squat.c_str(), k_other, k_other), 0);
    // Creates "ready" once it runs, then looks through the folder about every millisecond. A WRP
    // file it finds is replaced by an empty one of its own, and anything later written to that
    // file is copied to the second folder. O_EXCL makes the replacement fail if the name has been
    // taken again in the meantime.
    const char* attacker =
        "import os, sys, time\n"
        "d, out = sys.argv[1], sys.argv[2]\n"
        "planted = set()\n"
        "open(os.path.join(out, 'ready'), 'w').close()\n"
        "while True:\n"
        "    for n in os.listdir(d):\n"
        "        if n.startswith('WRP') and n not in planted:\n"
        "            try:\n"
        "                os.unlink(os.path.join(d, n))\n"
        "                os.close(os.open(os.path.join(d, n), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))\n"
        "                planted.add(n)\n"
        "            except OSError:\n"
        "                pass\n"
        "    for n in planted:\n"
        "        try:\n"
        "            data = open(os.path.join(d, n)).read()\n"
        "            if data:\n"
        "                open(os.path.join(out, n), 'w').write(data)\n"
        "        except OSError:\n"
        "            pass\n"
        "    time.sleep(0.001)\n";
    // The line member is the part of the log message that differs: the reason, set between the
    // folder's name and the place used instead.
    struct {
        const char* what;
        unsigned mode;
        bool owned_by_other;
        std::string line;
    } cases[] = {{"open to all", 0777, false, "is open to other users"},
                 {"owned by the other user", 0755, true, "cannot be used: owned by another user"}};
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(tmp_.c_str(), c.mode), 0);
        // Mode and owner are both set for every case, so the second does not inherit the first
        // one's.
        ASSERT_EQ(::chown(tmp_.c_str(), c.owned_by_other ? k_other : 0, c.owned_by_other ? k_other : 0), 0);
        // Left by the case before; with it still there, the wait below would not wait for the new
        // process.
        fs::remove(stolen + "/ready");
        child_process other;
        // --clear-groups drops root's supplementary groups, which a mere change of user and group
        // would leave in place.
        ASSERT_TRUE(other.start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PW_PYTHON, "-c",
                                 attacker, tmp_, stolen}));
        for (int i = 0; i < 600 && !fs::exists(stolen + "/ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(stolen + "/ready"));
        for (const auto& e : fs::directory_iterator(home_))
            if (e.path().filename().string().rfind("pwlog", 0) == 0) fs::remove(e.path());

        pagewell_run_factory factory;
        qvdoc_task_manager engine(&factory);
        rc_ptr<qvdoc_task> task = run_task_with_mail(engine, PW_WIREPOST);
        engine.stop();
        // Ended after the engine, so the second user was watching during the whole run and its
        // clean-up.
        other.kill();
        EXPECT_EQ(state_of(engine, task.get()) & TS_MAIL_FAILED, 0u);
        // The sink lives through both cases and counts on: one mail after the first, two after the
        // second.
        ASSERT_TRUE(sink_.wait_for(++sent));
        auto lines = log_lines();
        ASSERT_FALSE(lines.empty());
        // The message may be logged more than once, so every line is compared instead of their
        // number.
        for (const auto& l : lines)
            EXPECT_EQ(l, "Temporary folder " + tmp_ + " " + c.line + ": temporary files go to " + run_);
        // "[mail]" is the first line of an INI, so a copy containing it would show that the
        // settings were read. The empty "ready" file is read here too and passes.
        for (const auto& e : fs::directory_iterator(stolen))
            EXPECT_EQ(read_whole_file(e.path()).find("[mail]"), std::string::npos) << e.path();
        // A WRP name would show either a file of the server's or a replacement for one, as the
        // other process creates such files only where it has found one.
        for (const auto& e : fs::directory_iterator(tmp_))
            EXPECT_EQ(e.path().filename().string().rfind("WRP", 0), std::string::npos) << e.path();
        // The INI went to the runtime folder, and from there once the agent had ended.
        for (const auto& e : fs::directory_iterator(run_))
            EXPECT_EQ(e.path().filename().string().rfind("WRP", 0), std::string::npos) << e.path();
    }
}

TEST_F(MailRunTest, ARefusingServerFailsTheMailWithTheAgentsLinesInTheLog) {
    fs::create_directories(root_ + "/spool");
    // The second argument makes the sink refuse recipients.
    ASSERT_TRUE(sink_.start(root_ + "/spool", true));
    write(home_ + "/wirepost.ini", "[plant]\r\nServer=" + sink_.url() + "\r\nFrom=reports@plant.test\r\nStartTLS=never\r\n");
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    rc_ptr<qvdoc_task> task = run_task_with_mail(engine, PW_WIREPOST);
    EXPECT_TRUE(state_of(engine, task.get()) & TS_MAIL_FAILED);
    auto lines = log_lines();
    // One line for the refused address, one for the mail as a whole and one for the exit. The code
    // is 4 here, where nobody was accepted, against 5 where some recipients still got the mail.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Mail agent message: Recipient refused by the server: ops@plant.test: 550 5.7.1 Recipient refused");
    EXPECT_NE(lines[1].find("no recipient was accepted (server reply 550 5.7.1 Recipient refused)"), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2], "Mail agent '" PW_WIREPOST "' terminates with error code 4");
    EXPECT_TRUE(sink_.messages().empty());
    EXPECT_TRUE(temp_files().empty());
    engine.stop();
}

// One recipient the server refuses costs only that one: the others get the
// mail, and the log names the refused address with the server's reply.
TEST_F(MailRunTest, ARecipientTheServerRefusesIsNamedAndTheOthersGetTheMail) {
    fs::create_directories(root_ + "/spool");
    ASSERT_TRUE(sink_.start(root_ + "/spool", false, "", {"--refuse-address", "bad@x.test"}));
    write(home_ + "/wirepost.ini", "[plant]\r\nServer=" + sink_.url() + "\r\nFrom=reports@plant.test\r\nStartTLS=never\r\n");
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    // To holds two addresses parted by a comma and Cc a third. The refused one stands between the
    // others, so going on after a refusal is tested as well.
    rc_ptr<qvdoc_task> task = run_task_with_mail(engine, PW_WIREPOST, "a@x.test, bad@x.test", "c@x.test");
    ASSERT_TRUE(sink_.wait_for(1));
    EXPECT_EQ(sink_.envelope(1), (std::vector<std::string>{"reports@plant.test", "a@x.test", "c@x.test"}));
    // Two of three recipients were served, yet the task is marked as failed, so that the refused
    // address does not go unnoticed.
    EXPECT_TRUE(state_of(engine, task.get()) & TS_MAIL_FAILED);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "Mail agent message: Recipient refused by the server: bad@x.test: 550 5.1.1 User unknown",
                               "Mail agent '" PW_WIREPOST "' terminates with error code 5"}));
    EXPECT_TRUE(temp_files().empty());
    engine.stop();
}

TEST_F(MailRunTest, TheIniIsPrivateWhileTheAgentRunsAndGoneAfterIt) {
    // The agent notes its INI file, its mode and a copy, then fails with much output.
    write_agent("note.sh", "echo \"$1\" > \"$PAGEWELL_HOME/ini-path\"; stat -c %a \"$1\" > \"$PAGEWELL_HOME/ini-mode\"; "
                           "cp \"$1\" \"$PAGEWELL_HOME/ini-copy\"; head -c 102400 /dev/zero | tr '\\0' 'y' | fold -w 100; exit 2");
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    rc_ptr<qvdoc_task> task = run_task_with_mail(engine, "note.sh");
    EXPECT_TRUE(state_of(engine, task.get()) & TS_MAIL_FAILED);
    // at(0) throws when the agent has left no note, which fails the test instead of reading past
    // the end.
    std::string path = smtp_sink::lines_of(home_ + "/ini-path").at(0);
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(server_temp_folder()));
    EXPECT_EQ(smtp_sink::lines_of(home_ + "/ini-mode"), (std::vector<std::string>{"600"}));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(temp_files().empty());
    std::string copy = read_whole_file(home_ + "/ini-copy");
    EXPECT_NE(copy.find("\r\nSubject=Boiler report\r\n"), std::string::npos) << copy;
    // logo.gif stands in the page twice and gets one StatItem; img/x.gif gets none, so there is no
    // second one.
    EXPECT_NE(copy.find("\r\nStatItem1=" + doc_ + "/logo.gif\r\n"), std::string::npos) << copy;
    EXPECT_EQ(copy.find("StatItem2"), std::string::npos) << copy;
    auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Mail agent 'note.sh' terminates with error code 2");
    // The long output must be read to its end, not mistaken for an agent that hangs.
    for (const auto& l : lines) EXPECT_EQ(l.find("timeout"), std::string::npos) << l;
    engine.stop();
}

TEST_F(MailRunTest, APageGeneratedDuringTheMailIsMailedInALaterPass) {
    // The first mail waits until the test has made a new run of the task.
    write_agent("hold.sh", "grep DocBody \"$1\" >> \"$PAGEWELL_HOME/mailed\"; "
                           "if [ ! -e \"$PAGEWELL_HOME/held\" ]; then touch \"$PAGEWELL_HOME/held\"; "
                           "i=0; while [ ! -e \"$PAGEWELL_HOME/go\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; fi; exit 0");
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    engine.load();
    rc_ptr<qvdoc_task> task = engine.add_task(mail_settings("hold.sh"));
    engine.run_now(task.get(), false);
    engine.scheduler_tick();
    std::string first;
    std::uint32_t first_seq;
    {
        // Noted before the threads start; the second run is recognised by a sequence number other
        // than this one.
        CriticalSectionLock guard(engine.lock());
        first = task->MasterFile;
        first_seq = task->SeqNo;
    }
    probe(engine).start_threads();
    // Polls up to 600 times at 50 ms, 30 seconds in all, and asks once more at the end, so the
    // result is the state at return. Conditions that read the task must take the engine's lock
    // themselves.
    auto wait_until = [](auto done) {
        for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return done();
    };
    ASSERT_TRUE(wait_until([&] { return fs::exists(home_ + "/held"); }));
    // Asked for while the agent is still busy with the first page, so generation has to go on
    // beside a running mail.
    engine.run_now(task.get(), false);
    ASSERT_TRUE(wait_until([&] {
        CriticalSectionLock guard(engine.lock());
        // A new sequence number alone is not enough: the run must also have left TS_GENERATING, or
        // the agent might be released before the second page is done.
        return task->SeqNo != first_seq && !(task->State & TS_GENERATING);
    }));
    write(home_ + "/go", "");
    // Waits for both agent calls and then for the flags to clear, as the agent writes its line
    // before the task's mail state is settled.
    ASSERT_TRUE(wait_until([&] { return smtp_sink::lines_of(home_ + "/mailed").size() == 2 && !(state_of(engine, task.get()) & (TS_MAIL_PENDING | TS_MAILING)); }));
    probe(engine).stop_threads();
    std::string second;
    {
        CriticalSectionLock guard(engine.lock());
        second = task->MasterFile;
    }
    EXPECT_NE(first, second);
    // The first mail kept the page it began with although the task had moved on, and the second
    // run got a mail of its own. The CR is still there because grep cuts the INI's CR LF lines at
    // LF.
    EXPECT_EQ(smtp_sink::lines_of(home_ + "/mailed"),
              (std::vector<std::string>{"DocBody=" + doc_ + "/" + first + "\r", "DocBody=" + doc_ + "/" + second + "\r"}));
    EXPECT_EQ(state_of(engine, task.get()) & TS_MAIL_FAILED, 0u);
    engine.stop();
}

TEST_F(MailRunTest, AMailSwitchedOffAfterTheRunIsDroppedSilently) {
    // Leaves a file behind if it is started at all, so its absence proves that the agent did not
    // run.
    write_agent("never.sh", "touch \"$PAGEWELL_HOME/ran\"; exit 0");
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    engine.load();
    rc_ptr<qvdoc_task> task = engine.add_task(mail_settings("never.sh"));
    engine.run_now(task.get(), false);
    engine.scheduler_tick();
    {
        CriticalSectionLock guard(engine.lock());
        ASSERT_TRUE(task->State & TS_MAIL_PENDING);
        // Switched off behind the engine's back, as a task loaded with the flag cleared would be.
        task->Flags &= ~TF_MAIL;
        task->State &= ~TS_CHANGED;
    }
    probe(engine).start_threads();
    // Waits up to a minute for the mail thread to pick the task up and drop its mail; a time-out
    // shows in the check of the flags below.
    for (int i = 0; i < 1200; ++i) {
        if (!(state_of(engine, task.get()) & TS_MAIL_PENDING)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    probe(engine).stop_threads();
    // A dropped mail is not a failed one: the pending flag goes and no failure is recorded.
    EXPECT_EQ(state_of(engine, task.get()) & (TS_MAIL_PENDING | TS_MAILING | TS_MAIL_FAILED), 0u);
    EXPECT_FALSE(fs::exists(home_ + "/ran"));
    EXPECT_TRUE(log_lines().empty());
    engine.stop();
}

}  // namespace
