/*
 * Puts tasks and their settings back to the empty state, compares settings, converts passwords to
 * and from their stored form, and finds control characters in settings texts. A task's reset runs
 * down through the settings to the command, FTP and mail parts. The settings hold passwords
 * scrambled; their get and set methods go through the scrambler, which shares one start byte
 * across the process. A stored password therefore has to be read with the start byte it was
 * written with.
 */
#include "server/task.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

void qvdoc_cmd_settings::reset() {
    Project.clear();
    NodeName.clear();
    ChannelName.clear();
    // The same values as the member defaults, so that a reset object compares equal to a new one.
    NodeID = ObjectID = ChannelID = AttrID = -1;
    ChannelType = 0;
    Value = 0;
}

void qvdoc_ftp_settings::reset() {
    Host.clear();
    Login.clear();
    Password.clear();
    Subdir.clear();
    Port = Repeat = Flags = 0;
}

// Port, Login, Password, Repeat and Flags do not count here; operator== compares them too.
bool qvdoc_ftp_settings::same_server(const qvdoc_ftp_settings& o) const {
    return Host == o.Host && Subdir == o.Subdir;
}

void qvdoc_ftp_settings::get_password(std::string& plain) const { unscramble_password(Password, plain); }
void qvdoc_ftp_settings::set_password(const std::string& plain) { scramble_password(plain, Password); }

void qvdoc_mail_settings::reset() {
    Agent.clear();
    Profile.clear();
    Password.clear();
    AddrTo.clear();
    AddrCC.clear();
    AddrBCC.clear();
    Subject.clear();
    MsgText.clear();
    Flags = 0;
}

bool qvdoc_mail_settings::equals(const qvdoc_mail_settings& o) const {
    return Agent == o.Agent && Profile == o.Profile && Password == o.Password && AddrTo == o.AddrTo &&
           AddrCC == o.AddrCC && AddrBCC == o.AddrBCC && Subject == o.Subject && MsgText == o.MsgText &&
           Flags == o.Flags;
}

void qvdoc_mail_settings::get_password(std::string& plain) const { unscramble_password(Password, plain); }
void qvdoc_mail_settings::set_password(const std::string& plain) { scramble_password(plain, Password); }

// Flags is cleared whole, so action bits such as TF_PRINT and TF_MAIL go together with the
// schedule bits.
void qvdoc_task_settings::reset_schedule() { Flags = Period = Start = WdMask = MdMask = 0; }

void qvdoc_task_settings::reset() {
    reset_schedule();
    SrcPath.clear();
    DstPath.clear();
    Cmd.reset();
    Ftp.reset();
    Mail.reset();
}

qvdoc_task::qvdoc_task() { reset(); }

qvdoc_task::~qvdoc_task() {
    CmdLink.reset();
    DataLink.reset();
    DataSource.reset();
    Processor.reset();
}

void qvdoc_task::reset() {
    Id = 0;
    // The qualified name is needed: a plain reset() would call this function again without end.
    qvdoc_task_settings::reset();
    NextRun = LastRun = LastPrint = SeqNo = 0;
    release_runtime_objects();
    clear_upload_lists();
    LastUpload = LastUploadTry = LastMail = 0;
    MasterFile.clear();
    CurrentFiles.clear();
    PersistFiles.clear();
    OldFiles.clear();
    // Its kinds describe the first entries of OldFiles by position, so the two must be cleared
    // together.
    OldFilesWait.reset();
    CmdLink.reset();
    BatchIndex = -1;
    State = 0;
    Unstored = qvdoc_unstored::none;
    KeyRemoved = false;
    CopyFault = fault_notice{};
}

// CmdLink is left in place here; reset() and the destructor drop it themselves.
void qvdoc_task::release_runtime_objects() {
    DataLink.reset();
    DataSource.reset();
    Processor.reset();
}

void qvdoc_task::clear_upload_lists() {
    Upload.Current.clear();
    Upload.Proc.clear();
    Upload.Del.clear();
}

namespace {

// -1 until the first use reads the setting.
std::atomic<int> g_scramble_start{-1};

int read_scramble_setting() {
    const char* s = std::getenv("PAGEWELL_SCRAMBLE_START");
    if (!s || !*s) return k_default_scramble_start;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it, so an old error would otherwise reject
    // a good value.
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 0);
    // Base 0 accepts 16, 0x10 and 020 alike. Trailing text, overflow and values above 255 give the
    // default.
    if (errno || *end || v > 255) return k_default_scramble_start;
    return static_cast<int>(v);
}

}  // namespace

std::uint8_t scramble_start() {
    int v = g_scramble_start.load(std::memory_order_relaxed);
    // The stored int can be negative, which keeps "not read yet" apart from the valid start 0.
    if (v < 0) {
        v = read_scramble_setting();
        g_scramble_start.store(v, std::memory_order_relaxed);
    }
    return static_cast<std::uint8_t>(v);
}

// When called before the first use, it keeps the environment setting from being read at all.
void set_scramble_start(std::uint8_t start) { g_scramble_start.store(start, std::memory_order_relaxed); }

char hex_digit(unsigned v) noexcept { return "0123456789ABCDEF"[v & 15]; }

// Knows only the upper-case digits that hex_digit writes; other characters, lower-case letters
// included, count as 0.
unsigned hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return 0;
}

// Bytes are taken as unsigned, so characters above 127 scramble and come back intact.
void scramble_password(const std::string& plain, std::string& out, std::uint8_t start) {
    // Emptied before plain is read, so out must not be the same string as plain.
    out.clear();
    out.reserve(plain.size() * 2);
    std::uint8_t r = start;
    for (char ch : plain) {
        // Each byte is chained to the one before. With start 0x10, "AB" gives 10^41 = 51 and 51^42
        // = 13, stored as "5113".
        r = static_cast<std::uint8_t>(r ^ static_cast<unsigned char>(ch));
        out.push_back(hex_digit(r >> 4));
        out.push_back(hex_digit(r & 15));
    }
}

void unscramble_password(const std::string& scrambled, std::string& out, std::uint8_t start) {
    out.clear();
    std::uint8_t r = start;
    // Works on whole pairs of digits; an odd digit at the end is ignored.
    for (std::size_t i = 0; i + 1 < scrambled.size(); i += 2) {
        auto v = static_cast<std::uint8_t>(16 * hex_value(scrambled[i]) + hex_value(scrambled[i + 1]));
        if (v == r) break;  // stands for a zero character
        out.push_back(static_cast<char>(r ^ v));
        // The scrambled byte, not the plain one, is the key for the next pair: in "5113", 13^51
        // gives 42, "B".
        r = v;
    }
}

void scramble_password(const std::string& plain, std::string& out) { scramble_password(plain, out, scramble_start()); }
void unscramble_password(const std::string& scrambled, std::string& out) {
    unscramble_password(scrambled, out, scramble_start());
}

std::size_t find_forbidden_character(const std::string& text, qvdoc_text_kind kind) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Must come before the range test below, which would reject a tab as a control character.
        if (c == '\t' && kind != qvdoc_text_kind::name) continue;
        if (c < 0x20 || c == 0x7F) return i;
        // U+0080 to U+009F, in UTF-8 the lead byte C2 and a second byte below A0.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
            return i;
    }
    return std::string::npos;
}

// Expects an offset from find_forbidden_character; one past the end, npos included, gives
// "U+0000".
std::string character_code_at(const std::string& text, std::size_t at) {
    unsigned code = 0;
    if (at < text.size()) {
        code = static_cast<unsigned char>(text[at]);
        // After the lead byte C2 the second byte equals the code point: C2 85 is U+0085.
        if (code == 0xC2 && at + 1 < text.size()) code = static_cast<unsigned char>(text[at + 1]);
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", code);
    return buf;
}
