// The mail agent run as the server runs it: one INI file as its argument, the
// account in wirepost.ini beside it (PAGEWELL_HOME), a real SMTP server on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/files.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

class WirepostTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ + "/home");
        fs::create_directories(root_ + "/spool");
        fs::create_directories(root_ + "/doc");
    }
    void TearDown() override {
        sink_.stop();
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream f(root_ + "/" + name, std::ios::binary);
        f << text;
    }
    void write_account(const std::string& server, const std::string& extra = "StartTLS=never ; test server\r\n") {
        write("home/wirepost.ini", "; accounts\r\n[plant]\r\nServer = " + server +
                                       "   ; loopback\r\nFrom=Reports <reports@plant.test>\r\n" + extra);
    }
    // Runs the agent on the INI text; its lines, and the exit code in code.
    // home: the PAGEWELL_HOME it gets, none when empty.
    std::vector<std::string> run(const std::string& ini, int& code, const std::string& agent = PW_WIREPOST,
                                 std::string home = "home") {
        write("mail.ini", ini);
        child_process p;
        std::vector<std::string> env;
        if (!home.empty()) env.push_back("PAGEWELL_HOME=" + root_ + "/" + home);
        EXPECT_TRUE(p.start({agent, root_ + "/mail.ini"}, env)) << p.error();
        EXPECT_TRUE(p.wait(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        code = p.exit_code();
        return p.take_lines();
    }
    std::string basic_ini() {
        return "[mail]\r\nProfile=plant\r\nPassword=\r\nAddr=ops@plant.test\r\nCC=\r\nBCC=\r\nDocBody=" + root_ +
               "/doc/REP_0001.html\r\nSubject=Shift report\r\nMessage=\r\n";
    }

    temp_folder tmp_;
    const std::string root_ = tmp_.path();
    smtp_sink sink_;
};

TEST_F(WirepostTest, SendsThePageWithInlineImagesTheMessageAndAttachments) {
    ASSERT_TRUE(sink_.start(root_ + "/spool"));
    write_account(sink_.url());
    const std::string page = "<HTML><BODY BACKGROUND=\"bg.png\"><IMG SRC=\"logo.gif\"><IMG SRC=\"REP_0001_1.png\"></BODY></HTML>\r\n";
    const std::string logo = std::string("GIF89a\x01\x00\x01\x00\x00\xff", 12);
    const std::string bg = std::string("\x89PNG\r\n\x1a\nbg", 10);
    const std::string trend = std::string("\x89PNG\r\n\x1a\ntrend", 13);
    write("doc/REP_0001.html", page);
    write("doc/logo.gif", logo);
    write("doc/bg.png", bg);
    write("doc/REP_0001_1.png", trend);
    write("doc/REP_0001.csv", "a;b\r\n1;2\r\n");
    write("doc/note.txt", "Good morning.\r\n");
    std::string long_subject;
    for (int i = 0; i < 8; ++i) long_subject += "Schicht\xc3\xbc" "bersicht Kessel " + std::to_string(i) + " ";
    long_subject += "\xe6\x97\xa5\xe6\x8a\xa5";
    int code = -2;
    auto lines = run("[mail]\r\nProfile=plant\r\nPassword=\r\nAddr=ops@plant.test; J\xc3\xbcrg Chief <chief@plant.test>\r\n"
                     "CC=cc@plant.test\r\nBCC=hidden@plant.test\r\nDocBody=" + root_ + "/doc/REP_0001.html\r\n"
                     "DynItem1=" + root_ + "/doc/REP_0001_1.png\r\nDynItem2=" + root_ + "/doc/REP_0001.csv\r\n"
                     "Subject=" + long_subject + "\r\nMessage=" + root_ + "/doc/note.txt\r\n"
                     "StatItem1=" + root_ + "/doc/bg.png\r\nStatItem2=" + root_ + "/doc/logo.gif\r\n", code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(lines.empty()) << lines[0];
    ASSERT_EQ(sink_.messages().size(), 1u);
    EXPECT_EQ(sink_.envelope(1), (std::vector<std::string>{"reports@plant.test", "ops@plant.test", "chief@plant.test",
                                                           "cc@plant.test", "hidden@plant.test"}));
    using S = smtp_sink;
    // Text parts travel as text: their line ends come back as the reader's LF.
    auto text = [](std::string t) {
        for (std::size_t i; (i = t.find("\r\n")) != std::string::npos;) t.erase(i, 1);
        return S::hex(t);
    };
    EXPECT_EQ(S::summary(sink_.messages()[0]),
              (std::vector<std::string>{
                  "From: Reports <reports@plant.test>",
                  "To: ops@plant.test, J\xc3\xbcrg Chief <chief@plant.test>",
                  "Cc: cc@plant.test",
                  "Subject: " + long_subject,
                  "multipart/mixed",
                  "  text/plain||inline||" + text("Good morning.\r\n"),
                  "  multipart/related",
                  "    text/html||inline||" + text(page),
                  "    image/png|<REP_0001_1.png>|inline|REP_0001_1.png|" + S::hex(trend),
                  "    image/png|<bg.png>|inline|bg.png|" + S::hex(bg),
                  "    image/gif|<logo.gif>|inline|logo.gif|" + S::hex(logo),
                  "  application/octet-stream||attachment|REP_0001.csv|" + S::hex("a;b\r\n1;2\r\n"),
              }));
}

TEST_F(WirepostTest, ARefusingServerIsOneLineAndAFailure) {
    ASSERT_TRUE(sink_.start(root_ + "/spool", true));
    write_account(sink_.url());
    write("doc/REP_0001.html", "<HTML></HTML>");
    int code = -2;
    auto lines = run(basic_ini(), code);
    EXPECT_EQ(code, 4);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("failed"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("550"), std::string::npos) << lines[0];
    EXPECT_TRUE(sink_.messages().empty());
}

TEST_F(WirepostTest, StartTlsIsRequiredUnlessTheAccountSaysOtherwise) {
    // The test server offers no STARTTLS: by default nothing may go out in the clear.
    ASSERT_TRUE(sink_.start(root_ + "/spool"));
    write_account(sink_.url(), "");
    write("doc/REP_0001.html", "<HTML></HTML>");
    int code = -2;
    auto lines = run(basic_ini(), code);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(sink_.messages().empty());

    write_account(sink_.url(), "StartTLS=optional\r\n");
    lines = run(basic_ini(), code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sink_.messages().size(), 1u);
}

TEST_F(WirepostTest, ProblemsBeforeSendingAreOneLineEach) {
    write("doc/REP_0001.html", "<HTML></HTML>");
    struct {
        const char* what;
        std::string account;  // wirepost.ini, or "-" for none
        std::string ini;
        int code;
        std::size_t lines;
    } cases[] = {
        {"no account file", "-", basic_ini(), 1, 1},
        {"no such profile", "[other]\r\nServer=smtp://127.0.0.1:1\r\n", basic_ini(), 1, 1},
        {"no server", "[plant]\r\nFrom=a@b.test\r\n", basic_ini(), 1, 1},
        {"not smtp", "[plant]\r\nServer=http://127.0.0.1:1\r\nFrom=a@b.test\r\n", basic_ini(), 1, 1},
        {"bad StartTLS", "[plant]\r\nServer=smtp://127.0.0.1:1\r\nFrom=a@b.test\r\nStartTLS=maybe\r\n", basic_ini(), 1, 1},
        {"no section", "[plant]\r\nServer=smtp://127.0.0.1:1\r\nFrom=a@b.test\r\n", "Profile=plant\r\n", 1, 1},
        {"no recipient", "[plant]\r\nServer=smtp://127.0.0.1:1\r\nFrom=a@b.test\r\n",
         "[mail]\r\nProfile=plant\r\nDocBody=" + root_ + "/doc/REP_0001.html\r\n", 1, 1},
        {"bad recipient", "[plant]\r\nServer=smtp://127.0.0.1:1\r\nFrom=a@b.test\r\n",
         "[mail]\r\nProfile=plant\r\nAddr=a@b.test> RCPT TO:<x@y\r\nDocBody=" + root_ + "/doc/REP_0001.html\r\n", 1, 1},
        {"missing files", "[plant]\r\nServer=smtp://127.0.0.1:1\r\nFrom=a@b.test\r\n",
         "[mail]\r\nProfile=plant\r\nAddr=a@b.test\r\nDocBody=" + root_ + "/doc/gone.html\r\nStatItem1=" + root_ +
             "/doc/gone.gif\r\n",
         2, 2},
    };
    for (const auto& c : cases) {
        if (c.account == "-")
            fs::remove(root_ + "/home/wirepost.ini");
        else
            write("home/wirepost.ini", c.account);
        int code = -2;
        auto lines = run(c.ini, code);
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(lines.size(), c.lines) << c.what;
    }

    child_process p;
    ASSERT_TRUE(p.start({PW_WIREPOST}));
    ASSERT_TRUE(p.wait(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(p.exit_code(), 1);
    EXPECT_EQ(p.take_lines().size(), 1u);
}

// Address lists read as RFC 5322 writes them: quoted and encoded display names,
// one mailbox an item; an item of another shape is refused by name and the
// mail goes to the others, with its own exit code.
TEST_F(WirepostTest, AddressListsAreMailboxesAndAnItemOfAnotherShapeIsRefused) {
    ASSERT_TRUE(sink_.start(root_ + "/spool"));
    write_account(sink_.url());
    write("doc/REP_0001.html", "<HTML></HTML>");
    struct {
        std::string addr;
        std::vector<std::string> envelope;  // the recipients
        std::string to;                     // the To header as read back
        std::vector<std::string> lines;
        int code;
    } cases[] = {
        {"\"Ops, shift 2\" <ops2@plant.test>, ops@plant.test", {"ops2@plant.test", "ops@plant.test"},
         "To: \"Ops, shift 2\" <ops2@plant.test>, ops@plant.test", {}, 0},
        {"=?UTF-8?B?SsO8cmc=?= <j@plant.test>; J. Smith <js@plant.test>", {"j@plant.test", "js@plant.test"},
         "To: J\xc3\xbcrg <j@plant.test>, \"J. Smith\" <js@plant.test>", {}, 0},
        {"ops3@plant.test  RCPT TO:<evil3@x.test>; ops@plant.test", {"ops@plant.test"}, "To: ops@plant.test",
         {"Invalid recipient address: ops3@plant.test  RCPT TO:<evil3@x.test>"}, 5},
        {"a@b@plant.test, <x@plant.test>, y@plant.test>, \"q\"@plant.test", {"x@plant.test"}, "To: x@plant.test",
         {"Invalid recipient address: a@b@plant.test", "Invalid recipient address: y@plant.test>",
          "Invalid recipient address: \"q\"@plant.test"},
         5},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        std::string ini = basic_ini();
        ini.replace(ini.find("Addr=ops@plant.test"), std::strlen("Addr=ops@plant.test"), "Addr=" + c.addr);
        int code = -2;
        EXPECT_EQ(run(ini, code), c.lines);
        EXPECT_EQ(code, c.code);
        ASSERT_EQ(sink_.messages().size(), static_cast<std::size_t>(++n));
        std::vector<std::string> envelope = c.envelope;
        envelope.insert(envelope.begin(), "reports@plant.test");
        EXPECT_EQ(sink_.envelope(n), envelope);
        EXPECT_EQ(smtp_sink::summary(sink_.messages()[n - 1]).at(1), c.to);
    }
}

// Every word of the help on where the account file is says the same, and the
// agent reads the file there: in PAGEWELL_HOME when it is set (not beside a
// copied agent), else beside the agent itself; without the file it names the
// path it tried.
TEST_F(WirepostTest, TheHelpSaysWhereTheAccountFileIsRead) {
    const std::string statement =
        "\"wirepost.ini\" in the folder that PAGEWELL_HOME names when it is set, else in the mail agent's own folder";
    const std::string open = "<span class=\"accounts\">";
    int mentions = 0;
    for (const auto& entry : fs::directory_iterator(PAGEWELL_SOURCE_DIR "/res/help")) {
        if (entry.path().extension() != ".html") continue;
        const std::string text = read_whole_file(entry.path().string());
        for (std::size_t at = text.find("wirepost.ini"); at != std::string::npos; at = text.find("wirepost.ini", at + 1)) {
            SCOPED_TRACE(entry.path().filename().string() + " at " + std::to_string(at));
            ++mentions;
            const std::size_t from = text.rfind(open, at);
            ASSERT_NE(from, std::string::npos) << "a mention outside the statement";
            const std::size_t to = text.find("</span>", from);
            ASSERT_LT(at, to) << "a mention outside the statement";
            std::string said = text.substr(from + open.size(), to - from - open.size());
            said = std::regex_replace(std::regex_replace(said, std::regex("<[^>]*>"), ""), std::regex("\\s+"), " ");
            EXPECT_EQ(said, statement);
        }
    }
    EXPECT_GE(mentions, 2) << "the help's index and the operator's page";

    // A copy of the agent in a folder of its own.
    fs::create_directories(root_ + "/agent");
    const std::string agent = root_ + "/agent/wirepost";
    fs::copy_file(PW_WIREPOST, agent);
    fs::permissions(agent, fs::perms::owner_all);
    std::optional<std::string> saved;
    if (const char* h = std::getenv("PAGEWELL_HOME")) saved = h;
    unsetenv("PAGEWELL_HOME");
    write("doc/REP_0001.html", "<HTML></HTML>");
    ASSERT_TRUE(sink_.start(root_ + "/spool"));
    struct {
        const char* home;  // empty: PAGEWELL_HOME not set
        const char* read;  // where the agent must read
        const char* other;
    } cases[] = {{"home", "home", "agent"}, {"", "agent", "home"}};
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("PAGEWELL_HOME ") + (*c.home ? c.home : "not set"));
        fs::remove(root_ + "/home/wirepost.ini");
        fs::remove(root_ + "/agent/wirepost.ini");
        int code = -2;
        auto lines = run(basic_ini(), code, agent, c.home);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Cannot read the account file " + root_ + "/" + c.read + "/wirepost.ini", 0), 0u) << lines[0];
        // The right file sends; one in the other place is not read.
        write(std::string(c.other) + "/wirepost.ini", "[other]\r\nServer=smtp://127.0.0.1:1\r\n");
        write(std::string(c.read) + "/wirepost.ini",
              "[plant]\r\nServer=" + sink_.url() + "\r\nFrom=reports@plant.test\r\nStartTLS=never\r\n");
        lines = run(basic_ini(), code, agent, c.home);
        EXPECT_EQ(code, 0) << (lines.empty() ? "" : lines[0]);
        EXPECT_EQ(sink_.messages().size(), ++sent);
    }
    if (saved) setenv("PAGEWELL_HOME", saved->c_str(), 1);
}

}  // namespace
