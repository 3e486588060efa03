// Nodes off this host: the client speaks TLS to them, checking the daemon's
// certificate, or in clear only where the operator says so; the daemon says
// when its certificate is out of its time; private files of another user are
// refused; the daemon cannot be dumped.
//
// No connection of this program leaves this host: its own connect() takes
// each connection to another address to a listener on loopback that the test
// named for it, refuses the others, and records every one. Names are looked
// up by its own getaddrinfo() (the transport is told to use it), which may
// answer for a name what the test says.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/charset.h"
#include "monitor/api/qv_interfaces.h"
#include "monitor/node/client/settings.h"
#include "monitor/node/knv_client.h"
#include "monitor/node/knv_daemon.h"
#include "tests/monitor/node/node_daemon.h"
#include "tests/monitor/node/test_certificates.h"
#include "tests/support/dumpable.h"
#include "tests/support/files.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/plant_fixture.h"

namespace {

// Connections to other hosts: where each goes instead, and those tried.
struct off_host_connections {
    std::mutex lock;
    std::map<std::string, int> instead;   // "ADDRESS:PORT" -> the port of a listener on 127.0.0.1
    std::vector<std::string> tried;
    std::map<std::string, std::string> names;   // a name in lower case -> the address getaddrinfo() gives for it
};

// The transport's resolver is getaddrinfo(), read when it is set up.
[[maybe_unused]] const int native_resolver = setenv("GRPC_DNS_RESOLVER", "native", 1);

off_host_connections& off_host() {
    static off_host_connections c;
    return c;
}

// An IPv4 address, also as the transport's dual-stack sockets give it
// (::ffff:a.b.c.d); false for any other.
bool ipv4_of(const sockaddr* a, in_addr& out, int& port) {
    if (a->sa_family == AF_INET) {
        out = reinterpret_cast<const sockaddr_in*>(a)->sin_addr;
        port = ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
        return true;
    }
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    if (a->sa_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return false;
    std::memcpy(&out, in6->sin6_addr.s6_addr + 12, 4);
    port = ntohs(in6->sin6_port);
    return true;
}

bool of_this_host(const sockaddr* a) {
    in_addr v4{};
    int port = 0;
    if (ipv4_of(a, v4, port)) return (ntohl(v4.s_addr) >> 24) == 127;
    if (a->sa_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
    return true;   // a local socket
}

std::string address_text(const sockaddr* a) {
    char text[INET6_ADDRSTRLEN] = "?";
    in_addr v4{};
    int port = 0;
    if (ipv4_of(a, v4, port)) {
        inet_ntop(AF_INET, &v4, text, sizeof text);
    } else if (a->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    return std::string(text) + ":" + std::to_string(port);
}

}  // namespace

// This program's connect(), the transport's among them.
extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    if (!addr || of_this_host(addr)) return static_cast<int>(syscall(SYS_connect, fd, addr, len));
    int port = 0;
    {
        off_host_connections& c = off_host();
        std::lock_guard<std::mutex> g(c.lock);
        const std::string name = address_text(addr);
        c.tried.push_back(name);
        if (auto it = c.instead.find(name); it != c.instead.end()) port = it->second;
    }
    if (port == 0) {
        errno = ENETUNREACH;
        return -1;
    }
    // 127.0.0.1 in the socket's own family.
    sockaddr_in6 to6{};
    sockaddr_in to{};
    if (addr->sa_family == AF_INET6) {
        to6.sin6_family = AF_INET6;
        to6.sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &to6.sin6_addr);
        return static_cast<int>(syscall(SYS_connect, fd, &to6, sizeof to6));
    }
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return static_cast<int>(syscall(SYS_connect, fd, &to, sizeof to));
}

// This program's getaddrinfo(), the transport's among them: a name the test
// gave an address is that address.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    using real_t = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "getaddrinfo"));
    std::string address;
    if (node) {
        std::string name = node;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        off_host_connections& c = off_host();
        std::lock_guard<std::mutex> g(c.lock);
        if (auto it = c.names.find(name); it != c.names.end()) address = it->second;
    }
    return real(address.empty() ? node : address.c_str(), service, hints, res);
}

namespace {

// Connections to address:port (of another host) go to 127.0.0.1:to instead.
void send_to_loopback(const std::string& address, int port, int to) {
    std::lock_guard<std::mutex> g(off_host().lock);
    off_host().instead[address + ":" + std::to_string(port)] = to;
}

// getaddrinfo() answers name (in any case) with address; an empty address forgets it.
void resolve_as(const std::string& name, const std::string& address) {
    std::lock_guard<std::mutex> g(off_host().lock);
    if (address.empty())
        off_host().names.erase(name);
    else
        off_host().names[name] = address;
}

std::vector<std::string> tried_off_host() {
    std::lock_guard<std::mutex> g(off_host().lock);
    std::vector<std::string> tried;
    tried.swap(off_host().tried);
    return tried;
}

// A listener on 127.0.0.1 that takes one connection and keeps what came on
// it until its client went quiet for a second, then closes it: what a
// plain listener at a node's address learns.
class plain_listener {
public:
    plain_listener() {
        fd_ = listen_on_loopback(port_);
        if (fd_ < 0) return;
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1) return;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            char buf[4096];
            for (pollfd q{c, POLLIN, 0}; ::poll(&q, 1, 1000) == 1;) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(c);
        });
    }
    ~plain_listener() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    // What came, once the connection ended.
    const std::string& got() {
        if (thread_.joinable()) thread_.join();
        return got_;
    }

private:
    int fd_ = -1, port_ = 0;
    std::thread thread_;
    std::string got_;
};

// What this process writes on stderr while it lives.
class stderr_capture {
public:
    explicit stderr_capture(std::string file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int f = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(f, 2);
        ::close(f);
    }
    std::string text() {
        std::fflush(stderr);
        return read_whole_file(file_);
    }
    ~stderr_capture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    std::string file_;
    int saved_ = -1;
};

// The node proxy on host from the client this program links (its module,
// which has a copy of the protocol's own, is never loaded beside it).
com_ptr<IqvKNV> create_on(const char16_t* host, HRESULT* result = nullptr) {
    void* out = nullptr;
    const HRESULT hr = knv_remote_create(host, CLSID_QvKNV, IID_IqvKNV, &out);
    if (result) *result = hr;
    com_ptr<IqvKNV> knv;
    knv.attach(static_cast<IqvKNV*>(out));
    return knv;
}

constexpr const char* token = "s3cret-shared-token-of-the-tls-test";
// Addresses of a network no test reaches (TEST-NET-1): connections to them go to loopback.
constexpr const char* far_host = "192.0.2.10";
constexpr const char16_t* far_host_w = u"192.0.2.10";

class NodeTlsTest : public plant_fixture {
protected:
    void SetUp() override {
        plant_fixture::SetUp();
        token_file = root + "/token";
        write_secret(token_file, std::string(token) + "\n");
        setenv("PAGEWELL_KNV_TOKEN_FILE", token_file.c_str(), 1);
        setenv("PAGEWELL_KNV_DEADLINE", "10", 1);
        tried_off_host();
    }
    void TearDown() override {
        daemon.stop();
        for (const char* v : {"PAGEWELL_KNV_TOKEN_FILE", "PAGEWELL_KNV_PORT", "PAGEWELL_KNV_DEADLINE", "PAGEWELL_KNV_TLS_CA",
                              "PAGEWELL_KNV_INSECURE"})
            unsetenv(v);
        EXPECT_EQ(tried_off_host(), std::vector<std::string>{}) << "connections off this host that the test did not look at";
        plant_fixture::TearDown();
    }
    void write_secret(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), 0600);
    }
    // The Boiler's daemon on 127.0.0.1 with more arguments; the client's port is its.
    bool start(const std::vector<std::string>& extra, node_daemon& d) {
        std::vector<std::string> args = {"--project", project, "--node", "Boiler", "--listen", "127.0.0.1:0", "--token-file", token_file};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!d.start(args, root + "/daemon.log")) return false;
        setenv("PAGEWELL_KNV_PORT", std::to_string(d.port).c_str(), 1);
        return true;
    }
    float temp1(IqvKNV* knv) {
        std::uint8_t st = 0;
        knv_value_request req{3, 0, 0, {}, 0, &st};
        DWORD sec = 0;
        WORD ms = 0;
        if (knv->ReadCurrent(1, &req, &sec, &ms) != S_OK) return -1;
        float v;
        std::memcpy(&v, req.value, 4);
        return v;
    }

    std::string token_file;
    node_daemon daemon;
};

// To a host that is not this one the token goes only over TLS: a plain
// listener at the node's address gets a TLS handshake, never the token, and
// the node fails with what to set. In clear only with PAGEWELL_KNV_INSECURE,
// which the client says on stderr.
TEST_F(NodeTlsTest, OffThisHostTheTokenGoesOnlyOverTls) {
    {
        plain_listener listener;
        ASSERT_NE(listener.port(), 0);
        setenv("PAGEWELL_KNV_PORT", std::to_string(listener.port()).c_str(), 1);
        send_to_loopback(far_host, listener.port(), listener.port());
        HRESULT hr = S_OK;
        EXPECT_FALSE(create_on(far_host_w, &hr));
        EXPECT_EQ(hr, HR_RPC_SERVER_UNAVAILABLE);
        const std::string why = com_take_error_text();
        EXPECT_EQ(why.rfind(std::string("cannot connect to node ") + far_host + ": ", 0), 0u) << why;
        EXPECT_NE(why.find("; set PAGEWELL_KNV_TLS_CA to the daemon's certificate or its CA, or PAGEWELL_KNV_INSECURE=1"),
                  std::string::npos)
            << why;
        const std::string& got = listener.got();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], '\x16') << "a TLS handshake record";
        EXPECT_EQ(got.find("PRI * HTTP/2.0"), std::string::npos);
        EXPECT_EQ(got.find(token), std::string::npos);
        EXPECT_EQ(tried_off_host(), std::vector<std::string>{far_host + (":" + std::to_string(listener.port()))});
    }
    {
        plain_listener listener;
        setenv("PAGEWELL_KNV_PORT", std::to_string(listener.port()).c_str(), 1);
        send_to_loopback(far_host, listener.port(), listener.port());
        setenv("PAGEWELL_KNV_INSECURE", "1", 1);
        stderr_capture err(root + "/stderr");
        EXPECT_FALSE(create_on(far_host_w));
        com_take_error_text();
        EXPECT_EQ(listener.got().rfind("PRI * HTTP/2.0", 0), 0u) << "in clear, as the operator said";
        EXPECT_NE(err.text().find(std::string("knv client: PAGEWELL_KNV_INSECURE: the token and all data cross the network in clear to ") +
                                  far_host + "\n"),
                  std::string::npos);
        EXPECT_EQ(tried_off_host().size(), 1u);
    }
}

// A daemon off this host is read over TLS when its certificate is trusted
// (PAGEWELL_KNV_TLS_CA, else the system's certificates), and refused with
// the transport's reason when it is not, or is another host's.
TEST_F(NodeTlsTest, ADaemonOffThisHostIsReadWithACertificateTheClientChecks) {
    ASSERT_TRUE(make_certificate(root, "far", std::string("IP:") + far_host));
    ASSERT_TRUE(start({"--tls-cert", root + "/far-cert.pem", "--tls-key", root + "/far-key.pem"}, daemon));
    for (const char* host : {"192.0.2.10", "192.0.2.11"}) send_to_loopback(host, daemon.port, daemon.port);
    const std::string to = ":" + std::to_string(daemon.port);
    const struct {
        const char16_t* host;
        bool trusted;   // PAGEWELL_KNV_TLS_CA names the daemon's certificate
        std::string said;
    } cases[] = {
        {u"192.0.2.10", true, ""},
        {u"192.0.2.10", false, "certificate verify failed"},
        {u"192.0.2.11", true, "Peer name 192.0.2.11 is not in peer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        if (c.trusted)
            setenv("PAGEWELL_KNV_TLS_CA", (root + "/far-cert.pem").c_str(), 1);
        else
            unsetenv("PAGEWELL_KNV_TLS_CA");
        HRESULT hr = S_OK;
        com_ptr<IqvKNV> knv = create_on(c.host, &hr);
        const std::string why = com_take_error_text();
        if (c.said.empty()) {
            ASSERT_TRUE(knv) << why;
            EXPECT_EQ(temp1(knv.get()), 71.5f);
        } else {
            EXPECT_FALSE(knv);
            EXPECT_EQ(hr, HR_RPC_SERVER_UNAVAILABLE);
            EXPECT_NE(why.find(c.said), std::string::npos) << why;
            EXPECT_EQ(why.find("(the system's trusted certificates)") != std::string::npos, !c.trusted) << why;
        }
        knv.reset();
        const std::string address = wide_to_narrow(c.host);
        EXPECT_EQ(tried_off_host(), std::vector<std::string>{address + to});
    }
    EXPECT_EQ(read_whole_file(root + "/daemon.log").find("refused a client"), std::string::npos) << "no call came without TLS";
}

// A daemon whose handshake never ends fails the node after one deadline
// with a reason that says no connection came (here a listener that never
// accepts: its connections wait in the queue, unanswered).
TEST_F(NodeTlsTest, AHandshakeThatHangsSaysNoConnectionCame) {
    ASSERT_TRUE(make_certificate(root, "hung", "IP:127.0.0.1"));
    int port = 0;
    const int fd = listen_on_loopback(port);
    ASSERT_GE(fd, 0);
    setenv("PAGEWELL_KNV_PORT", std::to_string(port).c_str(), 1);
    setenv("PAGEWELL_KNV_DEADLINE", "1", 1);
    setenv("PAGEWELL_KNV_TLS_CA", (root + "/hung-cert.pem").c_str(), 1);
    EXPECT_FALSE(create_on(u"127.0.0.1"));
    EXPECT_EQ(com_take_error_text(), "cannot connect to node 127.0.0.1: no connection within 1 s (Deadline Exceeded)");
    ::close(fd);
}

// How the client speaks to a host is told from the host alone, before any
// connection: in clear to this host (127.0.0.0/8, ::1, localhost), with TLS
// to any other; without certificates to check a daemon's with, nothing is
// sent and the reason says what to set.
TEST_F(NodeTlsTest, TheHostAloneSaysHowTheClientSpeaks) {
    ASSERT_TRUE(make_certificate(root, "store", "DNS:ca.example"));
    const std::string store = root + "/store-cert.pem";
    for (const std::string host : {"127.0.0.2", "127.255.0.1", "::1", "localhost", "LocalHost"}) {
        knvc::client_settings s;
        ASSERT_EQ(knvc::read_client_settings(host, s, store), S_OK) << host;
        EXPECT_EQ(s.credentials_key, "insecure") << host;
    }
    for (const std::string host : {"192.0.2.10", "10.0.0.1", "plant-2", "localhost.example", "::ffff:127.0.0.1", "fe80::1", "127.1"}) {
        knvc::client_settings s;
        ASSERT_EQ(knvc::read_client_settings(host, s, store), S_OK) << host;
        EXPECT_EQ(s.credentials_key, "tls\n" + read_whole_file(store)) << host;
        EXPECT_EQ(s.connect_hint.rfind("the daemon's certificate is checked against " + store + " (the system's trusted certificates); ", 0), 0u)
            << s.connect_hint;
    }
    // The file is read once while it stays as it is; changed, it is read anew.
    ASSERT_TRUE(make_certificate(root, "renewed", "DNS:ca.example"));
    {
        knvc::client_settings s;
        std::filesystem::copy_file(root + "/renewed-cert.pem", store, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(knvc::read_client_settings("plant-2", s, store), S_OK);
        EXPECT_EQ(s.credentials_key, "tls\n" + read_whole_file(root + "/renewed-cert.pem"));
    }
    // No certificates to check with: nothing goes, not even to the resolver.
    knvc::client_settings s;
    EXPECT_EQ(knvc::read_client_settings("plant-2", s, root + "/none.pem"), E_ACCESSDENIED);
    EXPECT_EQ(com_take_error_text(), "node plant-2 is off this host and cannot read " + root +
                                         "/none.pem (the system's trusted certificates): No such file or directory: nothing is sent; "
                                         "set PAGEWELL_KNV_TLS_CA to the daemon's certificate or its CA, or PAGEWELL_KNV_INSECURE=1 "
                                         "for a daemon that listens in clear (--insecure)");
    setenv("PAGEWELL_KNV_TLS_CA", (root + "/none.pem").c_str(), 1);
    HRESULT hr = S_OK;
    EXPECT_FALSE(create_on(far_host_w, &hr));
    EXPECT_EQ(hr, E_ACCESSDENIED);
    EXPECT_EQ(com_take_error_text(), "cannot read " + root + "/none.pem (PAGEWELL_KNV_TLS_CA): No such file or directory");
    unsetenv("PAGEWELL_KNV_TLS_CA");
    // A token others may change is refused with the file and the reason, for the daily log too.
    ::chmod(token_file.c_str(), 0620);
    EXPECT_EQ(knvc::read_client_settings("127.0.0.1", s, store), E_ACCESSDENIED);
    EXPECT_EQ(com_take_error_text(), "token refused: " + token_file + ": writable by others than its owner");
    ::chmod(token_file.c_str(), 0600);
    // In clear off this host only when asked in so many words.
    for (const char* junk : {"yes", "2", "-1"}) {
        setenv("PAGEWELL_KNV_INSECURE", junk, 1);
        EXPECT_EQ(knvc::read_client_settings("plant-2", s, store), E_INVALIDARG) << junk;
        EXPECT_EQ(com_take_error_text(), "PAGEWELL_KNV_INSECURE is not a whole number from 0 to 1") << "the daily log's reason";
    }
    setenv("PAGEWELL_KNV_INSECURE", "0", 1);
    ASSERT_EQ(knvc::read_client_settings("plant-2", s, store), S_OK);
    EXPECT_NE(s.credentials_key, "insecure");
    setenv("PAGEWELL_KNV_INSECURE", "1", 1);
    ASSERT_EQ(knvc::read_client_settings("plant-2", s, root + "/none.pem"), S_OK);
    EXPECT_EQ(s.credentials_key, "insecure");
    EXPECT_EQ(tried_off_host(), std::vector<std::string>{});
}

// localhost is this host whatever a resolver says of it (a hosts file, or a
// DNS search domain that answers for the name): a daemon started with
// --listen localhost listens on 127.0.0.1, in clear as on loopback, and the
// client reaches 127.0.0.1 there, asking no resolver. Here the resolver puts
// localhost on another host. A certificate for localhost still holds.
TEST_F(NodeTlsTest, LocalhostIsThisHostWhateverTheResolverSays) {
    resolve_as("localhost", far_host);
    knv_daemon_options options;
    std::string error;
    ASSERT_TRUE(knv_daemon_parse_args({"--project", project, "--node", "Boiler", "--listen", "LocalHost:0", "--token-file", token_file},
                                      options, error))
        << error;
    knv_daemon plain(std::move(options));
    ASSERT_TRUE(plain.start(error)) << error;
    setenv("PAGEWELL_KNV_PORT", std::to_string(plain.port()).c_str(), 1);
    for (const char16_t* host : {u"localhost", u"LOCALHOST"}) {
        com_ptr<IqvKNV> knv = create_on(host);
        ASSERT_TRUE(knv) << com_take_error_text();
        EXPECT_EQ(temp1(knv.get()), 71.5f);
    }
    EXPECT_EQ(tried_off_host(), std::vector<std::string>{});
    plain.stop();

    ASSERT_TRUE(make_certificate(root, "localhost", "DNS:localhost"));
    ASSERT_TRUE(start({"--tls-cert", root + "/localhost-cert.pem", "--tls-key", root + "/localhost-key.pem"}, daemon));
    setenv("PAGEWELL_KNV_TLS_CA", (root + "/localhost-cert.pem").c_str(), 1);
    com_ptr<IqvKNV> knv = create_on(u"localhost");
    ASSERT_TRUE(knv) << com_take_error_text();
    EXPECT_EQ(temp1(knv.get()), 71.5f);
    EXPECT_EQ(tried_off_host(), std::vector<std::string>{});
    resolve_as("localhost", "");
}

// A certificate out of its time is served (a renewed one may be on its way),
// and the daemon says so at its start: every client refuses it.
TEST_F(NodeTlsTest, TheDaemonSaysWhenItsCertificateIsOutOfItsTime) {
    ASSERT_TRUE(make_certificate(root, "old", "IP:127.0.0.1", "20200101000000Z", "20200102000000Z"));
    ASSERT_TRUE(make_certificate(root, "early", "IP:127.0.0.1", "20991231000000Z", "21000101000000Z"));
    ASSERT_TRUE(make_certificate(root, "now", "IP:127.0.0.1"));
    const struct {
        const char* name;
        std::string said;
    } cases[] = {
        {"old", "the certificate expired on 2020-01-02 00:00:00 UTC: clients refuse it"},
        {"early", "the certificate is not valid before 2099-12-31 00:00:00 UTC: clients refuse it"},
        {"now", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root + "/daemon.log");
        const std::string cert = root + "/" + c.name + "-cert.pem";
        node_daemon d;
        ASSERT_TRUE(start({"--tls-cert", cert, "--tls-key", root + "/" + c.name + "-key.pem"}, d));
        d.stop();
        const std::string log = read_whole_file(root + "/daemon.log");
        EXPECT_EQ(log.find("knv-node: " + cert + ": " + c.said + "\n") != std::string::npos, !c.said.empty()) << log;
        if (c.said.empty()) {
            EXPECT_EQ(log.find("the certificate"), std::string::npos) << log;
        }
    }
}

// A token or key that another user owns is refused by the daemon and the
// client, whatever its mode: that user could rewrite it.
TEST_F(NodeTlsTest, PrivateFilesOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file to another user";
    ASSERT_TRUE(make_certificate(root, "mine", "IP:127.0.0.1"));
    const std::string theirs = root + "/theirs", key = root + "/mine-key.pem";
    write_secret(theirs, std::string(token) + "\n");
    ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
    const std::string owned = ": owned by user 12345, neither this process's user nor root";
    node_daemon d;
    EXPECT_FALSE(d.start({"--project", project, "--node", "Boiler", "--listen", "127.0.0.1:0", "--token-file", theirs},
                         root + "/token.log"));
    EXPECT_NE(read_whole_file(root + "/token.log").find("knv-node: " + theirs + owned + "\n"), std::string::npos)
        << read_whole_file(root + "/token.log");
    ASSERT_EQ(::chown(key.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(d.start({"--project", project, "--node", "Boiler", "--listen", "127.0.0.1:0", "--token-file", token_file, "--tls-cert",
                          root + "/mine-cert.pem", "--tls-key", key},
                         root + "/key.log"));
    EXPECT_NE(read_whole_file(root + "/key.log").find("knv-node: " + key + owned + "\n"), std::string::npos)
        << read_whole_file(root + "/key.log");

    ASSERT_TRUE(start({}, daemon));
    setenv("PAGEWELL_KNV_TOKEN_FILE", theirs.c_str(), 1);
    HRESULT hr = S_OK;
    EXPECT_FALSE(create_on(u"127.0.0.1", &hr));
    EXPECT_EQ(hr, E_ACCESSDENIED);
    setenv("PAGEWELL_KNV_TOKEN_FILE", token_file.c_str(), 1);
    com_ptr<IqvKNV> knv = create_on(u"127.0.0.1", &hr);
    ASSERT_TRUE(knv) << std::hex << hr;
    EXPECT_EQ(temp1(knv.get()), 71.5f);
}

// The daemon holds the token and the key: no core file and no other process
// of its user may read its memory.
TEST_F(NodeTlsTest, TheDaemonCannotBeDumped) {
    int daemon_readable = -1, plain_readable = -1;
    ASSERT_TRUE(on_a_thread_that_cannot_trace([&] {
        // Started on this thread, it ends with it.
        node_daemon d;
        if (!start({}, d)) return;
        daemon_readable = memory_readable_by_its_user(d.pid);
        plain_readable = memory_readable_of_a_plain_child();
        d.stop();
    }));
    EXPECT_EQ(daemon_readable, 0);
    EXPECT_EQ(plain_readable, 1) << "a process that did not ask is readable";
}

}  // namespace
