// Wirepost: the server's mail agent. It reads the INI file named by its one
// argument (section "mail", written by the server for one mail), looks up the
// account that the INI's "Profile" names in wirepost.ini beside itself, builds
// the message (the page with its images, the text message, other files as
// attachments) and sends it by SMTP. One line on standard output per problem;
// exit code 0 only when the server accepted the mail. Standard input is never read.
//
// Exit codes: 0 sent, 1 bad command line, INI or account, 2 a file of the mail
// cannot be read, 4 sending failed, 5 sent to the valid recipients only (the
// others were no addresses). 3 is never used: the server's own kill of a hung
// agent stands for that code.
#include <curl/curl.h>

#include "core/ascii.h"
#include "core/text_file.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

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

bool read_file(const std::string& path, std::string& out, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = std::strerror(errno);
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) {
        why = "read error";
        return false;
    }
    out = s.str();
    return true;
}

// An INI file: sections and keys compared without case, the first entry of a
// name wins. The server's mail INI keeps each value exactly as written; the
// operator's wirepost.ini allows blanks around values and "; comments" after them.
class ini_file {
public:
    bool load(const std::string& path, bool operator_file, std::string& why) {
        std::string text;
        if (!read_file(path, text, why)) return false;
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
        return true;
    }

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

// A header parameter or field value in double quotes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A header text with bytes outside printable ASCII goes out as RFC 2047 words,
// cut only between UTF-8 characters.
std::string encode_header_text(const std::string& text) {
    bool plain = true;
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) plain = false;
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
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + encode(text.substr(i, end - i)) + "?=";
        i = end;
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

// addr-spec with a dot-atom on each side of the "@": what goes into MAIL FROM
// and RCPT TO, so nothing in it can end or extend an SMTP command.
bool is_addr_spec(const std::string& a) {
    std::size_t at = a.find('@');
    return at != std::string::npos && a.find('@', at + 1) == std::string::npos && is_dot_atom(a.substr(0, at)) &&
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
// specials in quotes, text beyond ASCII as encoded words.
std::string display_name_header(const std::string& text) {
    bool plain = true, ascii = true;
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) ascii = false;
        else if (c != ' ' && !is_atext(c)) plain = false;
    }
    if (!ascii) return encode_header_text(text);
    return plain ? text : quoted(text);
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

std::string message_id(const std::string& from) {
    std::random_device rd;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lx.%ld.%08x%08x", static_cast<unsigned long>(std::time(nullptr)),
                  static_cast<long>(::getpid()), rd(), rd());
    std::size_t at = from.find('@');
    return "Message-ID: <" + std::string(buf) + "@" + (at == std::string::npos ? "localhost" : from.substr(at + 1)) + ">";
}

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

bool add_part(curl_mime* mime, const std::string& data, const char* type, const char* encoder,
              const std::vector<std::string>& headers) {
    curl_mimepart* part = curl_mime_addpart(mime);
    if (!part) return false;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    return curl_mime_data(part, data.data(), data.size()) == CURLE_OK && curl_mime_type(part, type) == CURLE_OK &&
           curl_mime_encoder(part, encoder) == CURLE_OK && curl_mime_headers(part, list, 1) == CURLE_OK;
}

// The account that the mail's "Profile" names in wirepost.ini.
struct account {
    std::string profile, server, user, from_header, from_addr;
    curl_usessl use_ssl = CURLUSESSL_ALL;
};

int read_account(const ini_file& mail, account& acc) {
    acc.profile = mail.get("mail", "Profile");
    std::string accounts_path = own_folder() + "/wirepost.ini", why;
    ini_file accounts;
    if (!accounts.load(accounts_path, true, why)) {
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
        if (!read_file(path, item.data, why)) {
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
bool build_message(curl_session& s, const mail_files& f) {
    CURL* c = s.curl_;
    s.mime_ = curl_mime_init(c);
    bool built = s.mime_ != nullptr;
    if (built && f.have_message)
        built = add_part(s.mime_, f.message.data, "text/plain; charset=utf-8", "quoted-printable",
                         {"Content-Disposition: inline"});
    if (built && f.have_page) {
        // The page and its images in one multipart/related part; each image
        // carries its name as Content-ID and Content-Location, so the page's
        // relative references resolve to it.
        curl_mime* related = curl_mime_init(c);
        built = related != nullptr;
        if (built) built = add_part(related, f.page.data, "text/html; charset=utf-8", "quoted-printable", {"Content-Disposition: inline"});
        for (const auto& item : f.inline_items) {
            if (!built) break;
            built = add_part(related, item.data, content_type_of(item.name).c_str(), "base64",
                             {"Content-ID: <" + item.name + ">", "Content-Location: " + item.name,
                              "Content-Disposition: inline; filename=" + quoted(item.name)});
        }
        curl_mimepart* part = built ? curl_mime_addpart(s.mime_) : nullptr;
        if (part && curl_mime_subparts(part, related) == CURLE_OK) {
            built = curl_mime_type(part, "multipart/related; type=\"text/html\"") == CURLE_OK;
        } else {
            if (related) curl_mime_free(related);
            built = false;
        }
    }
    for (const auto& item : f.attachments) {
        if (!built) break;
        built = add_part(s.mime_, item.data, content_type_of(item.name).c_str(), "base64",
                         {"Content-Disposition: attachment; filename=" + quoted(item.name)});
    }
    return built;
}

// The headers and the SMTP session.
int send_mail(curl_session& s, const account& acc, const recipients& r, const ini_file& mail) {
    CURL* c = s.curl_;
    s.headers_ = curl_slist_append(s.headers_, date_header().c_str());
    s.headers_ = curl_slist_append(s.headers_, ("From: " + acc.from_header).c_str());
    if (!r.to_header.empty()) s.headers_ = curl_slist_append(s.headers_, ("To: " + r.to_header).c_str());
    if (!r.cc_header.empty()) s.headers_ = curl_slist_append(s.headers_, ("Cc: " + r.cc_header).c_str());
    s.headers_ = curl_slist_append(s.headers_, ("Subject: " + encode_header_text(mail.get("mail", "Subject"))).c_str());
    s.headers_ = curl_slist_append(s.headers_, message_id(acc.from_addr).c_str());
    for (const auto& to : r.envelope) s.rcpt_ = curl_slist_append(s.rcpt_, ("<" + to + ">").c_str());
    std::string mail_from = "<" + acc.from_addr + ">";
    std::string password = mail.get("mail", "Password");

    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_URL, acc.server.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(acc.use_ssl));
    // Well inside the five minutes the server waits for us.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 240L);
    if (!acc.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, acc.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, s.rcpt_);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, s.headers_);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, s.mime_);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        std::string text = "Sending to " + acc.server + " failed: " + (error[0] ? error : curl_easy_strerror(rc));
        if (code) text += " (server reply " + std::to_string(code) + ")";
        problem(text);
        return k_exit_send;
    }
    return k_exit_ok;
}

int run(const std::string& ini_path) {
    ini_file mail;
    std::string why;
    if (!mail.load(ini_path, false, why)) {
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
    if (!build_message(s, files)) {
        problem("Cannot build the message");
        return k_exit_send;
    }
    if (int rc = send_mail(s, acc, r, mail); rc != k_exit_ok) return rc;
    return r.refused.empty() ? k_exit_ok : k_exit_refused;
}

}  // namespace

int main(int argc, char** argv) {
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
