#include "platform/inet/inet.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace inet {

namespace {

thread_local std::uint32_t t_last_error = 0;
thread_local std::string t_last_response;

void set_error(std::uint32_t code) { t_last_error = code; }

// libcurl must be initialised before a second thread exists; static
// initialisation runs before main, so before any thread of the program.
struct global_init_at_start {
    global_init_at_start() { inet_global_init(); }
} g_global_init_at_start;

bool all_digits(const std::string& s, std::size_t n) {
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

int reply_code(const std::string& reply) { return all_digits(reply, 3) ? std::atoi(reply.substr(0, 3).c_str()) : 0; }

// The code of a failed look-up or open of a local file: a missing folder is
// told apart from a missing file.
std::uint32_t code_of_errno(int err, const std::string& path) {
    switch (err) {
    case ENOENT: {
        std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
        struct stat st {};
        return ::stat(path.substr(0, slash).c_str(), &st) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
    case ENAMETOOLONG: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_READ_FAULT;
    }
}

std::string escape(CURL* curl, const std::string& s) {
    char* e = curl_easy_escape(curl, s.data(), static_cast<int>(s.size()));
    if (!e) return {};
    std::string out = e;
    curl_free(e);
    return out;
}

}  // namespace

std::uint32_t inet_last_error() { return t_last_error; }
std::string inet_last_response() { return t_last_response; }

std::string inet_error_text(std::uint32_t code) {
    switch (code) {
    case NO_ERROR_CODE: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The file was not found.";
    case ERROR_PATH_NOT_FOUND: return "The path was not found.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory to complete the operation.";
    case ERROR_NO_MORE_FILES: return "There are no more files.";
    case ERROR_READ_FAULT: return "The file could not be read.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INVALID_NAME: return "The file name is not valid.";
    case ERROR_INTERNET_TIMEOUT: return "The operation timed out.";
    case ERROR_INTERNET_EXTENDED_ERROR: return "The server returned extended information.";
    case ERROR_INTERNET_INTERNAL_ERROR: return "An internal error occurred.";
    case ERROR_INTERNET_INVALID_URL: return "The server name or address is not valid.";
    case ERROR_INTERNET_NAME_NOT_RESOLVED: return "The server name or address could not be resolved.";
    case ERROR_INTERNET_SHUTDOWN: return "The Internet support is being shut down.";
    case ERROR_INTERNET_OPERATION_CANCELLED: return "The operation was cancelled.";
    case ERROR_INTERNET_CANNOT_CONNECT: return "A connection with the server could not be established.";
    case ERROR_INTERNET_CONNECTION_ABORTED: return "The connection with the server was terminated abnormally.";
    case ERROR_INTERNET_CONNECTION_RESET: return "The connection with the server was reset.";
    case ERROR_FTP_DROPPED: return "The FTP session was terminated.";
    default: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "Error %u", code);
        return buf;
    }
    }
}

bool inet_is_safe_command_text(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

bool inet_is_safe_file_name(std::string_view name) {
    if (name.empty() || !inet_is_safe_command_text(name)) return false;
    for (char c : name)
        if (c == '/' || c == '\\') return false;
    return true;
}

bool inet_local_file_size(const std::string& path, std::uint64_t& size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        set_error(code_of_errno(errno, path));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        set_error(ERROR_FILE_NOT_FOUND);
        return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    set_error(NO_ERROR_CODE);
    return true;
}

void inet_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct inet_ftp_connection::imp {
    imp(const inet_internet& internet, const std::atomic<bool>* abort_flag)
        : agent(internet.agent()), timeouts(internet.timeouts), abort(abort_flag) {}

    std::string agent;
    inet_timeouts timeouts;
    const std::atomic<bool>* abort;
    CURL* curl = nullptr;
    std::string base_url;  // scheme, host and port
    std::string user, password;
    std::string folder;    // the current folder, absolute; empty before the first change

    // Replies of the call in progress, each whole (the lines of a multi-line
    // reply joined by CR LF).
    std::vector<std::string> replies;
    std::string partial;   // a multi-line reply not yet ended
    std::string body;      // received data (listings)
    int fd = -1;           // the local file of an upload
    // Sockets of the connection, so closing can end them without waiting for a reply.
    std::vector<curl_socket_t> sockets;
    // Once an upload sends, a control connection that libcurl closes is kept
    // here instead: when the server cut the data connection, its reason is
    // still on its way there.
    bool sending = false;
    curl_socket_t held = CURL_SOCKET_BAD;

    ~imp() {
        if (!curl) return;
        // Closing sends QUIT but does not wait for its reply: a server that no
        // longer answers must not hold the thread. Receiving is shut first
        // (after an abort, sending too), so the wait for the reply ends at once.
        shut_sockets(abort && abort->load() ? SHUT_RDWR : SHUT_RD);
        curl_easy_cleanup(curl);
    }

    void shut_sockets(int how) {
        for (curl_socket_t s : sockets) ::shutdown(s, how);
    }

    static size_t on_header(char* data, size_t size, size_t n, void* p) {
        auto* self = static_cast<imp*>(p);
        std::string line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!self->partial.empty()) {
            self->partial += "\r\n" + line;
            // A multi-line reply ends with a line of its code and a blank.
            if (line.size() >= 4 && line.compare(0, 3, self->partial, 0, 3) == 0 && line[3] == ' ') {
                self->replies.push_back(std::move(self->partial));
                self->partial.clear();
            }
        } else if (all_digits(line, 3) && line.size() >= 4 && line[3] == '-') {
            self->partial = line;
        } else if (all_digits(line, 3) && (line.size() == 3 || line[3] == ' ')) {
            self->replies.push_back(line);
        }
        // Anything else is libcurl's own header text (sizes of NOBODY requests).
        return size * n;
    }
    static size_t on_body(char* data, size_t size, size_t n, void* p) {
        static_cast<imp*>(p)->body.append(data, size * n);
        return size * n;
    }
    static size_t on_read(char* buffer, size_t size, size_t n, void* p) {
        auto* self = static_cast<imp*>(p);
        self->sending = true;
        for (;;) {
            ssize_t r = ::read(self->fd, buffer, size * n);
            if (r >= 0) return static_cast<size_t>(r);
            if (errno != EINTR) return CURL_READFUNC_ABORT;
        }
    }
    static int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<imp*>(p);
        return self->abort && self->abort->load() ? 1 : 0;
    }
    static curl_socket_t on_open_socket(void* p, curlsocktype, struct curl_sockaddr* a) {
        auto* self = static_cast<imp*>(p);
        curl_socket_t s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
        if (s != CURL_SOCKET_BAD) self->sockets.push_back(s);
        return s;
    }
    static int on_close_socket(void* p, curl_socket_t s) {
        auto* self = static_cast<imp*>(p);
        bool tracked = std::erase(self->sockets, s) > 0;
        if (tracked && self->sending && self->held == CURL_SOCKET_BAD && is_connected_stream(s)) {
            self->held = s;
            return 0;
        }
        return ::close(s);
    }
    // Of the sockets made here, the control connection is the one that is
    // connected; the other is the listening one of active mode.
    static bool is_connected_stream(curl_socket_t s) {
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        return ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && !listening &&
               ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0;
    }

    // Reads the next reply from the held control connection, as long as a
    // reply may take; an abort, the server closing or a reply without end
    // stops it sooner. True when the reply refuses.
    bool read_held_reply() {
        constexpr std::size_t k_max_bytes = 64 * 1024;
        const std::size_t before = replies.size();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeouts.response_s);
        std::string pending;
        std::size_t total = 0;
        while (replies.size() == before && total < k_max_bytes && !(abort && abort->load())) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{held, POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            if (n < 0 && errno != EINTR) break;
            if (n <= 0) continue;
            char buf[1024];
            ssize_t r = ::recv(held, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            total += static_cast<std::size_t>(r);
            pending.append(buf, static_cast<std::size_t>(r));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
                on_header(pending.data(), 1, nl + 1, this);
        }
        return replies.size() > before && reply_code(replies.back()) >= 400;
    }

    // The URL of the current folder (name empty) or of a file in it, each
    // component escaped. A path that begins with "%2F" is absolute to libcurl,
    // and the folder goes whole into one CWD.
    std::string url(const std::string& name) {
        std::string path = "/%2F";
        std::size_t i = 0;
        while (i < folder.size() && folder[i] == '/') ++i;
        std::string rest = folder.substr(i);
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        std::size_t start = 0;
        while (!rest.empty() && start <= rest.size()) {
            std::size_t slash = rest.find('/', start);
            std::string part = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            path += escape(curl, part);
            path += '/';
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (rest.empty()) path += '/';
        return base_url + path + escape(curl, name);
    }

    // Puts the handle back to the options every call shares; the live
    // connection stays in the handle.
    bool begin(const std::string& target) {
        replies.clear();
        partial.clear();
        body.clear();
        if (abort && abort->load()) return fail_code(ERROR_INTERNET_OPERATION_CANCELLED);
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
        if (!user.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
        }
        // Active mode, the data connection coming back to the control connection's address.
        curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
        curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connect_ms);
        curl_easy_setopt(curl, CURLOPT_ACCEPTTIMEOUT_MS, timeouts.connect_ms);
        curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeouts.response_s);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeouts.low_speed_s);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &imp::on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &imp::on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &imp::on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &imp::on_open_socket);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &imp::on_close_socket);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        return true;
    }

    bool fail_code(std::uint32_t code) {
        set_error(code);
        if (!replies.empty()) t_last_response = replies.back();
        return false;
    }

    // Runs the prepared call and maps a libcurl failure to its code.
    bool perform() {
        CURLcode rc = curl_easy_perform(curl);
        // A data connection that broke while the file went may have been cut
        // by the server, which then says why: that reply is the message.
        bool refused_after_cut = false;
        if (held != CURL_SOCKET_BAD) {
            if (rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR) refused_after_cut = read_held_reply();
            ::close(held);
            held = CURL_SOCKET_BAD;
        }
        sending = false;
        if (!replies.empty()) t_last_response = replies.back();
        if (rc == CURLE_OK) {
            set_error(NO_ERROR_CODE);
            return true;
        }
        if (abort && abort->load()) return fail_code(ERROR_INTERNET_OPERATION_CANCELLED);
        std::uint32_t code;
        switch (rc) {
        case CURLE_ABORTED_BY_CALLBACK: code = ERROR_INTERNET_OPERATION_CANCELLED; break;
        case CURLE_OPERATION_TIMEDOUT:
            // libcurl reports a 421 (the server closes the session: too many
            // connections, TLS required, idle) as a time-out; the reply says why.
            code = reply_code(replies.empty() ? std::string() : replies.back()) == 421 ? ERROR_INTERNET_EXTENDED_ERROR
                                                                                        : ERROR_INTERNET_TIMEOUT;
            break;
        case CURLE_FTP_ACCEPT_TIMEOUT: code = ERROR_INTERNET_TIMEOUT; break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: code = ERROR_INTERNET_NAME_NOT_RESOLVED; break;
        case CURLE_COULDNT_CONNECT: code = ERROR_INTERNET_CANNOT_CONNECT; break;
        case CURLE_URL_MALFORMAT: code = ERROR_INTERNET_INVALID_URL; break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            code = refused_after_cut ? ERROR_INTERNET_EXTENDED_ERROR : ERROR_INTERNET_CONNECTION_ABORTED;
            break;
        case CURLE_PARTIAL_FILE:
            // A transfer that the server ended with a refusal ("452 Insufficient
            // storage space" after the data): the server still answers, and its
            // reply says why. Without one, the session was lost mid-transfer.
            code = reply_code(replies.empty() ? std::string() : replies.back()) >= 400 ? ERROR_INTERNET_EXTENDED_ERROR
                                                                                       : ERROR_FTP_DROPPED;
            break;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY: code = ERROR_FTP_DROPPED; break;
        case CURLE_READ_ERROR: code = ERROR_READ_FAULT; break;
        case CURLE_OUT_OF_MEMORY: code = ERROR_NOT_ENOUGH_MEMORY; break;
        case CURLE_LOGIN_DENIED:
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_REMOTE_FILE_NOT_FOUND:
        case CURLE_UPLOAD_FAILED:
        case CURLE_QUOTE_ERROR:
        case CURLE_FTP_COULDNT_RETR_FILE:
        case CURLE_FTP_COULDNT_SET_TYPE:
        case CURLE_FTP_PORT_FAILED:
        case CURLE_FTP_ACCEPT_FAILED:
        case CURLE_FTP_WEIRD_PASV_REPLY:
        case CURLE_FTP_WEIRD_227_FORMAT:
        case CURLE_FTP_CANT_GET_HOST:
        case CURLE_FTP_COULDNT_USE_REST:
        case CURLE_REMOTE_DISK_FULL:
        case CURLE_REMOTE_FILE_EXISTS:
            // The server said no: its reply is the message.
            code = replies.empty() ? ERROR_INTERNET_INTERNAL_ERROR : ERROR_INTERNET_EXTENDED_ERROR;
            break;
        default: code = ERROR_INTERNET_INTERNAL_ERROR; break;
        }
        return fail_code(code);
    }

    // The server's answer to a command sent at the end of the call: the reply
    // counted back from the last one, or empty.
    const std::string& reply_from_end(std::size_t back) const {
        static const std::string none;
        return replies.size() > back ? replies[replies.size() - 1 - back] : none;
    }

    // Sends commands (each prefixed "*" so a refusal does not end the call)
    // after the current folder is reached.
    bool commands(std::initializer_list<std::string> lines) {
        if (!begin(url(""))) return false;
        curl_slist* list = nullptr;
        for (const auto& l : lines) list = curl_slist_append(list, ("*" + l).c_str());
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTQUOTE, list);
        bool ok = perform();
        curl_easy_setopt(curl, CURLOPT_POSTQUOTE, nullptr);
        curl_slist_free_all(list);
        return ok;
    }

    bool ext_error(const std::string& reply) {
        set_error(reply.empty() ? ERROR_INTERNET_INTERNAL_ERROR : ERROR_INTERNET_EXTENDED_ERROR);
        t_last_response = reply;
        return false;
    }
};

inet_ftp_connection::inet_ftp_connection(const inet_internet& internet, const std::atomic<bool>* abort)
    : imp_(std::make_unique<imp>(internet, abort)) {}

inet_ftp_connection::~inet_ftp_connection() = default;

bool inet_ftp_connection::connect(const std::string& host, std::uint16_t port, const std::string& user,
                                  const std::string& password) {
    imp& m = *imp_;
    t_last_response.clear();
    // The login texts go into USER and PASS lines of their own.
    if (!inet_is_safe_command_text(user) || !inet_is_safe_command_text(password) || host.empty())
        return m.fail_code(ERROR_INVALID_PARAMETER);
    if (!m.curl) m.curl = curl_easy_init();
    if (!m.curl) return m.fail_code(ERROR_INTERNET_INTERNAL_ERROR);

    // The host goes through the URL parser, which refuses what is not a host name or address.
    CURLU* u = curl_url();
    if (!u) return m.fail_code(ERROR_NOT_ENOUGH_MEMORY);
    std::string h = host;
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    std::string port_text = std::to_string(port == 0 ? 21 : port);
    char* text = nullptr;
    bool good = curl_url_set(u, CURLUPART_SCHEME, "ftp", 0) == CURLUE_OK &&
                curl_url_set(u, CURLUPART_HOST, h.c_str(), 0) == CURLUE_OK &&
                curl_url_set(u, CURLUPART_PORT, port_text.c_str(), 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK;
    curl_url_cleanup(u);
    if (!good) return m.fail_code(ERROR_INTERNET_INVALID_URL);
    m.base_url = text;
    curl_free(text);
    while (!m.base_url.empty() && m.base_url.back() == '/') m.base_url.pop_back();
    m.user = user;
    m.password = password;
    m.folder.clear();

    // A call without a file logs in and stays connected.
    if (!m.begin(m.base_url + "/")) return false;
    curl_easy_setopt(m.curl, CURLOPT_NOBODY, 1L);
    return m.perform();
}

bool inet_ftp_connection::set_current_directory(const std::string& folder) {
    imp& m = *imp_;
    t_last_response.clear();
    if (!m.curl) return m.fail_code(ERROR_INTERNET_INTERNAL_ERROR);
    if (!inet_is_safe_command_text(folder) || folder.empty() || folder[0] != '/')
        return m.fail_code(ERROR_PATH_NOT_FOUND);
    std::string before = m.folder;
    m.folder = folder;
    if (!m.begin(m.url(""))) {
        m.folder = before;
        return false;
    }
    curl_easy_setopt(m.curl, CURLOPT_NOBODY, 1L);
    if (m.perform()) return true;
    m.folder = before;
    return false;
}

bool inet_ftp_connection::list_names(std::vector<std::string>& names) {
    imp& m = *imp_;
    names.clear();
    t_last_response.clear();
    if (!m.curl) return m.fail_code(ERROR_INTERNET_INTERNAL_ERROR);
    if (!m.begin(m.url(""))) return false;
    curl_easy_setopt(m.curl, CURLOPT_DIRLISTONLY, 1L);
    if (!m.perform()) return false;
    std::size_t start = 0;
    while (start < m.body.size()) {
        std::size_t end = m.body.find('\n', start);
        if (end == std::string::npos) end = m.body.size();
        std::string name = m.body.substr(start, end - start);
        if (!name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) names.push_back(std::move(name));
        start = end + 1;
    }
    return true;
}

bool inet_ftp_connection::file_size(const std::string& name, std::uint64_t& size) {
    imp& m = *imp_;
    t_last_response.clear();
    if (!m.curl) return m.fail_code(ERROR_INTERNET_INTERNAL_ERROR);
    if (!inet_is_safe_file_name(name)) return m.fail_code(ERROR_INVALID_NAME);
    if (!m.begin(m.url(name))) return false;
    curl_easy_setopt(m.curl, CURLOPT_NOBODY, 1L);
    if (!m.perform()) return false;
    curl_off_t length = -1;
    if (curl_easy_getinfo(m.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return m.ext_error(m.reply_from_end(0));
    size = static_cast<std::uint64_t>(length);
    return true;
}

bool inet_ftp_connection::put_file(const std::string& local_path, const std::string& name) {
    imp& m = *imp_;
    t_last_response.clear();
    if (!m.curl) return m.fail_code(ERROR_INTERNET_INTERNAL_ERROR);
    if (!inet_is_safe_file_name(name)) return m.fail_code(ERROR_INVALID_NAME);
    int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return m.fail_code(code_of_errno(errno, local_path));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return m.fail_code(ERROR_FILE_NOT_FOUND);
    }
    bool ok = m.begin(m.url(name));
    if (ok) {
        m.fd = fd;
        curl_easy_setopt(m.curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(m.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
        curl_easy_setopt(m.curl, CURLOPT_READFUNCTION, &imp::on_read);
        curl_easy_setopt(m.curl, CURLOPT_READDATA, &m);
        ok = m.perform();
        m.fd = -1;
    }
    ::close(fd);
    return ok;
}

bool inet_ftp_connection::delete_file(const std::string& name) {
    imp& m = *imp_;
    t_last_response.clear();
    if (!m.curl) return m.fail_code(ERROR_INTERNET_INTERNAL_ERROR);
    if (!inet_is_safe_file_name(name)) return m.fail_code(ERROR_INVALID_NAME);
    if (!m.commands({"DELE " + name})) return false;
    const std::string& r = m.reply_from_end(0);
    if (reply_code(r) / 100 == 2) return true;
    return m.ext_error(r);
}

bool inet_ftp_connection::rename_file(const std::string& old_name, const std::string& new_name, bool* source_accepted) {
    imp& m = *imp_;
    if (source_accepted) *source_accepted = false;
    t_last_response.clear();
    if (!m.curl) return m.fail_code(ERROR_INTERNET_INTERNAL_ERROR);
    if (!inet_is_safe_file_name(old_name) || !inet_is_safe_file_name(new_name)) return m.fail_code(ERROR_INVALID_NAME);
    if (!m.commands({"RNFR " + old_name, "RNTO " + new_name})) return false;
    // The refusal of RNFR is the message, not the RNTO that followed it.
    const std::string& from = m.reply_from_end(1);
    if (reply_code(from) / 100 != 3) return m.ext_error(from);
    if (source_accepted) *source_accepted = true;
    const std::string& to = m.reply_from_end(0);
    if (reply_code(to) / 100 == 2) return true;
    return m.ext_error(to);
}

}  // namespace inet
