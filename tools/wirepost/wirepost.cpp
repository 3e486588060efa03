// Wirepost: the server's mail agent. It reads the INI file named by its one
// argument (section "mail", written by the server for one mail), looks up the
// account that the INI's "Profile" names in wirepost.ini beside itself, builds
// the message (the page with its images, the text message, other files as
// attachments) and sends it by SMTP. One line on standard output per problem;
// exit code 0 only when the server accepted the mail. Standard input is never read.
//
// Exit codes: 0 sent, 1 bad command line, INI or account, 2 a file of the mail
// cannot be read, 4 sending failed, 5 sent to some recipients only (the others
// were no addresses, or the SMTP server refused them). 3 is never used: the
// server's own kill of a hung agent stands for that code.
//
// Waits: the TCP connect is short (30 s); each SMTP step then gets the time
// RFC 5321 4.5.3.2 gives it. PAGEWELL_SMTP_WAITS may set them, in seconds, as
// "connect=0.5,greeting=300,command=300,data=120,block=180,dot=600,quit=30".
#include <curl/curl.h>

#include "core/ascii.h"
#include "core/text_file.h"
#include "platform/daemon/private_file.h"
#include "platform/file/file.h"
#include "platform/setting/setting.h"
#include "tools/wirepost/mime_text.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace wirepost_mime;

enum : int { k_exit_ok = 0, k_exit_config = 1, k_exit_file = 2, k_exit_send = 4, k_exit_refused = 5 };

void problem(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

std::string lower(std::string s) {
    for (char& c : s) c = ascii_lower(c);
    return s;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Without the ASCII blanks at either end (line ends among them).
std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_ascii_blank(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_ascii_blank(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// The INI files are short; the mail's files (the page, the text message, the
// attachments) have no bound of their own here: the page's is kept where it
// is written, and the SMTP server says what it takes. None is read longer
// than the server waits for the whole agent.
constexpr std::size_t k_ini_max_bytes = std::size_t{1} << 20;
constexpr std::size_t k_mail_file_max_bytes = std::numeric_limits<std::size_t>::max();
constexpr int k_read_max_ms = 300000;

// Regular files only: a FIFO or a device named as a mail's file would hang
// the agent, or read without end.
bool read_file(const std::string& path, std::size_t max_bytes, std::string& out, std::string& why) {
    return file_read_regular(path, out, max_bytes, k_read_max_ms, why) == file_read_result::ok;
}

// An INI file: sections and keys compared without case, the first entry of a
// name wins. The server's mail INI keeps each value exactly as written; the
// operator's wirepost.ini allows blanks around values and "; comments" after them.
class ini_file {
public:
    // The server's mail INI.
    bool load(const std::string& path, std::string& why) {
        std::string text;
        if (!read_file(path, k_ini_max_bytes, text, why)) return false;
        parse(std::move(text), false);
        return true;
    }
    // The operator's file says where the password goes: it is read only when
    // no one else may change it.
    bool load_accounts(const std::string& path, std::string& why) {
        std::string text;
        if (!read_owned_file(path, owned_file_kind::settings, k_ini_max_bytes, text, why)) return false;
        parse(std::move(text), true);
        return true;
    }

private:
    void parse(std::string text, bool operator_file) {
        // Written on Windows or here: the byte-order mark goes, CR LF reads as LF.
        text_fold(text);
        std::string section;
        std::size_t pos = 0;
        while (pos <= text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            std::string t = trim(line);
            if (t.empty() || t[0] == ';' || t[0] == '#') continue;
            if (t[0] == '[') {
                std::size_t close = t.find(']');
                section = lower(trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
                continue;
            }
            std::size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = lower(trim(line.substr(0, eq)));
            std::string value = line.substr(eq + 1);
            if (operator_file) {
                for (std::size_t i = 0; i < value.size(); ++i)
                    if (value[i] == ';' && (i == 0 || is_blank(value[i - 1]))) {
                        value.resize(i);
                        break;
                    }
                value = trim(value);
            }
            entries_.push_back({section + "\n" + key, value});
        }
    }

public:
    bool has_section(const std::string& section) const {
        std::string prefix = lower(section) + "\n";
        for (const auto& e : entries_)
            if (e.first.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

    bool get(const std::string& section, const std::string& key, std::string& value) const {
        std::string name = lower(section) + "\n" + lower(key);
        for (const auto& e : entries_)
            if (e.first == name) {
                value = e.second;
                return true;
            }
        return false;
    }

    std::string get(const std::string& section, const std::string& key) const {
        std::string v;
        get(section, key, v);
        return v;
    }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// Where wirepost.ini lives: the program's folder, or PAGEWELL_HOME when set.
std::string own_folder() {
    if (const char* home = std::getenv("PAGEWELL_HOME"); home && *home) return home;
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return ".";
    std::string dir(buf.data(), static_cast<std::size_t>(n));
    std::size_t slash = dir.find_last_of('/');
    return slash == std::string::npos ? "." : dir.substr(0, slash);
}

std::string base_name(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string content_type_of(const std::string& name) {
    std::size_t dot = name.find_last_of('.');
    std::string ext = dot == std::string::npos ? "" : lower(name.substr(dot + 1));
    if (ext == "gif") return "image/gif";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "bmp") return "image/bmp";
    if (ext == "htm" || ext == "html") return "text/html";
    if (ext == "txt") return "text/plain";
    if (ext == "css") return "text/css";
    return "application/octet-stream";
}

bool is_image(const std::string& name) { return content_type_of(name).compare(0, 6, "image/") == 0; }

// Longest run without a blank that a header may carry as it is: folding breaks
// only at blanks, and a folded line should stay within 78 characters.
constexpr std::size_t k_max_plain_word = 64;

// A header text with bytes outside printable ASCII, or with a word too long to
// fold, goes out as RFC 2047 words, cut only between UTF-8 characters.
std::string encode_header_text(const std::string& text, bool force = false) {
    bool plain = !force;
    std::size_t word = 0;
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) plain = false;
        word = c == ' ' ? 0 : word + 1;
        if (word > k_max_plain_word) plain = false;
    }
    if (plain) return text;
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto encode = [](const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); i += 3) {
            unsigned v = static_cast<unsigned char>(s[i]) << 16;
            if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
            if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
            out += b64[(v >> 18) & 63];
            out += b64[(v >> 12) & 63];
            out += i + 1 < s.size() ? b64[(v >> 6) & 63] : '=';
            out += i + 2 < s.size() ? b64[v & 63] : '=';
        }
        return out;
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = std::min(text.size(), i + 42);
        while (end < text.size() && end > i + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        if (!out.empty()) out += ' ';
        out += "=?UTF-8?B?" + encode(text.substr(i, end - i)) + "?=";
        i = end;
    }
    return out;
}

// A header line folded (RFC 5322 2.2.3) at blanks outside quoted strings, so
// at list items and between words: no line longer than 78 characters unless
// one item alone is.
std::string fold_header(const std::string& line) {
    constexpr std::size_t k_line = 78;
    std::string out;
    std::size_t line_start = 0, seg_start = 0;
    bool in_quotes = false;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        char c = i < line.size() ? line[i] : ' ';
        if (in_quotes && c == '\\') {
            ++i;
            continue;
        }
        if (c == '"') in_quotes = !in_quotes;
        if (c != ' ' || in_quotes || i == seg_start) continue;
        // line[seg_start, i) is one segment, starting with its blank unless first.
        std::size_t len = out.size() - line_start;
        if (seg_start > 0 && len + (i - seg_start) > k_line && len > 0) {
            out += "\r\n";
            line_start = out.size();
        }
        out.append(line, seg_start, i - seg_start);
        seg_start = i;
    }
    return out;
}

// Address lists as RFC 5322 writes them: items separated by "," (or ";"),
// each one mailbox, "addr@domain" or "display name <addr@domain>", where the
// display name is words (atoms, quoted strings, encoded words). An item of any
// other shape is no address: it is refused whole, so no part of it can become
// a recipient of its own or a header the operator did not write.

// atext (RFC 5322 3.2.3), with the bytes of UTF-8 characters (RFC 6532).
bool is_atext(unsigned char c) {
    return is_ascii_letter(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c >= 0x80 ||
           (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

// dot-atom: atext runs joined by single dots.
bool is_dot_atom(const std::string& s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '.' ? s[i + 1] == '.' : !is_atext(c) || c >= 0x80) return false;
    }
    return true;
}

// RFC 5321 4.5.3.1: what a server must accept, so what may go out. The path
// counts its angle brackets.
constexpr std::size_t k_max_local_part = 64, k_max_domain = 255, k_max_path = 256;

// addr-spec with a dot-atom on each side of the "@": what goes into MAIL FROM
// and RCPT TO, so nothing in it can end or extend an SMTP command.
bool is_addr_spec(const std::string& a) {
    std::size_t at = a.find('@');
    return at != std::string::npos && a.find('@', at + 1) == std::string::npos && at <= k_max_local_part &&
           a.size() - at - 1 <= k_max_domain && a.size() + 2 <= k_max_path && is_dot_atom(a.substr(0, at)) &&
           is_dot_atom(a.substr(at + 1));
}

// A display name's words, decoded: atoms (dots allowed, as names like "J. Smith"
// are written) and quoted strings, joined by one blank. False when anything
// else is in it.
bool parse_phrase(const std::string& s, std::string& text) {
    text.clear();
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        std::string word;
        if (c == '"') {
            for (++i;; ++i) {
                if (i >= s.size()) return false;
                unsigned char q = static_cast<unsigned char>(s[i]);
                if (q == '"') break;
                if (q == '\\') {
                    if (++i >= s.size()) return false;
                    q = static_cast<unsigned char>(s[i]);
                }
                if ((q < 0x20 && q != '\t') || q == 0x7F) return false;
                word += static_cast<char>(q);
            }
            ++i;
        } else {
            while (i < s.size() && (is_atext(static_cast<unsigned char>(s[i])) || s[i] == '.')) word += s[i++];
            if (word.empty()) return false;
        }
        if (!text.empty()) text += ' ';
        text += word;
    }
    return true;
}

// A display name as the header writes it: plain words as they are, text with
// specials in quotes, text beyond ASCII as encoded words. A quoted string is
// not folded inside, so a long one goes out a word at a time.
std::string display_name_header(const std::string& text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) ascii = false;
    if (!ascii) return encode_header_text(text);
    auto plain = [](const std::string& w) {
        for (unsigned char c : w)
            if (c != ' ' && !is_atext(c)) return false;
        return true;
    };
    if (plain(text)) return encode_header_text(text);
    if (quoted(text).size() <= k_max_plain_word) return quoted(text);
    std::string out, word;
    std::istringstream words(text);
    while (words >> word) {
        if (word.size() > k_max_plain_word) return encode_header_text(text, true);
        if (!out.empty()) out += ' ';
        out += plain(word) ? word : quoted(word);
    }
    return out;
}

// One item of a list: its envelope address and its header form.
bool parse_mailbox(const std::string& item, std::string& envelope, std::string& header) {
    std::string addr = item, name;
    std::size_t lt = item.find('<');
    if (lt != std::string::npos) {
        if (item.back() != '>' || item.find('>') != item.size() - 1 || item.find('<', lt + 1) != std::string::npos)
            return false;
        addr = item.substr(lt + 1, item.size() - lt - 2);
        if (!parse_phrase(item.substr(0, lt), name)) return false;
    }
    if (!is_addr_spec(addr)) return false;
    envelope = addr;
    header = lt == std::string::npos ? addr : (name.empty() ? "" : display_name_header(name) + " ") + "<" + addr + ">";
    return true;
}

// Splits a list at "," and ";" outside quoted strings and angle brackets. The
// items that are mailboxes go to header and envelope; the others to refused.
void parse_address_list(const std::string& list, std::string& header, std::vector<std::string>& envelope,
                        std::vector<std::string>& refused) {
    std::vector<std::string> items(1);
    bool in_quotes = false, in_angle = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        char c = list[i];
        if (in_quotes && c == '\\' && i + 1 < list.size()) {
            items.back() += c;
            c = list[++i];
        } else if (c == '"' && !in_angle) {
            in_quotes = !in_quotes;
        } else if (!in_quotes && c == '<') {
            in_angle = true;
        } else if (!in_quotes && c == '>') {
            in_angle = false;
        } else if (!in_quotes && !in_angle && (c == ',' || c == ';')) {
            items.emplace_back();
            continue;
        }
        items.back() += c;
    }
    for (const auto& raw : items) {
        std::string item = trim(raw);
        if (item.empty()) continue;
        std::string addr, shown;
        if (!parse_mailbox(item, addr, shown)) {
            refused.push_back(item);
            continue;
        }
        envelope.push_back(addr);
        if (!header.empty()) header += ", ";
        header += shown;
    }
}

std::string date_header() {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "Date: %s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The mail's Message-ID and the Content-IDs of its parts: one text unique to
// this mail, at the sender's domain; ASCII, whatever the files are called.
struct mail_ids {
    std::string unique, domain;

    explicit mail_ids(const std::string& from) {
        std::random_device rd;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%lx.%ld.%08x%08x", static_cast<unsigned long>(std::time(nullptr)),
                      static_cast<long>(::getpid()), rd(), rd());
        unique = buf;
        std::size_t at = from.find('@');
        domain = at == std::string::npos ? "localhost" : from.substr(at + 1);
    }
    std::string message_id() const { return "<" + unique + "@" + domain + ">"; }
    // Without the angle brackets, as a cid: URL names it (RFC 2392).
    std::string content_id(std::size_t n) const { return "part" + std::to_string(n) + "." + unique + "@" + domain; }
};

struct file_item {
    std::string path;
    std::string name;
    std::string data;
};

// Numbered keys "<prefix>1", "<prefix>2", ... until the first one missing.
std::vector<std::string> numbered(const ini_file& ini, const char* prefix) {
    std::vector<std::string> out;
    for (int i = 1;; ++i) {
        std::string v;
        if (!ini.get("mail", prefix + std::to_string(i), v)) break;
        if (!v.empty()) out.push_back(v);
    }
    return out;
}

class curl_session {
public:
    curl_session() : curl_(curl_easy_init()) {}
    ~curl_session() {
        if (mime_) curl_mime_free(mime_);
        if (headers_) curl_slist_free_all(headers_);
        if (rcpt_) curl_slist_free_all(rcpt_);
        if (curl_) curl_easy_cleanup(curl_);
    }
    CURL* curl_;
    curl_mime* mime_ = nullptr;
    curl_slist* headers_ = nullptr;
    curl_slist* rcpt_ = nullptr;
};

// encoder: libcurl's name of the transfer encoding it applies, or null for
// data given encoded (its Content-Transfer-Encoding among the headers).
bool add_part(curl_mime* mime, const std::string& data, const char* type, const char* encoder,
              const std::vector<std::string>& headers) {
    curl_mimepart* part = curl_mime_addpart(mime);
    if (!part) return false;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, fold_header(h).c_str());
    return curl_mime_data(part, data.data(), data.size()) == CURLE_OK && curl_mime_type(part, type) == CURLE_OK &&
           (!encoder || curl_mime_encoder(part, encoder) == CURLE_OK) && curl_mime_headers(part, list, 1) == CURLE_OK;
}

// The account that the mail's "Profile" names in wirepost.ini.
struct account {
    std::string profile, server, user, from_header, from_addr;
    curl_usessl use_ssl = CURLUSESSL_ALL;
    // StartTLS=optional with a login: TLS when the server offers it, and no
    // mail when it does not, as the password would go in clear.
    bool login_needs_tls = false;
};

int read_account(const ini_file& mail, account& acc) {
    acc.profile = mail.get("mail", "Profile");
    std::string accounts_path = own_folder() + "/wirepost.ini", why;
    ini_file accounts;
    if (!accounts.load_accounts(accounts_path, why)) {
        problem("Cannot read the account file " + accounts_path + ": " + why);
        return k_exit_config;
    }
    const std::string& profile = acc.profile;
    if (profile.empty() || !accounts.has_section(profile)) {
        problem("No account [" + profile + "] in " + accounts_path);
        return k_exit_config;
    }
    acc.server = accounts.get(profile, "Server");
    acc.user = accounts.get(profile, "User");
    std::string from = accounts.get(profile, "From");
    std::string starttls = lower(accounts.get(profile, "StartTLS"));
    std::size_t colon = acc.server.find("://");
    std::string scheme = lower(acc.server.substr(0, colon == std::string::npos ? 0 : colon));
    if (acc.server.empty()) {
        problem("Account [" + profile + "] has no Server");
        return k_exit_config;
    }
    if (scheme != "smtp" && scheme != "smtps") {
        problem("Account [" + profile + "]: Server must be an smtp:// or smtps:// address: " + acc.server);
        return k_exit_config;
    }
    // A login in the address would be sent however StartTLS reads, and
    // shown with the address in every line about the server.
    if (std::string host = acc.server.substr(colon + 3); host.substr(0, host.find_first_of("/?#")).find('@') != std::string::npos) {
        problem("Account [" + profile + "]: Server holds a login (before an @): name it with User=; the password comes with each mail");
        return k_exit_config;
    }
    if (starttls.empty() || starttls == "required")
        acc.use_ssl = CURLUSESSL_ALL;
    else if (starttls == "optional")
        acc.use_ssl = CURLUSESSL_TRY;
    else if (starttls == "never")
        acc.use_ssl = CURLUSESSL_NONE;
    else {
        problem("Account [" + profile + "]: StartTLS must be required, optional or never: " + starttls);
        return k_exit_config;
    }
    // Anyone between here and the server could strip STARTTLS from its answer.
    if (acc.use_ssl == CURLUSESSL_TRY && !acc.user.empty()) {
        acc.use_ssl = CURLUSESSL_ALL;
        acc.login_needs_tls = true;
    }
    std::vector<std::string> from_addr, bad;
    parse_address_list(from, acc.from_header, from_addr, bad);
    if (!bad.empty() || from_addr.size() != 1) {
        problem("Account [" + profile + "]: invalid sender address: " + from);
        return k_exit_config;
    }
    acc.from_addr = from_addr[0];
    return k_exit_ok;
}

struct recipients {
    std::string to_header, cc_header;
    std::vector<std::string> envelope, refused;
};

int read_recipients(const ini_file& mail, recipients& r) {
    std::string bcc_header;  // Bcc stays out of the headers
    parse_address_list(mail.get("mail", "Addr"), r.to_header, r.envelope, r.refused);
    parse_address_list(mail.get("mail", "CC"), r.cc_header, r.envelope, r.refused);
    parse_address_list(mail.get("mail", "BCC"), bcc_header, r.envelope, r.refused);
    // A refused item is named; the mail still goes to the others.
    for (const auto& item : r.refused) problem("Invalid recipient address: " + item);
    if (r.envelope.empty()) {
        if (r.refused.empty()) problem("The mail has no recipient");
        return k_exit_config;
    }
    return k_exit_ok;
}

struct mail_files {
    file_item page, message;
    bool have_page = false, have_message = false;
    std::vector<file_item> inline_items, attachments;
};

// Every file of the mail is read before anything is sent.
int read_files(const ini_file& mail, mail_files& f) {
    int status = k_exit_ok;
    auto load = [&status](const std::string& path, const char* what, file_item& item) {
        std::string why;
        item.path = path;
        item.name = base_name(path);
        if (!read_file(path, k_mail_file_max_bytes, item.data, why)) {
            problem(std::string("Cannot read the ") + what + " " + path + ": " + why);
            status = k_exit_file;
            return false;
        }
        return true;
    };
    std::string doc = mail.get("mail", "DocBody");
    f.have_page = !doc.empty() && load(doc, "page", f.page);
    if (doc.empty()) {
        problem("The mail file names no page (DocBody)");
        status = k_exit_file;
    }
    std::string message_path = mail.get("mail", "Message");
    f.have_message = !message_path.empty() && load(message_path, "message text", f.message);
    for (const char* prefix : {"DynItem", "StatItem"}) {
        for (const auto& path : numbered(mail, prefix)) {
            file_item item;
            if (!load(path, "file", item)) continue;
            (is_image(item.name) ? f.inline_items : f.attachments).push_back(std::move(item));
        }
    }
    return status;
}

// The message body: the text message, the page with its images, the other files.
bool build_message(curl_session& s, const mail_files& f, const mail_ids& ids) {
    constexpr std::size_t k_line = 78;
    CURL* c = s.curl_;
    s.mime_ = curl_mime_init(c);
    bool built = s.mime_ != nullptr;
    const std::string qp = "Content-Transfer-Encoding: quoted-printable";
    if (built && f.have_message)
        built = add_part(s.mime_, quoted_printable(f.message.data), "text/plain; charset=utf-8", nullptr,
                         {qp, "Content-Disposition: inline"});
    if (built && f.have_page) {
        // The page and its images in one multipart/related part. Each image
        // has a Content-ID of its own, which the page's references now name;
        // its Content-Location (when it fits a line) still resolves the
        // page's relative name for a reader that goes by that.
        image_cids cids;
        for (std::size_t i = 0; i < f.inline_items.size(); ++i) cids.emplace(f.inline_items[i].name, ids.content_id(i + 1));
        curl_mime* related = curl_mime_init(c);
        built = related != nullptr;
        if (built)
            built = add_part(related, quoted_printable(with_cid_references(f.page.data, cids)),
                             "text/html; charset=utf-8", nullptr, {qp, "Content-Disposition: inline"});
        for (std::size_t i = 0; built && i < f.inline_items.size(); ++i) {
            const file_item& item = f.inline_items[i];
            std::vector<std::string> headers{"Content-ID: <" + ids.content_id(i + 1) + ">"};
            std::string location = "Content-Location: " + uri_escaped(item.name);
            if (location.size() <= k_line) headers.push_back(location);
            headers.push_back("Content-Disposition: inline; " + filename_parameter(item.name));
            built = add_part(related, item.data, content_type_of(item.name).c_str(), "base64", headers);
        }
        curl_mimepart* part = built ? curl_mime_addpart(s.mime_) : nullptr;
        if (part && curl_mime_subparts(part, related) == CURLE_OK) {
            // libcurl appends the boundary to this: folded before the type, so
            // that the line with the boundary stays within 78 characters.
            built = curl_mime_type(part, "multipart/related;\r\n type=\"text/html\"") == CURLE_OK;
        } else {
            if (related) curl_mime_free(related);
            built = false;
        }
    }
    for (const auto& item : f.attachments) {
        if (!built) break;
        built = add_part(s.mime_, item.data, content_type_of(item.name).c_str(), "base64",
                         {"Content-Disposition: attachment; " + filename_parameter(item.name)});
    }
    return built;
}

// How long each step may take, in milliseconds.
struct smtp_waits {
    long connect = 30000;    // the TCP connect alone
    long greeting = 300000;  // RFC 5321 4.5.3.2: 5 minutes
    long command = 300000;   // MAIL, RCPT and the others: 5 minutes
    long data = 120000;      // DATA to its 354: 2 minutes
    long block = 180000;     // each block of the message: 3 minutes
    long dot = 600000;       // the final dot to its reply: 10 minutes
    long quit = 30000;       // QUIT, at the end and after a failure

    void read_environment() {
        const char* text = std::getenv("PAGEWELL_SMTP_WAITS");
        if (!text) return;
        std::stringstream in(text);
        for (std::string item; std::getline(in, item, ',');) {
            std::size_t eq = item.find('=');
            if (eq == std::string::npos) continue;
            // Blanks around "=" and "," are the list's; the number is read as every setting's is.
            std::string name = lower(trim(item.substr(0, eq)));
            // A wait that is no number of seconds keeps its default.
            double seconds = 0;
            if (!setting_from_text(number_setting<double>{"PAGEWELL_SMTP_WAITS", setting_above_zero, 86400, "seconds"},
                                   trim(item.substr(eq + 1)), setting_junk::refuse, seconds))
                continue;
            long ms = static_cast<long>(seconds * 1000);
            for (auto [key, field] : {std::pair{"connect", &connect}, {"greeting", &greeting}, {"command", &command},
                                      {"data", &data}, {"block", &block}, {"dot", &dot}, {"quit", &quit}})
                if (name == key) *field = ms;
        }
    }
};

// libcurl waits for each reply as long as its response time-out says, counted
// from the command; the dialogue below sets it for the step at hand.
long whole_seconds(long ms) { return std::max(1L, (ms + 999) / 1000); }

// What the SMTP dialogue said, read from libcurl's protocol trace: the reply
// to each RCPT (libcurl goes on past refused ones but does not say which they
// were), the last refusing reply, for the failure message, and the sizes of
// RFC 1870 (the server's limit from EHLO, the mail's from MAIL FROM), so that
// a mail too large is named so. The trace also tells which step comes, so
// each gets its own wait.
struct smtp_dialogue {
    CURL* curl = nullptr;
    const smtp_waits* waits = nullptr;
    std::string command;  // the verb of the last command, and for RCPT its address
    std::string rcpt;
    std::string reply;    // the reply lines so far
    std::string failure;  // the last reply that refused something
    std::vector<std::pair<std::string, std::string>> refused;  // address, reply
    std::string connect_error;
    std::string size_limit, mail_size;  // digits, or empty when not said
    bool too_large = false;              // the server refused the mail with 552 (RFC 5321, 1870)

    static std::string digits_after(const std::string& text, std::size_t at) {
        std::size_t end = at;
        while (end < text.size() && end - at < 20 && is_ascii_digit(text[end])) ++end;
        return text.substr(at, end - at);
    }

    void sent(const std::string& line) {
        std::string upper;
        for (char c : line.substr(0, line.find_first_of(" :\r\n"))) upper += ascii_upper(c);
        command = upper;
        rcpt.clear();
        if (upper == "RCPT") {
            std::size_t lt = line.find('<'), gt = line.find('>');
            if (lt != std::string::npos && gt != std::string::npos && gt > lt) rcpt = line.substr(lt + 1, gt - lt - 1);
        }
        if (upper == "MAIL") {
            std::size_t at = line.find(" SIZE=");
            if (at != std::string::npos) mail_size = digits_after(line, at + 6);
        }
        // After QUIT nothing is at stake any more.
        long wait = command == "DATA" ? waits->data : command == "QUIT" ? waits->quit : waits->command;
        curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, whole_seconds(wait));
        reply.clear();
    }
    void received(const std::string& line) {
        if (command == "EHLO" && line.size() > 9 && lower(line.substr(4, 5)) == "size ")
            size_limit = digits_after(line, 9);
        // The server's text goes to our output and the daily log: one line,
        // no control bytes, of bounded length.
        constexpr std::size_t k_kept = 512;
        if (!reply.empty() && reply.size() < k_kept) reply += ' ';
        for (char c : line.substr(0, k_kept - std::min(k_kept, reply.size())))
            reply += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
        // "250-..." goes on; "250 ..." (or a bare code) is the last line.
        if (line.size() > 3 && line[3] == '-') return;
        int code = std::atoi(reply.c_str());
        if (code >= 400) failure = reply;
        if (code == 552 && (command == "MAIL" || command == "DATA")) too_large = true;
        if (command == "RCPT" && code >= 400) refused.emplace_back(rcpt, reply);
        // After 354 the message goes out: the next reply answers its final dot.
        if (command == "DATA" && code == 354)
            curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, whole_seconds(waits->dot));
        reply.clear();
    }

    static int trace(CURL*, curl_infotype type, char* data, size_t size, void* self) {
        if (type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
        auto* d = static_cast<smtp_dialogue*>(self);
        std::string text(data, size);
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pos = end + 1;
            if (line.empty()) continue;
            if (type == CURLINFO_HEADER_OUT) {
                // A command line is read for its verb and address only: AUTH carries the password.
                d->sent(line);
                break;
            }
            d->received(line);
        }
        return 0;
    }

    // The TCP connect with its own short time-out; libcurl's connect time-out
    // would also cover the greeting and EHLO.
    static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* a) {
        auto* d = static_cast<smtp_dialogue*>(self);
        int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->protocol);
        if (fd < 0) {
            d->connect_error = std::strerror(errno);
            return CURL_SOCKET_BAD;
        }
        int err = 0;
        if (::connect(fd, &a->addr, a->addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int n;
                while ((n = ::poll(&p, 1, static_cast<int>(d->waits->connect))) < 0 && errno == EINTR) {
                }
                socklen_t len = sizeof err;
                if (n == 0)
                    err = ETIMEDOUT;
                else if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
        if (err != 0) {
            d->connect_error = std::strerror(err);
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
        return fd;
    }
    static int socket_ready(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }
};

// The headers and the SMTP session.
int send_mail(curl_session& s, const account& acc, const recipients& r, const ini_file& mail, const mail_ids& ids) {
    CURL* c = s.curl_;
    auto header = [&s](const std::string& line) { s.headers_ = curl_slist_append(s.headers_, fold_header(line).c_str()); };
    // libcurl writes the message's Content-Type with this value and the
    // boundary after it; folded before the ";" (CFWS may stand there), the
    // line with the boundary stays within 78 characters.
    s.headers_ = curl_slist_append(s.headers_, "Content-Type: multipart/mixed\r\n ");
    header(date_header());
    header("From: " + acc.from_header);
    if (!r.to_header.empty()) header("To: " + r.to_header);
    if (!r.cc_header.empty()) header("Cc: " + r.cc_header);
    header("Subject: " + encode_header_text(mail.get("mail", "Subject")));
    header("Message-ID: " + ids.message_id());
    for (const auto& to : r.envelope) s.rcpt_ = curl_slist_append(s.rcpt_, ("<" + to + ">").c_str());
    std::string mail_from = "<" + acc.from_addr + ">";
    std::string password = mail.get("mail", "Password");

    smtp_waits waits;
    waits.read_environment();
    smtp_dialogue dialogue;
    dialogue.curl = c;
    dialogue.waits = &waits;

    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_URL, acc.server.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(acc.use_ssl));
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &smtp_dialogue::open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &dialogue);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &smtp_dialogue::socket_ready);
    // libcurl's connect phase runs to the end of EHLO, STARTTLS and AUTH: room
    // for each of their replies, the greeting's first.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, waits.connect + waits.greeting + 6 * waits.command);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, whole_seconds(waits.greeting));
    // A block of the message that does not move for its wait ends the mail.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, whole_seconds(waits.block));
    // The connection ends with the mail: after a failure at once, without a
    // QUIT the server may never answer (a cached connection would wait for it
    // at cleanup, beyond every wait set here).
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &smtp_dialogue::trace);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &dialogue);
    if (!acc.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, acc.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, s.rcpt_);
    // The mail goes to every recipient the server accepts.
#if LIBCURL_VERSION_NUM >= 0x080200
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLOWFAILS, 1L);
#else
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
#endif
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, s.headers_);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, s.mime_);
    CURLcode rc = curl_easy_perform(c);
    // The dialogue's record ends with this function.
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    std::fill(password.begin(), password.end(), '\0');
    for (const auto& [address, reply] : dialogue.refused)
        problem("Recipient refused by the server: " + address + ": " + reply);
    if (rc != CURLE_OK) {
        std::string text = "Sending to " + acc.server + " failed: ";
        if (!dialogue.connect_error.empty() && rc == CURLE_COULDNT_CONNECT)
            text += "cannot connect: " + dialogue.connect_error;
        else if (dialogue.refused.size() == r.envelope.size())
            text += "no recipient was accepted";
        else if (dialogue.too_large && !dialogue.mail_size.empty())
            text += "the mail is " + dialogue.mail_size + " bytes, " +
                    (dialogue.size_limit.empty() || dialogue.size_limit == "0"
                         ? "more than the server takes"
                         : "the server takes at most " + dialogue.size_limit);
        else if (dialogue.too_large)
            text += "the mail is larger than the server takes";
        else
            text += error[0] ? error : curl_easy_strerror(rc);
        if (!dialogue.failure.empty()) text += " (server reply " + dialogue.failure + ")";
        if (rc == CURLE_USE_SSL_FAILED && acc.login_needs_tls) text += ": without STARTTLS the password of " + acc.user + " is not sent";
        problem(text);
        return k_exit_send;
    }
    return dialogue.refused.empty() ? k_exit_ok : k_exit_refused;
}

int run(const std::string& ini_path) {
    ini_file mail;
    std::string why;
    if (!mail.load(ini_path, why)) {
        problem("Cannot read the mail file " + ini_path + ": " + why);
        return k_exit_config;
    }
    if (!mail.has_section("mail")) {
        problem("The mail file " + ini_path + " has no [mail] section");
        return k_exit_config;
    }
    account acc;
    if (int rc = read_account(mail, acc); rc != k_exit_ok) return rc;
    recipients r;
    if (int rc = read_recipients(mail, r); rc != k_exit_ok) return rc;
    mail_files files;
    if (int rc = read_files(mail, files); rc != k_exit_ok) return rc;

    curl_session s;
    if (!s.curl_) {
        problem("Cannot start the mail library");
        return k_exit_send;
    }
    mail_ids ids(acc.from_addr);
    if (!build_message(s, files, ids)) {
        problem("Cannot build the message");
        return k_exit_send;
    }
    int rc = send_mail(s, acc, r, mail, ids);
    if (rc == k_exit_ok && !r.refused.empty()) rc = k_exit_refused;
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // The password is in this process's memory: no core file, and no other
    // process of the same user, may read it.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        problem(std::string("Cannot keep the password out of core dumps: ") + std::strerror(errno));
    if (argc != 2 || !argv[1][0]) {
        problem("usage: Wirepost.exe MAIL.INI");
        return k_exit_config;
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        problem("Cannot start the mail library");
        return k_exit_send;
    }
    int rc = run(argv[1]);
    curl_global_cleanup();
    return rc;
}
