// The mail agent run as the server runs it: one INI file as its argument, the
// account in wirepost.ini beside it (PAGEWELL_HOME), a real SMTP server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <regex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/dumpable.h"
#include "tests/support/files.h"
#include "tests/support/help_statements.h"
#include "tests/support/loopback_listener.h"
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
    // home: the PAGEWELL_HOME it gets, none when empty; waits: PAGEWELL_SMTP_WAITS, none when empty.
    std::vector<std::string> run(const std::string& ini, int& code, const std::string& agent = PW_WIREPOST,
                                 std::string home = "home", const std::string& waits = "") {
        write("mail.ini", ini);
        child_process p;
        std::vector<std::string> env;
        if (!home.empty()) env.push_back("PAGEWELL_HOME=" + root_ + "/" + home);
        if (!waits.empty()) env.push_back("PAGEWELL_SMTP_WAITS=" + waits);
        EXPECT_TRUE(p.start({agent, root_ + "/mail.ini"}, env)) << p.error();
        EXPECT_TRUE(p.wait(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        code = p.exit_code();
        return p.take_lines();
    }
    // What a mail must be on the wire whatever its names: 7-bit, no line
    // longer than 78 characters (RFC 5322 2.1.1; base64 and quoted-printable
    // lines are 76).
    static void expect_plain_lines(const std::string& eml) {
        std::istringstream in(read_whole_file(eml));
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            ++n;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            EXPECT_LE(line.size(), 78u) << "line " << n << ": " << line;
            EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
                << "line " << n << ": " << line;
        }
    }
    // The text that this mail's Content-IDs share: "<part1.UNIQUE@domain>".
    static std::string content_id_unique(const std::vector<std::string>& summary) {
        for (const auto& line : summary) {
            std::size_t at = line.find("|<part1.");
            if (at != std::string::npos) return line.substr(at + 8, line.find('@', at) - at - 8);
        }
        return "";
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
    // Each image has a Content-ID of its own, in the order of the mail's
    // items, and the page names the images by them.
    const auto summary = S::summary(sink_.messages()[0]);
    const std::string unique = content_id_unique(summary);
    auto cid = [&](int n) { return "part" + std::to_string(n) + "." + unique + "@plant.test"; };
    const std::string sent_page = "<HTML><BODY BACKGROUND=\"cid:" + cid(2) + "\"><IMG SRC=\"cid:" + cid(3) +
                                  "\"><IMG SRC=\"cid:" + cid(1) + "\"></BODY></HTML>\r\n";
    EXPECT_EQ(summary,
              (std::vector<std::string>{
                  "From: Reports <reports@plant.test>",
                  "To: ops@plant.test, J\xc3\xbcrg Chief <chief@plant.test>",
                  "Cc: cc@plant.test",
                  "Subject: " + long_subject,
                  "multipart/mixed",
                  "  text/plain||inline||" + text("Good morning.\r\n"),
                  "  multipart/related",
                  "    text/html||inline||" + text(sent_page),
                  "    image/png|<" + cid(1) + ">|inline|REP_0001_1.png|" + S::hex(trend),
                  "    image/png|<" + cid(2) + ">|inline|bg.png|" + S::hex(bg),
                  "    image/gif|<" + cid(3) + ">|inline|logo.gif|" + S::hex(logo),
                  "  application/octet-stream||attachment|REP_0001.csv|" + S::hex("a;b\r\n1;2\r\n"),
              }));
    EXPECT_FALSE(unique.empty());
    EXPECT_NE(read_whole_file(sink_.messages()[0]).find("\r\nContent-Location: logo.gif\r\n"), std::string::npos);
    expect_plain_lines(sink_.messages()[0]);
}

// Names beyond ASCII, and names too long for one line, go into the headers as
// RFC 2231 writes parameters; the Content-IDs are ASCII and the page's
// references follow them; a reader that follows the RFCs reads it all back
// without a defect, each name exact.
TEST_F(WirepostTest, NamesBeyondAsciiGoOutAsTheRfcsWriteThem) {
    ASSERT_TRUE(sink_.start(root_ + "/spool"));
    write_account(sink_.url());
    const std::string page_name = "\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82.htm";            // отчёт.htm
    const std::string chart = "\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82_0004_1.png";          // отчёт_0004_1.png
    const std::string logo = "logo-citt\xc3\xa0.gif";                                            // logo-città.gif
    const std::string table = "\xe6\x97\xa5\xe6\x8a\xa5 \"A\";B.csv";                          // 日报 "A";B.csv
    std::string long_name;
    for (int i = 0; i < 12; ++i) long_name += "\xd0\x9f\xd0\xbe\xd1\x8f\xd1\x81 ";        // "Пояс " twelve times
    long_name += "end.txt";
    const std::string long_ascii = std::string(90, 'a') + ".gif";
    const std::string page = "<html><body background='" + logo + "'><!-- <img src=\"" + logo + "\"> -->\n"
                             "<IMG alt=x SRC=" + chart + " width=2><img src=\"" + long_ascii + "\">"
                             "<img src=\"other.gif\"><p title=\"" + logo + "\">" + logo + "</p>a=b \t\n</body></html>\n";
    write("doc/" + page_name, page);
    for (const auto& n : {chart, logo, long_ascii}) write("doc/" + n, "image " + n);
    write("doc/" + table, "a;b\r\n");
    write("doc/" + long_name, "long\r\n");
    int code = -2;
    auto lines = run("[mail]\r\nProfile=plant\r\nPassword=\r\nAddr=ops@plant.test\r\nDocBody=" + root_ + "/doc/" +
                         page_name + "\r\nDynItem1=" + root_ + "/doc/" + chart + "\r\nDynItem2=" + root_ + "/doc/" +
                         table + "\r\nSubject=S\r\nMessage=\r\nStatItem1=" + root_ + "/doc/" + logo +
                         "\r\nStatItem2=" + root_ + "/doc/" + long_ascii + "\r\nStatItem3=" + root_ + "/doc/" +
                         long_name + "\r\n",
                     code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(lines.empty()) << lines[0];
    ASSERT_EQ(sink_.messages().size(), 1u);
    const std::string eml = sink_.messages()[0];
    expect_plain_lines(eml);
    using S = smtp_sink;
    const auto summary = S::summary(eml);
    const std::string unique = content_id_unique(summary);
    auto cid = [&](int n) { return "part" + std::to_string(n) + "." + unique + "@plant.test"; };
    // Only the references by SRC and BACKGROUND change; a comment and text stay.
    const std::string sent_page = "<html><body background='cid:" + cid(2) + "'><!-- <img src=\"" + logo + "\"> -->\n"
                                  "<IMG alt=x SRC=\"cid:" + cid(1) + "\" width=2><img src=\"cid:" + cid(3) + "\">"
                                  "<img src=\"other.gif\"><p title=\"" + logo + "\">" + logo + "</p>a=b \t\n</body></html>\n";
    EXPECT_EQ(summary, (std::vector<std::string>{
                           "From: Reports <reports@plant.test>",
                           "To: ops@plant.test",
                           "Subject: S",
                           "multipart/mixed",
                           "  multipart/related",
                           "    text/html||inline||" + S::hex(sent_page),
                           "    image/png|<" + cid(1) + ">|inline|" + chart + "|" + S::hex("image " + chart),
                           "    image/gif|<" + cid(2) + ">|inline|" + logo + "|" + S::hex("image " + logo),
                           "    image/gif|<" + cid(3) + ">|inline|" + long_ascii + "|" + S::hex("image " + long_ascii),
                           "  application/octet-stream||attachment|" + table + "|" + S::hex("a;b\r\n"),
                           "  text/plain||attachment|" + long_name + "|" + S::hex("long\r\n"),
                       }));
    const std::string raw = read_whole_file(eml);
    EXPECT_NE(raw.find("\r\nContent-Location: logo-citt%C3%A0.gif\r\n"), std::string::npos);
    EXPECT_NE(raw.find("filename*=UTF-8''logo-citt%C3%A0.gif"), std::string::npos);
    // A name too long for a line has no Content-Location, and its filename goes in pieces.
    EXPECT_EQ(raw.find("Content-Location: aaaa"), std::string::npos);
    EXPECT_NE(raw.find("filename*1*="), std::string::npos);
}

TEST_F(WirepostTest, ARefusingServerFailsTheMailWithEachRefusalLogged) {
    ASSERT_TRUE(sink_.start(root_ + "/spool", true));
    write_account(sink_.url());
    write("doc/REP_0001.html", "<HTML></HTML>");
    std::string ini = basic_ini();
    ini.replace(ini.find("CC="), 3, "CC=cc@plant.test");
    int code = -2;
    auto lines = run(ini, code);
    EXPECT_EQ(code, 4);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Recipient refused by the server: ops@plant.test: 550 5.7.1 Recipient refused");
    EXPECT_EQ(lines[1], "Recipient refused by the server: cc@plant.test: 550 5.7.1 Recipient refused");
    EXPECT_NE(lines[2].find("failed: no recipient was accepted (server reply 550 5.7.1 Recipient refused)"),
              std::string::npos)
        << lines[2];
    EXPECT_TRUE(sink_.messages().empty());
}

// One refused recipient costs only that one: the mail reaches the others, the
// refusal is named with the server's text and the run ends as for refused items.
TEST_F(WirepostTest, TheMailGoesToEveryRecipientTheServerAccepts) {
    ASSERT_TRUE(sink_.start(root_ + "/spool", false, "", {"--refuse-address", "bad@x.test"}));
    write_account(sink_.url());
    write("doc/REP_0001.html", "<HTML></HTML>");
    std::string ini = basic_ini();
    ini.replace(ini.find("Addr=ops@plant.test"), std::strlen("Addr=ops@plant.test"), "Addr=a@x.test, bad@x.test");
    ini.replace(ini.find("CC="), 3, "CC=c@x.test");
    int code = -2;
    auto lines = run(ini, code);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(lines, std::vector<std::string>{"Recipient refused by the server: bad@x.test: 550 5.1.1 User unknown"});
    ASSERT_EQ(sink_.messages().size(), 1u);
    EXPECT_EQ(sink_.envelope(1), (std::vector<std::string>{"reports@plant.test", "a@x.test", "c@x.test"}));
    // The headers still name everyone the operator wrote.
    EXPECT_EQ(smtp_sink::summary(sink_.messages()[0]).at(1), "To: a@x.test, bad@x.test");
}

// A server that gives its size limit (RFC 1870) is told the mail's size with
// MAIL FROM: a mail too large is refused before its data goes, and the line
// says so with both sizes.
TEST_F(WirepostTest, TheServerIsToldTheSizeAndAMailTooLargeIsRefusedBeforeItsData) {
    ASSERT_TRUE(sink_.start(root_ + "/spool", false, "", {"--size-limit", "4000"}));
    write_account(sink_.url());
    write("doc/REP_0001.html", "<HTML>small</HTML>\r\n");
    int code = -2;
    auto lines = run(basic_ini(), code);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(sink_.messages().size(), 1u);
    EXPECT_EQ(sink_.mail_options(1),
              std::vector<std::string>{"SIZE=" + std::to_string(fs::file_size(sink_.messages()[0]))});

    write("doc/REP_0001.html", "<HTML>" + std::string(6000, 'x') + "</HTML>\r\n");
    lines = run(basic_ini(), code);
    EXPECT_EQ(code, 4);
    ASSERT_EQ(lines.size(), 1u);
    // The size in the text is the mail's own, four digits for this page.
    const std::string head = "Sending to " + sink_.url() + " failed: the mail is ";
    const std::string tail =
        " bytes, the server takes at most 4000 (server reply 552 Error: message size exceeds fixed maximum message size)";
    const std::string& line = lines[0];
    EXPECT_TRUE(line.size() == head.size() + 4 + tail.size() && line.rfind(head, 0) == 0 &&
                line.compare(head.size() + 4, std::string::npos, tail) == 0 &&
                std::all_of(line.begin() + head.size(), line.begin() + head.size() + 4, ::isdigit))
        << line;
    EXPECT_EQ(sink_.messages().size(), 1u);
}

// The TCP connect has a short time-out of its own; each SMTP step then waits as
// long as its own wait says. The waits are shortened here, the server's delays
// kept well inside them and far past the connect time-out.
TEST_F(WirepostTest, EachStepWaitsItsOwnTimeNotTheConnectTimeOut) {
    ASSERT_TRUE(sink_.start(root_ + "/spool", false, "", {"--delay", "2"}));
    write_account(sink_.url());
    write("doc/REP_0001.html", "<HTML></HTML>");
    int code = -2;
    auto lines = run(basic_ini(), code, PW_WIREPOST, "home", "connect=1,greeting=60,command=60,data=60,block=60,dot=60");
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(lines.empty()) << lines[0];
    EXPECT_EQ(sink_.messages().size(), 1u);
    sink_.stop();

    // The final dot's reply has its own wait: a server that never answers it
    // fails the mail there, however long the other steps may take.
    fs::create_directories(root_ + "/spool2");
    smtp_sink holding;
    ASSERT_TRUE(holding.start(root_ + "/spool2", false, root_ + "/never"));
    write_account(holding.url());
    lines = run(basic_ini(), code, PW_WIREPOST, "home", "connect=1,greeting=60,command=60,data=60,block=60,dot=1,quit=1");
    EXPECT_EQ(code, 4);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("imeout"), std::string::npos) << lines[0];
    EXPECT_TRUE(fs::exists(root_ + "/spool2/holding"));

    // A server that does not take the connection fails at once, named.
    holding.stop();
    lines = run(basic_ini(), code, PW_WIREPOST, "home", "connect=1");
    EXPECT_EQ(code, 4);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot connect: Connection refused"), std::string::npos) << lines[0];
}

// Long lists and names are folded at item boundaries and between words, and no
// line of the header is longer than 78 characters.
TEST_F(WirepostTest, LongHeadersAreFoldedAtItemBoundaries) {
    ASSERT_TRUE(sink_.start(root_ + "/spool"));
    write_account(sink_.url());
    write("doc/REP_0001.html", "<HTML></HTML>");
    std::string cc, cc_read;
    for (int i = 0; i < 300; ++i) {
        std::string a = "operator" + std::to_string(i) + "@plant.test";
        cc += (i ? ", " : "") + a;
    }
    const std::string long_name = "Night shift operators of boiler house three and of the turbine hall in the west wing";
    const std::string quoted_name = "Shift 2, boiler house three (west wing) and the operators of the turbine hall";
    std::string subject;
    for (int i = 0; i < 40; ++i) subject += "word" + std::to_string(i) + " ";
    subject += std::string(150, 'w');
    std::string ini = basic_ini();
    ini.replace(ini.find("Addr=ops@plant.test"), std::strlen("Addr=ops@plant.test"),
                "Addr=" + long_name + " <ops@plant.test>, \"" + quoted_name + "\" <q@plant.test>");
    ini.replace(ini.find("CC="), 3, "CC=" + cc);
    ini.replace(ini.find("Subject=Shift report"), std::strlen("Subject=Shift report"), "Subject=" + subject);
    int code = -2;
    auto lines = run(ini, code);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(sink_.messages().size(), 1u);
    EXPECT_EQ(sink_.envelope(1).size(), 303u);
    // Every line, the Content-Type lines with their boundaries among them.
    expect_plain_lines(sink_.messages()[0]);
    auto summary = smtp_sink::summary(sink_.messages()[0]);
    EXPECT_EQ(summary.at(1), "To: " + long_name + " <ops@plant.test>, \"" + quoted_name + "\" <q@plant.test>");
    EXPECT_EQ(summary.at(2), "Cc: " + cc);
    EXPECT_EQ(summary.at(3), "Subject: " + subject);
}

// RFC 5321's lengths: an address beyond them is an item of the wrong shape.
TEST_F(WirepostTest, AddressesBeyondTheSmtpLengthsAreRefusedItems) {
    ASSERT_TRUE(sink_.start(root_ + "/spool"));
    write_account(sink_.url());
    write("doc/REP_0001.html", "<HTML></HTML>");
    auto label = [](std::size_t n) {
        std::string d;
        while (d.size() < n) d += std::string(std::min<std::size_t>(63, n - d.size()), 'd') + ".";
        d.resize(n);
        if (d.back() == '.') d.back() = 'd';
        return d;
    };
    const std::string local64(64, 'l'), local65(65, 'l');
    const std::string ok = local64 + "@" + label(254 - 65);       // path of 256 with the brackets
    const std::string long_path = local64 + "@" + label(255 - 65);  // 257
    const std::string long_domain = "a@" + label(256);
    const std::string long_local = local65 + "@plant.test";
    const std::string huge = std::string(1988, 'x') + "@plant.test";
    std::string ini = basic_ini();
    ini.replace(ini.find("Addr=ops@plant.test"), std::strlen("Addr=ops@plant.test"),
                "Addr=" + ok + ", " + long_path + ", " + long_domain + ", " + long_local + ", " + huge);
    int code = -2;
    auto lines = run(ini, code);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(lines, (std::vector<std::string>{"Invalid recipient address: " + long_path,
                                               "Invalid recipient address: " + long_domain,
                                               "Invalid recipient address: " + long_local,
                                               "Invalid recipient address: " + huge}));
    ASSERT_EQ(sink_.messages().size(), 1u);
    EXPECT_EQ(sink_.envelope(1), (std::vector<std::string>{"reports@plant.test", ok}));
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

// With a login the password goes only over TLS: StartTLS=optional takes TLS
// when the server offers it, and a server that does not (or one whose
// STARTTLS was taken out of its answer on the way) gets no AUTH and no mail.
// StartTLS=never sends the password in clear, as its account says.
TEST_F(WirepostTest, WithALoginThePasswordGoesOnlyOverTls) {
    write("doc/REP_0001.html", "<HTML></HTML>");
    std::string ini = basic_ini();
    ini.replace(ini.find("Password=\r\n"), 11, "Password=s3cret-mail\r\n");
    const std::string not_sent = ": without STARTTLS the password of reports is not sent";
    const struct {
        const char* what;
        std::vector<std::string> server;   // smtp_sink.py's options
        std::string account;
        int code;
        std::string line;     // after "Sending to URL failed: "
        std::string logins;   // what the server was told
    } cases[] = {
        {"no STARTTLS offered", {"--auth"}, "User=reports\r\nStartTLS=optional\r\n", 4, "STARTTLS not supported." + not_sent, ""},
        {"STARTTLS refused", {"--auth", "--starttls-refused"}, "User=reports\r\nStartTLS=optional\r\n", 4,
         "STARTTLS denied, code 454 (server reply 454 4.7.0 TLS not available)" + not_sent, ""},
        {"in clear, as the account says", {"--auth"}, "User=reports\r\nStartTLS=never\r\n", 0, "", "reports s3cret-mail\n"},
        {"no login", {"--auth", "--starttls-refused"}, "StartTLS=optional\r\n", 0, "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string spool = root_ + "/spool" + std::to_string(++n);
        fs::create_directories(spool);
        sink_.stop();
        ASSERT_TRUE(sink_.start(spool, false, "", c.server));
        write_account(sink_.url(), c.account);
        int code = -2;
        auto lines = run(ini, code);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Sending to " + sink_.url() + " failed: " + c.line});
        EXPECT_EQ(read_whole_file(spool + "/logins"), c.logins);
        EXPECT_EQ(sink_.messages().size(), c.code == 0 ? 1u : 0u);
    }
}

// A login in the server's address would go in clear where STARTTLS is
// stripped, and with the address into every line: it is refused unsent.
TEST_F(WirepostTest, ALoginInTheServersAddressIsRefused) {
    write("doc/REP_0001.html", "<HTML></HTML>");
    ASSERT_TRUE(sink_.start(root_ + "/spool", false, "", {"--auth"}));
    write_account("smtp://reports:url-s3cret@" + sink_.url().substr(7), "StartTLS=optional\r\n");
    int code = -2;
    auto lines = run(basic_ini(), code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(lines, std::vector<std::string>{"Account [plant]: Server holds a login (before an @): name it with User=; the password "
                                              "comes with each mail"});
    EXPECT_EQ(read_whole_file(root_ + "/spool/logins"), "");
    EXPECT_TRUE(sink_.messages().empty());
}

// The account file says where the password goes: one that another user may
// change is refused with the reason, and nothing is sent.
TEST_F(WirepostTest, AnAccountFileOthersMayChangeIsRefused) {
    ASSERT_TRUE(sink_.start(root_ + "/spool"));
    write("doc/REP_0001.html", "<HTML></HTML>");
    const std::string file = root_ + "/home/wirepost.ini";
    const struct {
        mode_t mode;
        uid_t owner;   // 0: as written
        std::string why;
    } cases[] = {
        {0644, 0, ""},
        {0664, 0, "writable by others than its owner"},
        {0646, 0, "writable by others than its owner"},
        {0600, 12345, "owned by user 12345, neither this process's user nor root"},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        write_account(sink_.url());
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        // Only root may give a file away.
        if (c.owner && (::geteuid() != 0 || ::chown(file.c_str(), c.owner, c.owner) != 0)) continue;
        int code = -2;
        auto lines = run(basic_ini(), code);
        if (c.why.empty()) {
            EXPECT_EQ(code, 0) << (lines.empty() ? "" : lines[0]);
            ++sent;
        } else {
            EXPECT_EQ(code, 1);
            EXPECT_EQ(lines, std::vector<std::string>{"Cannot read the account file " + file + ": " + c.why});
        }
        EXPECT_EQ(sink_.messages().size(), sent);
        fs::remove(file);
    }
}

// The agent holds the password: no core file and no other process of its
// user may read its memory.
TEST_F(WirepostTest, TheAgentCannotBeDumped) {
    // A server that takes the connection and never greets: the agent waits.
    int port = 0;
    const int listener = listen_on_loopback(port, 1);
    ASSERT_GE(listener, 0);
    write_account("smtp://127.0.0.1:" + std::to_string(port));
    write("doc/REP_0001.html", "<HTML></HTML>");
    write("mail.ini", basic_ini());
    int agent_readable = -1, plain_readable = -1, conn = -1;
    child_process agent;
    ASSERT_TRUE(on_a_thread_that_cannot_trace([&] {
        if (!agent.start({PW_WIREPOST, root_ + "/mail.ini"}, {"PAGEWELL_HOME=" + root_ + "/home"})) return;
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return;   // the agent connects
        conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        agent_readable = memory_readable_by_its_user(agent.pid());
        plain_readable = memory_readable_of_a_plain_child();
    }));
    EXPECT_GE(conn, 0) << "the agent connects";
    EXPECT_EQ(agent_readable, 0);
    EXPECT_EQ(plain_readable, 1) << "a process that did not ask is readable";
    agent.kill();
    if (conn >= 0) ::close(conn);
    ::close(listener);
}

// With TLS the server's certificate is checked against the system's CA store
// and nothing else: a certificate of a CA the system does not trust is
// refused, whatever the variables that other programs read for a CA file say.
TEST_F(WirepostTest, TheServersCertificateIsCheckedAgainstTheSystemsStore) {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + root_ +
                            "/key.pem -out " + root_ + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(sink_.start(root_ + "/spool", false, "", {"--tls", root_ + "/cert.pem", root_ + "/key.pem"}));
    write_account(sink_.url(), "");
    write("doc/REP_0001.html", "<HTML></HTML>");
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "the certificate named by SSL_CERT_FILE and CURL_CA_BUNDLE" : "no variables");
        if (named) {
            setenv("SSL_CERT_FILE", (root_ + "/cert.pem").c_str(), 1);
            setenv("CURL_CA_BUNDLE", (root_ + "/cert.pem").c_str(), 1);
        }
        int code = -2;
        auto lines = run(basic_ini(), code);
        unsetenv("SSL_CERT_FILE");
        unsetenv("CURL_CA_BUNDLE");
        EXPECT_EQ(code, 4);
        EXPECT_EQ(lines, std::vector<std::string>{"Sending to " + sink_.url() +
                                                  " failed: SSL certificate problem: self-signed certificate"});
    }
    EXPECT_TRUE(sink_.messages().empty());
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

// Only regular files are read, the INI files up to 1 MiB: a FIFO or a device
// in a file's place fails the mail at once, naming the file, and never hangs
// the agent or reads without end.
TEST_F(WirepostTest, FilesThatAreNoRegularFilesAreRefusedByName) {
    write("doc/REP_0001.html", "<HTML></HTML>");
    const std::string account = "[plant]\r\nServer=smtp://127.0.0.1:1\r\nFrom=a@b.test\r\n";
    const std::string fifo = root_ + "/doc/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string account;  // wirepost.ini: its text, or "fifo" for a FIFO in its place
        std::string item;     // StatItem1, when not empty
        int code;
        std::string line;
    } cases[] = {
        {"fifo", "", 1, "Cannot read the account file " + root_ + "/home/wirepost.ini: not a regular file"},
        {account + "; " + std::string(1 << 20, 'x') + "\r\n", "", 1,
         "Cannot read the account file " + root_ + "/home/wirepost.ini: larger than 1048576 bytes"},
        {account, fifo, 2, "Cannot read the file " + fifo + ": not a regular file"},
        {account, "/dev/zero", 2, "Cannot read the file /dev/zero: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fs::remove(root_ + "/home/wirepost.ini");
        if (c.account == "fifo")
            ASSERT_EQ(::mkfifo((root_ + "/home/wirepost.ini").c_str(), 0600), 0);
        else
            write("home/wirepost.ini", c.account);
        std::string ini = basic_ini();
        if (!c.item.empty()) ini += "StatItem1=" + c.item + "\r\n";
        int code = -2;
        auto lines = run(ini, code);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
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
    const std::vector<help_statement> said = help_statements("accounts");
    for (const help_statement& h : said) EXPECT_EQ(h.text, statement) << h.page;
    int mentions = 0;
    for (const auto& entry : fs::directory_iterator(PAGEWELL_SOURCE_DIR "/res/help")) {
        if (entry.path().extension() != ".html") continue;
        const std::string text = read_whole_file(entry.path().string());
        const std::string page = entry.path().filename().string();
        for (std::size_t at = text.find("wirepost.ini"); at != std::string::npos; at = text.find("wirepost.ini", at + 1)) {
            ++mentions;
            EXPECT_TRUE(std::any_of(said.begin(), said.end(),
                                    [&](const help_statement& h) { return h.page == page && h.from <= at && at < h.to; }))
                << page << " at " << at << ": a mention outside the statement";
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
