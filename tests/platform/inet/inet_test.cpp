/*
 * Runs the FTP client against a real server process on loopback and checks both ends: what the
 * calls return, and what the server stored and logged. Each test gets a fresh folder tree and
 * server from the fixture, and its connections take a pointer to the fixture's abort flag. A
 * failed call leaves its code in inet_last_error() and, when the server answered, its reply in
 * inet_last_response(), so both are read before the next call. Time-out and abort tests freeze the
 * server with pause(), which keeps its sockets open but silent.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ftp_test_server.h"
#include "platform/inet/inet.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using namespace inet;

namespace {

class InetFtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_ + "/root";
        local_ = dir_ + "/local";
        // The folders have to exist before the server starts, since it serves root_ from then on.
        fs::create_directories(root_ + "/pub/reports");
        fs::create_directories(local_);
        ASSERT_TRUE(server_.start(root_, dir_ + "/ftp.log"));
    }
    void TearDown() override {
        // Ends the server while its root and log folder still exist. stop() also works on a server
        // that a failed test left paused.
        server_.stop();
    }
    // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of
    // its statement, so the file is complete before the path is handed to put_file.
    std::string local_file(const std::string& name, const std::string& text) {
        std::string path = local_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Asks for the port on each call, because a test that starts the server again gets a new one.
    bool connect(inet_ftp_connection& c) {
        return c.connect("127.0.0.1", static_cast<std::uint16_t>(server_.port()), ftp_test_server::user,
                         ftp_test_server::password);
    }
    // rfind with position 0 matches only at the start of a line, so "USER " counts logins whatever
    // the name after it.
    int count_logged(const std::string& prefix) {
        auto lines = server_.log_lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

    // The order matters: dir_ is initialised from tmp_, and members are destroyed in reverse, so
    // the server is gone before the temporary folder.
    temp_folder tmp_;
    std::string dir_ = tmp_.path(), root_, local_;
    ftp_test_server server_;
    inet_internet internet_{"Pagewell test"};
    std::atomic<bool> abort_{false};
};

TEST_F(InetFtpTest, OneConnectionUploadsListsSizesRenamesAndDeletes) {
    inet_ftp_connection c(internet_, &abort_);
    ASSERT_TRUE(connect(c)) << inet_last_error() << " " << inet_last_response();
    ASSERT_TRUE(c.set_current_directory("/pub/reports"));
    std::vector<std::string> names;
    // An empty folder is a successful listing with no names, not an error.
    ASSERT_TRUE(c.list_names(names));
    EXPECT_TRUE(names.empty());

    // Names that URLs would otherwise read differently arrive unchanged.
    const std::string odd = "a b%20#?;c.png";
    // The explicit length of 12 is needed because the ninth byte is NUL and would end the string
    // early. The CR LF pairs and the lone LF would change in a text-mode transfer.
    std::string bytes("\x89PNG\r\n\x1a\n\0\x01\r\n", 12);
    ASSERT_TRUE(c.put_file(local_file("img.png", bytes), odd)) << inet_last_response();
    ASSERT_TRUE(c.put_file(local_file("page.htm", "<html>page</html>\n"), "daily_0002.htm"));
    EXPECT_EQ(read_whole_file(root_ + "/pub/reports/" + odd), bytes);  // binary, CR LF untouched

    ASSERT_TRUE(c.list_names(names));
    // Sorted so that the test does not depend on the order in which the server lists.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{odd, "daily_0002.htm"}));
    std::uint64_t size = 0;
    ASSERT_TRUE(c.file_size(odd, size));
    EXPECT_EQ(size, bytes.size());

    ASSERT_TRUE(c.rename_file("daily_0002.htm", "daily.htm")) << inet_last_response();
    EXPECT_EQ(read_whole_file(root_ + "/pub/reports/daily.htm"), "<html>page</html>\n");
    ASSERT_TRUE(c.delete_file(odd));
    EXPECT_FALSE(fs::exists(root_ + "/pub/reports/" + odd));

    // The root folder, then back.
    ASSERT_TRUE(c.set_current_directory("/"));
    // names still holds the two files from before, so finding just "pub" shows that list_names
    // replaces the contents instead of adding to them.
    ASSERT_TRUE(c.list_names(names));
    EXPECT_EQ(names, (std::vector<std::string>{"pub"}));
    ASSERT_TRUE(c.set_current_directory("/pub/reports/"));
    ASSERT_TRUE(c.list_names(names));
    EXPECT_EQ(names, (std::vector<std::string>{"daily.htm"}));

    // One login for all of it, active mode, binary type, the commands by their names.
    EXPECT_EQ(count_logged("USER "), 1);
    EXPECT_TRUE(server_.logged("USER reporter"));
    // logged() compares whole lines, so this also shows that the password is not in the log.
    EXPECT_TRUE(server_.logged("PASS"));
    // Active mode may be asked for in either form, EPRT or PORT. The next check rules out both
    // passive commands.
    EXPECT_GE(count_logged("EPRT ") + count_logged("PORT "), 1);
    EXPECT_EQ(count_logged("PASV") + count_logged("EPSV"), 0);
    EXPECT_TRUE(server_.logged("TYPE I"));
    EXPECT_TRUE(server_.logged("CWD /pub/reports"));
    EXPECT_TRUE(server_.logged("NLST"));
    EXPECT_TRUE(server_.logged("SIZE " + odd));
    EXPECT_TRUE(server_.logged("STOR " + odd));
    EXPECT_TRUE(server_.logged("RNFR daily_0002.htm"));
    EXPECT_TRUE(server_.logged("RNTO daily.htm"));
    EXPECT_TRUE(server_.logged("DELE " + odd));
}

TEST_F(InetFtpTest, RefusalsCarryTheServersReplyAndKeepTheConnection) {
    inet_ftp_connection bad(internet_, &abort_);
    EXPECT_FALSE(bad.connect("127.0.0.1", static_cast<std::uint16_t>(server_.port()), ftp_test_server::user, "wrong"));
    // This code means that the server itself refused and that its reply can be read from
    // inet_last_response().
    EXPECT_EQ(inet_last_error(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(inet_last_response().substr(0, 3), "530");

    inet_ftp_connection c(internet_, &abort_);
    ASSERT_TRUE(connect(c));
    EXPECT_FALSE(c.set_current_directory("/missing"));
    EXPECT_EQ(inet_last_error(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(inet_last_response().substr(0, 3), "550");
    // The refused folder change left the session usable, so this one goes through on the same
    // connection.
    ASSERT_TRUE(c.set_current_directory("/pub"));

    EXPECT_FALSE(c.delete_file("gone.htm"));
    EXPECT_EQ(inet_last_error(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(inet_last_response().substr(0, 3), "550");
    EXPECT_FALSE(c.rename_file("gone.htm", "x.htm"));
    EXPECT_EQ(inet_last_response().substr(0, 3), "550");  // RNFR's refusal, not RNTO's
    std::uint64_t size;
    EXPECT_FALSE(c.file_size("gone.htm", size));

    // A missing local file fails before anything is sent.
    EXPECT_FALSE(c.put_file(local_ + "/none.htm", "none.htm"));
    EXPECT_EQ(inet_last_error(), ERROR_FILE_NOT_FOUND);
    // Here the folder is missing too, which is reported as a path error and not as a missing file.
    EXPECT_FALSE(c.put_file(local_ + "/no/none.htm", "none.htm"));
    EXPECT_EQ(inet_last_error(), ERROR_PATH_NOT_FOUND);

    ASSERT_TRUE(c.put_file(local_file("p.htm", "p"), "p.htm"));
    EXPECT_EQ(count_logged("USER "), 2);  // the refused login, then one connection for the rest
}

// A server that refuses the session at once answers 421 and closes: that is
// its reply, not a time-out.
TEST_F(InetFtpTest, A421IsTheServersReplyNotATimeOut) {
    // start() first stops the server from SetUp, so the connection below reaches only the one with
    // the 421 greeting.
    ASSERT_TRUE(server_.start(root_, dir_ + "/ftp.log",
                              {"--user-reply", "421 Please reconnect using TLS security mechanisms."}));
    inet_ftp_connection c(internet_, &abort_);
    EXPECT_FALSE(connect(c));
    EXPECT_EQ(inet_last_error(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(inet_last_response(), "421 Please reconnect using TLS security mechanisms.");
}

// Over quota the server cuts the data connection while the file is still
// being sent, then gives its reason on the control connection: the reason is
// the message, not the broken transfer. The file is far larger than what the
// sockets buffer, so the sending is cut off for sure.
TEST_F(InetFtpTest, AServersReplyAfterItCutTheDataConnectionIsTheMessage) {
    // The quota is 1 << 20 = 1,048,576 bytes against an upload of 32 << 20 = 33,554,432.
    ASSERT_TRUE(server_.start(root_, dir_ + "/ftp.log", {"--quota", std::to_string(1 << 20)}));
    inet_ftp_connection c(internet_, &abort_);
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.set_current_directory("/pub"));
    EXPECT_FALSE(c.put_file(local_file("big.htm", std::string(32 << 20, 'x')), "big.htm"));
    EXPECT_EQ(inet_last_error(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(inet_last_response(), "552 Quota exceeded.");
    // The connection object goes on serving.
    ASSERT_TRUE(c.put_file(local_file("small.htm", "small"), "small.htm")) << inet_last_response();
    EXPECT_EQ(read_whole_file(root_ + "/pub/small.htm"), "small");
}

TEST_F(InetFtpTest, NamesThatCouldEndACommandOrLeaveTheFolderAreRefused) {
    inet_ftp_connection c(internet_, &abort_);
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.set_current_directory("/pub"));
    std::string path = local_file("p.htm", "p");
    // Taken after the login and folder change. The same count at the end proves that none of the
    // refused calls sent a command.
    std::size_t before = server_.log_lines().size();
    // Covers CR and LF together and alone, NUL, both kinds of slash, and the empty name. The name
    // with NUL needs its length of 3, or it would be cut to "a".
    for (std::string name : {std::string("a\r\nDELE b"), std::string("a\nb"), std::string("a\rb"),
                             std::string("a\0b", 3), std::string("../x"), std::string("reports/x"),
                             std::string("..\\x"), std::string("")}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(c.put_file(path, name));
        EXPECT_EQ(inet_last_error(), ERROR_INVALID_NAME);
        EXPECT_FALSE(c.delete_file(name));
        EXPECT_EQ(inet_last_error(), ERROR_INVALID_NAME);
        // Both names of a rename are checked, so a bad one is tried in each position.
        EXPECT_FALSE(c.rename_file("p.htm", name));
        EXPECT_FALSE(c.rename_file(name, "p.htm"));
        EXPECT_EQ(inet_last_error(), ERROR_INVALID_NAME);
    }
    // A folder path may contain slashes, unlike a file name, but line breaks are refused here too.
    EXPECT_FALSE(c.set_current_directory("/pub\r\nDELE x"));
    inet_ftp_connection d(internet_, &abort_);
    EXPECT_FALSE(d.connect("127.0.0.1", static_cast<std::uint16_t>(server_.port()), "reporter\r\nDELE x", "p"));
    EXPECT_EQ(inet_last_error(), ERROR_INVALID_PARAMETER);
    // A slash or @ in the host would change how a URL is split, so this fails as a bad URL, while
    // the line break in the user name above is a bad parameter.
    EXPECT_FALSE(d.connect("127.0.0.1/x@y", static_cast<std::uint16_t>(server_.port()), "u", "p"));
    EXPECT_EQ(inet_last_error(), ERROR_INTERNET_INVALID_URL);
    EXPECT_EQ(server_.log_lines().size(), before);
    EXPECT_TRUE(inet_is_safe_file_name("daily report_0002.htm"));
}

TEST_F(InetFtpTest, NoServerOrAFrozenOneEndsTheCall) {
    // A port nobody listens on.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose, and getsockname reads the choice back. The socket is bound
    // but does not listen, and it stays open during the attempt so that no other process can take
    // the port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    {
        inet_ftp_connection c(internet_, &abort_);
        EXPECT_FALSE(c.connect("127.0.0.1", ntohs(a.sin_port), "u", "p"));
        EXPECT_EQ(inet_last_error(), ERROR_INTERNET_CANNOT_CONNECT);
    }
    ::close(s);

    // A server that stops answering: the reply time-out ends the call.
    inet_internet quick("Pagewell test");
    // One second keeps the test short. The login is done before the pause, so the time-out falls
    // on the reply to the folder change.
    quick.timeouts.response_s = 1;
    inet_ftp_connection c(quick, &abort_);
    ASSERT_TRUE(connect(c));
    server_.pause();
    EXPECT_FALSE(c.set_current_directory("/pub"));
    EXPECT_EQ(inet_last_error(), ERROR_INTERNET_TIMEOUT);
    server_.resume();
}

TEST_F(InetFtpTest, AnotherThreadAbortsABlockedCall) {
    // Time-outs far beyond the test's own limit: only the abort can end the call.
    inet_internet patient("Pagewell test");
    patient.timeouts = {3600000, 3600, 3600};
    // Held by pointer so that the test can close the connection while the server is still frozen.
    auto c = std::make_unique<inet_ftp_connection>(patient, &abort_);
    ASSERT_TRUE(connect(*c));
    ASSERT_TRUE(c->set_current_directory("/pub"));
    std::string big(4 << 20, 'x');
    std::string path = local_file("big.htm", big);
    server_.pause();
    std::atomic<bool> done{false};
    // The first store comes after 200 ms, which gives the upload time to block on the frozen
    // server. The thread then keeps setting the flag until done, so it is still set while the
    // connection closes.
    std::thread t([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            abort_ = true;
        }
    });
    EXPECT_FALSE(c->put_file(path, "big.htm"));
    EXPECT_EQ(inet_last_error(), ERROR_INTERNET_OPERATION_CANCELLED);
    // Closing after an abort does not wait for the frozen server either.
    c.reset();
    // done has to be set before the join, or the thread would never end. The join has to come
    // before abort_ is cleared, or the thread could set it again.
    done = true;
    t.join();
    server_.resume();

    // While the flag is set nothing is tried; cleared, a new connection works.
    inet_ftp_connection d(internet_, &abort_);
    EXPECT_FALSE(connect(d));
    EXPECT_EQ(inet_last_error(), ERROR_INTERNET_OPERATION_CANCELLED);
    abort_ = false;
    EXPECT_TRUE(connect(d));
}

TEST_F(InetFtpTest, AnAbortEndsALoginThatGetsNoAnswer) {
    inet_internet patient("Pagewell test");
    patient.timeouts = {3600000, 3600, 3600};
    inet_ftp_connection c(patient, &abort_);
    // Paused before the connection is made: the kernel still completes the TCP handshake for the
    // listening socket, but no greeting follows, so the call is waiting for a reply when the flag
    // is set.
    server_.pause();
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        abort_ = true;
    });
    EXPECT_FALSE(connect(c));
    EXPECT_EQ(inet_last_error(), ERROR_INTERNET_OPERATION_CANCELLED);
    t.join();
    server_.resume();
}

TEST_F(InetFtpTest, ClosingSaysQuitButDoesNotWaitForAFrozenServer) {
    // With the reply time-out of an hour, a close that waited would outlast the test.
    inet_internet patient("Pagewell test");
    patient.timeouts = {3600000, 3600, 3600};
    auto c = std::make_unique<inet_ftp_connection>(patient, &abort_);
    ASSERT_TRUE(connect(*c));
    server_.pause();
    // Closing sends QUIT into the socket and returns. The frozen server finds it there once it is
    // resumed.
    c.reset();
    server_.resume();
    // The resumed server logs it in its own time, later on a loaded machine.
    for (int i = 0; i < 1500 && !server_.logged("QUIT"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(server_.logged("QUIT"));
}

TEST(InetErrors, TextsOfTheCodes) {
    EXPECT_EQ(inet_error_text(ERROR_INTERNET_OPERATION_CANCELLED), "The operation was cancelled.");
    EXPECT_EQ(inet_error_text(ERROR_FILE_NOT_FOUND), "The file was not found.");
    // A code without a text of its own falls back to its number.
    EXPECT_EQ(inet_error_text(424242), "Error 424242");
}

}  // namespace
