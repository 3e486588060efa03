/*
 * Moves tasks between memory and the registry store. Loading enumerates the keys under the list
 * key, reads every task through value_reader and drops the whole result on a read error. Saving
 * runs value_writer over the same walk, visit_task_values, inside one transaction, so that names
 * and order agree in both directions. The list key has to be open before a task key can be opened
 * or removed under it. Two states link the parts: a thread's first read failure, which low-level
 * reads record and callers check afterwards, and the damage reason, which blocks saves and
 * removals while it is set.
 */
#include "server/task_store.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/ascii.h"
#include "core/numtext.h"
#include "server/log.h"

namespace {

// Also used on the list key: its handle is the parent when task keys are created, and SeqNo is set
// through it.
constexpr std::uint32_t k_write_rights = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

// The largest id, 4294967295, takes 10 digits and a zero, so 16 bytes suffice.
// task_id_from_key_name turns the text back into the same id.
std::string id_text(std::uint32_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", id);
    return buf;
}

// REG_MULTI_SZ passes as well, but the reader stops at the first zero and so yields only its first
// string; a second one counts as data after the zero.
bool is_string_type(std::uint32_t t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

// The first read on this thread that failed for another reason than a missing
// value or one of another size; read_task asks it after reading.
thread_local reg_status t_read_failure = ERROR_SUCCESS;

// Keeps the first failure and ignores later ones, so whoever starts a batch of reads must first
// set t_read_failure back to ERROR_SUCCESS.
void note_read(reg_status st) {
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND && st != ERROR_MORE_DATA && t_read_failure == ERROR_SUCCESS)
        t_read_failure = st;
}

// Guards g_damage, which is held for the whole process, unlike the read failure, which is held per
// thread.
std::mutex g_damage_lock;
std::string g_damage;

bool writes_refused() {
    std::lock_guard<std::mutex> g(g_damage_lock);
    return !g_damage.empty();
}

// The store's reason, else its file and the code.
std::string failure_text(reg_status st) {
    std::string why = reg_last_error();
    return why.empty() ? reg_hive_file(HKEY_LOCAL_MACHINE) + ": error code " + std::to_string(st) : why;
}

// Why a store that was not read whole takes no write.
constexpr char k_not_written[] = "not written while it cannot be read whole";

}  // namespace

void task_store_set_damaged(const std::string& reason) {
    std::lock_guard<std::mutex> g(g_damage_lock);
    g_damage = reason;
}

// Hands out a copy made under the lock, so a caller can test and quote the reason after the lock
// is released.
std::string task_store_damage() {
    std::lock_guard<std::mutex> g(g_damage_lock);
    return g_damage;
}

namespace {

// reg_read_string; *cut (optional) tells whether the data goes on after the
// zero where the text ends, so that the text read is not the whole value.
bool read_string_value(HKEY key, const char* name, std::string& out, bool* cut) {
    out.clear();
    if (cut) *cut = false;
    std::vector<char> buf(260);
    std::uint32_t type = 0;
    std::uint32_t size = static_cast<std::uint32_t>(buf.size());
    reg_status st = reg_query_value_ex(key, name, &type, buf.data(), &size);
    // For a string too long for the first buffer, size now holds the bytes needed. A value of
    // another type is not fetched again, as it would be turned down below anyway.
    if (st == ERROR_MORE_DATA && is_string_type(type)) {
        // The 4 spare bytes let the second query succeed if the value has grown slightly since the
        // first: for 300 bytes the buffer gets 304.
        buf.assign(size + 4, '\0');
        size = static_cast<std::uint32_t>(buf.size());
        st = reg_query_value_ex(key, name, &type, buf.data(), &size);
    }
    note_read(st);
    if (st != ERROR_SUCCESS || !is_string_type(type)) return false;
    // The text ends at the first zero or at the end of the data, so a value stored without a
    // closing zero is read whole and not overrun.
    std::size_t n = 0;
    while (n < size && buf[n] != '\0') ++n;
    out.assign(buf.data(), n);
    // Zeros alone after the text are mere padding: "ab" followed by two zeros is not cut, while
    // "ab", a zero and "c" is.
    if (cut)
        for (std::size_t i = n; i < size && !*cut; ++i) *cut = buf[i] != '\0';
    return true;
}

}  // namespace

// Callers of this form are not told when data goes on after the first zero.
bool reg_read_string(HKEY key, const char* name, std::string& out) { return read_string_value(key, name, out, nullptr); }

bool reg_read_dword(HKEY key, const char* name, std::uint32_t& out) {
    out = 0;
    unsigned char b[4] = {};
    // With room for 4 bytes, a longer value answers ERROR_MORE_DATA, which note_read passes over:
    // it counts as a missing value, not as a failed read.
    std::uint32_t type = 0, size = 4;
    reg_status st = reg_query_value_ex(key, name, &type, b, &size);
    note_read(st);
    if (st != ERROR_SUCCESS || type != REG_DWORD) return false;
    // Lowest byte first: 10 27 00 00 (hex) gives 0x2710, which is 10000. The cast keeps a top byte
    // of 0x80 or more from being shifted into the sign bit of an int.
    out = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
}

bool reg_write_string(HKEY key, const char* name, const std::string& text) {
    // The + 1 stores the closing zero too. A zero inside the text is written with all that follows
    // it, and value_reader refuses such a value when it is read back.
    return reg_set_value_ex(key, name, REG_SZ, text.c_str(), static_cast<std::uint32_t>(text.size() + 1)) ==
           ERROR_SUCCESS;
}

bool reg_write_dword(HKEY key, const char* name, std::uint32_t v) {
    // The byte order is spelled out to match reg_read_dword, whatever the order of the host.
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    return reg_set_value_ex(key, name, REG_DWORD, b, 4) == ERROR_SUCCESS;
}

// An empty list gives an empty text, while a list of one empty item gives a pair of quotes, so the
// two stay distinct when decoded. The item C:\a is stored as "C:\\a", quotes included.
void encode_string_list(const qvdoc_string_list& list, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('"');
        for (char c : list[i]) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
}

// Reads leniently and reports no error: decoding ends at the first thing that is not a quoted
// item, and the items before it are kept. From "a", "b" x "c" come a and b.
void decode_string_list(const std::string& text, qvdoc_string_list& out) {
    out.clear();
    std::size_t i = 0, n = text.size();
    for (;;) {
        while (i < n && (is_ascii_blank(static_cast<unsigned char>(text[i])) || text[i] == ',')) ++i;
        if (i >= n || text[i] != '"') return;
        ++i;
        std::string item;
        bool closed = false;
        while (i < n) {
            char c = text[i++];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c == '\\') {
                if (i >= n) break;  // a backslash at the very end ends the item
                // Whatever follows a backslash is taken literally, so an escaped quote does not
                // close the item, and \n yields the letter n.
                c = text[i++];
            }
            item.push_back(c);
        }
        // An item without its closing quote is dropped, since its end may be missing.
        if (!closed) return;
        out.push_back(std::move(item));
    }
}

// False means that no string could be read. A malformed list text still returns true, with the
// items that could be decoded.
bool reg_read_string_list(HKEY key, const char* name, qvdoc_string_list& out) {
    out.clear();
    std::string text;
    if (!reg_read_string(key, name, text)) return false;
    decode_string_list(text, out);
    return true;
}

bool reg_write_string_list(HKEY key, const char* name, const qvdoc_string_list& list) {
    std::string text;
    encode_string_list(list, text);
    return reg_write_string(key, name, text);
}

bool task_list_key::open(bool create, bool write) {
    // Lets one holder be opened repeatedly without leaking the previous handle.
    close();
    HKEY k = nullptr;
    reg_status st = create ? reg_create_key_ex(HKEY_LOCAL_MACHINE, k_task_list_key_path, REG_OPTION_NON_VOLATILE,
                                               k_write_rights, &k, nullptr)
                           : reg_open_key_ex(HKEY_LOCAL_MACHINE, k_task_list_key_path, write ? k_write_rights : KEY_READ, &k);
    // Stored on failure too, because callers ask last_status() to tell a missing key from a real
    // error.
    status_ = st;
    if (st != ERROR_SUCCESS) return false;
    key_ = k;
    return true;
}

// May be called repeatedly. It leaves status_ alone, so the answer to the last open can still be
// asked for afterwards.
void task_list_key::close() {
    if (key_) reg_close_key(key_);
    key_ = nullptr;
}

// Without an open key this gives 0 and false and records no read failure; the caller has to look
// at the status of the open itself.
bool task_list_key::read_dword(const char* name, std::uint32_t& out) const {
    out = 0;
    return key_ && reg_read_dword(key_, name, out);
}

bool task_list_key::write_dword(const char* name, std::uint32_t value) const {
    return key_ && reg_write_dword(key_, name, value);
}

bool task_key::open(const char* name, bool create, bool write) {
    close();
    // Stands as the answer when the list key is not open, so that a status from an earlier open is
    // not mistaken for this one's.
    status_ = ERROR_INVALID_HANDLE;
    if (!list.is_open()) return false;
    HKEY k = nullptr;
    // Creating a task key needs the list key opened with write rights, as its handle is the parent
    // here.
    reg_status st = create ? reg_create_key_ex(list.handle(), name, REG_OPTION_NON_VOLATILE, k_write_rights, &k, nullptr)
                           : reg_open_key_ex(list.handle(), name, write ? k_write_rights : KEY_READ, &k);
    status_ = st;
    if (st != ERROR_SUCCESS) return false;
    key_ = k;
    return true;
}

void task_key::close() {
    if (key_) reg_close_key(key_);
    key_ = nullptr;
}

bool task_key::remove(const char* name, reg_status* status) {
    // Lets go of the task key held here, which may be the very one to be deleted.
    close();
    reg_status st = list.is_open() ? reg_delete_key(list.handle(), name) : ERROR_INVALID_HANDLE;
    if (status) *status = st;
    return st == ERROR_SUCCESS;
}

namespace {

// The stored values of a task in the order in which they are written, each
// string with the kind of text it holds (none: not checked); the reader and
// the writer walk this one list. Task is const for the writer.
template <typename Task, typename Visitor>
void visit_task_values(Task& t, Visitor& v, bool runtime_only) {
    using K = qvdoc_text_kind;
    // The settings are left out of a runtime save, so a run that ends cannot overwrite them in the
    // store.
    if (!runtime_only) {
        v.dword("Flags", t.Flags);
        v.dword("Period", t.Period);
        v.dword("Start", t.Start);
        v.dword("WdMask", t.WdMask);
        v.dword("MdMask", t.MdMask);
        v.str("SrcPath", t.SrcPath, K::path);
        v.str("DstPath", t.DstPath, K::path);
        v.str("Cmd.Project", t.Cmd.Project, K::path);
        // Without a kind, the reader's two-argument str is chosen: the characters are not checked,
        // but a text cut short by a zero is still refused.
        v.str("Cmd.NodeName", t.Cmd.NodeName);
        v.str("Cmd.ChannelName", t.Cmd.ChannelName);
        v.sdword("Cmd.ChannelType", t.Cmd.ChannelType);
        v.sdword("Cmd.NodeID", t.Cmd.NodeID);
        v.sdword("Cmd.ObjectID", t.Cmd.ObjectID);
        v.sdword("Cmd.ChannelID", t.Cmd.ChannelID);
        v.sdword("Cmd.AttrID", t.Cmd.AttrID);
        v.sdword("Cmd.Value", t.Cmd.Value);
        v.str("Ftp.Host", t.Ftp.Host, K::name);
        v.dword("Ftp.Port", t.Ftp.Port);
        v.str("Ftp.Login", t.Ftp.Login, K::name);
        v.str("Ftp.Password", t.Ftp.Password);
        v.str("Ftp.Subdir", t.Ftp.Subdir, K::path);
        v.dword("Ftp.Flags", t.Ftp.Flags);
        v.dword("Ftp.Repeat", t.Ftp.Repeat);
        v.str("Mail.Agent", t.Mail.Agent, K::path);
        v.str("Mail.Profile", t.Mail.Profile, K::name);
        v.str("Mail.Password", t.Mail.Password);
        v.str("Mail.AddrTo", t.Mail.AddrTo, K::name);
        v.str("Mail.AddrCC", t.Mail.AddrCC, K::name);
        v.str("Mail.AddrBCC", t.Mail.AddrBCC, K::name);
        v.str("Mail.Subject", t.Mail.Subject, K::subject);
        v.dword("Mail.Flags", t.Mail.Flags);
        v.str("Mail.MsgText", t.Mail.MsgText, K::path);
    }
    // From here on come the values that a run changes; both the full and the runtime scope write
    // them.
    v.str("MasterFile", t.MasterFile, K::path);
    v.list("CurrentFiles", t.CurrentFiles);
    v.list("PersistFiles", t.PersistFiles);
    v.list("OldFiles", t.OldFiles);
    v.list("Upload.Current", t.Upload.Current);
    v.list("Upload.Proc", t.Upload.Proc);
    v.list("Upload.Del", t.Upload.Del);
    v.dword("LastRun", t.LastRun);
    v.dword("LastPrint", t.LastPrint);
    v.dword("LastUpload", t.LastUpload);
    v.dword("LastMail", t.LastMail);
}

// Reads each value into its field; a missing one or one of the wrong type
// leaves 0 or empty. The first text that the task cannot be run with is its refusal.
struct value_reader {
    HKEY key;
    task_refusal* refused;

    void refuse(const char* name, const std::string& text, std::size_t at) {
        // An empty value name means nothing has been refused yet, so the first refusal stays and
        // later ones are ignored.
        if (refused && refused->value.empty()) *refused = task_refusal{name, character_code_at(text, at)};
    }
    void check(const char* name, const std::string& text, qvdoc_text_kind kind) {
        std::size_t at = find_forbidden_character(text, kind);
        if (at != std::string::npos) refuse(name, text, at);
    }
    void dword(const char* name, std::uint32_t& field) { reg_read_dword(key, name, field); }
    void sdword(const char* name, std::int32_t& field) {
        std::uint32_t v = 0;
        reg_read_dword(key, name, v);
        // Keeps the bit pattern, the reverse of value_writer::sdword: -1 is stored as 0xFFFFFFFF
        // and comes back as -1.
        field = static_cast<std::int32_t>(v);
    }
    // A text that goes on after a zero would run cut short: the zero is its refusal.
    void str(const char* name, std::string& field) {
        bool cut = false;
        read_string_value(key, name, field, &cut);
        if (cut) refuse(name, std::string(1, '\0'), 0);
    }
    void str(const char* name, std::string& field, qvdoc_text_kind kind) {
        // The cut test runs first, so for a text with both faults the refusal names the zero.
        str(name, field);
        check(name, field, kind);
    }
    void list(const char* name, qvdoc_string_list& field) {
        std::string text;
        str(name, text);
        decode_string_list(text, field);
        // The items are checked after decoding, so the escaping does not count; a refusal carries
        // the name of the whole list value.
        for (const std::string& item : field) check(name, item, qvdoc_text_kind::path);
    }
};

// Writes every value, even after a failed one; ok is the AND of all.
struct value_writer {
    HKEY key;
    bool ok = true;

    // The write stands left of the &&: the other way round, one failure would skip all the writes
    // after it.
    void dword(const char* name, std::uint32_t v) { ok = reg_write_dword(key, name, v) && ok; }
    void sdword(const char* name, std::int32_t v) { dword(name, static_cast<std::uint32_t>(v)); }
    // The kind is accepted only to fit the shared walk. Nothing is checked on writing, so a text
    // that the reader would refuse is stored as it is.
    void str(const char* name, const std::string& s, qvdoc_text_kind = qvdoc_text_kind::path) {
        ok = reg_write_string(key, name, s) && ok;
    }
    void list(const char* name, const qvdoc_string_list& l) { ok = reg_write_string_list(key, name, l) && ok; }
};

}  // namespace

bool task_key::read_task(qvdoc_task& t, task_refusal* refused) const {
    if (!key_) return false;
    // Clears what earlier reads on this thread left behind; otherwise an old failure would make
    // this task look unreadable.
    t_read_failure = ERROR_SUCCESS;
    if (refused) *refused = task_refusal{};
    value_reader reader{key_, refused};
    visit_task_values(t, reader, false);
    // Filled in after the walk, so a missing and an empty agent are treated alike, and the next
    // full save stores the default name.
    if (t.Mail.Agent.empty()) t.Mail.Agent = k_default_mail_agent;
    return t_read_failure == ERROR_SUCCESS;
}

bool task_key::write_task(const qvdoc_task& t, qvdoc_save_scope scope) const {
    if (!key_) return false;
    value_writer writer{key_};
    // This scope writes a single value and leaves every other one in the key untouched.
    if (scope == qvdoc_save_scope::old_files)
        writer.list("OldFiles", t.OldFiles);
    else
        visit_task_values(t, writer, scope == qvdoc_save_scope::runtime);
    return writer.ok;
}

// Text after the digits is ignored: " +12abc" gives 12, "abc" gives 0, and 4294967296 gives 0
// because it exceeds 32 bits.
std::uint32_t task_id_from_key_name(const char* name) {
    if (!name) return 0;
    const char* p = name;
    while (is_ascii_blank(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+') ++p;
    // 64 bits wide, so that one more digit on a value that still fits 32 bits cannot overflow
    // before the range check.
    std::uint64_t v = 0;
    bool any = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v > 0xFFFFFFFFu) return 0;
        any = true;
    }
    return any ? static_cast<std::uint32_t>(v) : 0;
}

bool load_task_list(qvdoc_task_list& list, std::string* error, std::vector<refused_task>* refused) {
    list.clear();
    if (error) error->clear();
    if (refused) refused->clear();
    task_key key;
    reg_status st = ERROR_SUCCESS;
    if (!key.list.open(false)) {
        // A missing list key returns false with an empty error, which lets the caller tell a store
        // not yet created from one that cannot be read.
        if (error && key.list.last_status() != ERROR_FILE_NOT_FOUND) *error = failure_text(key.list.last_status());
        return false;
    }
    // Half a list is no list: any read error other than the end drops it all.
    auto fail = [&](reg_status why) {
        if (error) *error = failure_text(why);
        list.clear();
        if (refused) refused->clear();
        return false;
    };
    char name[260];
    for (std::uint32_t index = 0;; ++index) {
        // Set anew on each turn, because the enumeration call replaces the buffer size with the
        // length of the name.
        std::uint32_t size = sizeof name;
        st = reg_enum_key_ex(key.list.handle(), index, name, &size);
        // A key name too long for a task id is no task; the ones after it still are.
        if (st == ERROR_MORE_DATA) continue;
        if (st == ERROR_NO_MORE_ITEMS) break;
        if (st != ERROR_SUCCESS) return fail(st);
        // Opening the next key also closes the one before, so at most one task key is held during
        // the loop.
        if (!key.open(name, false)) {
            // Deleted meanwhile by another writer: no task.
            if (key.last_status() == ERROR_FILE_NOT_FOUND) continue;
            return fail(key.last_status());
        }
        rc_ptr<qvdoc_task> task = rc_make<qvdoc_task>();
        task->Id = task_id_from_key_name(name);
        task_refusal why;
        // The failure code is taken at once, before another read on this thread can reset it.
        if (!key.read_task(*task, &why)) return fail(t_read_failure);
        // Its key stays as it is, for the operator to mend.
        if (!why.value.empty()) {
            if (refused) refused->push_back(refused_task{name, task->Id, std::move(why)});
            continue;
        }
        list.push_back(std::move(task));
    }
    return true;
}

void add_task_with_new_id(qvdoc_task_list& list, const rc_ptr<qvdoc_task>& task,
                          const std::vector<std::uint32_t>& reserved) {
    // Gaps lower down are not filled: with ids 1, 2 and 4 the search starts at 4, finds it taken
    // and settles on 5.
    std::uint32_t id = static_cast<std::uint32_t>(list.size()) + 1;
    for (;;) {
        bool taken = std::find(reserved.begin(), reserved.end(), id) != reserved.end();
        for (const auto& t : list) {
            if (t->Id == id) {
                taken = true;
                break;
            }
        }
        if (!taken) break;
        // Both the reserved ids and the list are searched again for the new number, so neither
        // needs to be sorted.
        ++id;
    }
    task->Id = id;
    list.push_back(task);
}

qvdoc_save_result qvdoc_task::save_to_store(qvdoc_save_scope scope, std::string* why, const std::uint32_t* seq_no) {
    // Checked before anything is opened, as a full save would otherwise create the key of a
    // deleted task again.
    if (State & TS_DELETED) return qvdoc_save_result::deleted;
    auto failed = [why](reg_status st) {
        if (why) *why = failure_text(st);
        return qvdoc_save_result::failed;
    };
    if (std::string damage = task_store_damage(); !damage.empty()) {
        if (why) *why = damage + " (" + k_not_written + ")";
        return qvdoc_save_result::failed;
    }
    // failure_text prefers the store's last reason over the code, so a reason left by an earlier
    // call must not be there to be reported for this save.
    reg_clear_last_error();
    // One transaction: a crash leaves either the old or the new task, never a mix.
    reg_transaction tx(HKEY_LOCAL_MACHINE);
    if (tx.status() != ERROR_SUCCESS) return failed(tx.status());
    // A run's save writes into the key as it finds it: a task removed from the
    // store meanwhile (by an import) is not made again with its run values only.
    const bool create = scope == qvdoc_save_scope::all;
    task_key key;
    // The list key comes first because the task key is opened through its handle; if it fails, the
    // task key is not tried.
    if (!key.list.open(create, true) || !key.open(id_text(Id).c_str(), create, true)) {
        // An open list key means that the task key was the one that failed, so its status is the
        // one that counts.
        reg_status st = key.list.is_open() ? key.last_status() : key.list.last_status();
        tx.cancel();
        // no_key leaves *why unset: the key is simply gone, which is not a fault of the store.
        return st == ERROR_FILE_NOT_FOUND ? qvdoc_save_result::no_key : failed(st);
    }
    // The sequence number goes into the same transaction, so it and the task's values are stored
    // together or not at all.
    bool ok = key.write_task(*this, scope) && (!seq_no || key.list.write_dword("SeqNo", *seq_no));
    key.close();
    key.list.close();
    // A write that failed takes the others back with it: the store keeps the
    // task as it was, whole.
    if (!ok) {
        tx.cancel();
        // The writer keeps only a yes or no, so this general code stands in unless the store has a
        // reason of its own.
        return failed(ERROR_CANTWRITE);
    }
    if (reg_status st = tx.commit(); st != ERROR_SUCCESS) return failed(st);
    return qvdoc_save_result::saved;
}

bool qvdoc_task::remove_key() {
    if (State & TS_DELETED) return false;
    if (writes_refused()) return false;
    task_key key;
    // Remains the logged code when the list key cannot be opened, since remove() is then not
    // reached.
    reg_status st = ERROR_CANTOPEN;
    bool ok = key.list.open(true) && key.remove(id_text(Id).c_str(), &st);
    // A key left behind would bring the task back at the next start.
    if (!ok && st != ERROR_FILE_NOT_FOUND) log_message(IDS_LOG_TASK_KEY_DELETE, Id, static_cast<int>(st));
    return ok;
}

// A result of 0 is ambiguous by itself: with *error empty the number is 0 or has not been stored,
// otherwise the read failed.
std::uint32_t read_seq_no(std::string* error) {
    if (error) error->clear();
    task_list_key key;
    std::uint32_t v = 0;
    t_read_failure = ERROR_SUCCESS;
    if (key.open(false))
        key.read_dword("SeqNo", v);
    else
        note_read(key.last_status());
    if (error && t_read_failure != ERROR_SUCCESS) *error = failure_text(t_read_failure);
    return v;
}

bool save_seq_no(std::uint32_t seq_no, std::string* why) {
    if (std::string damage = task_store_damage(); !damage.empty()) {
        if (why) *why = damage + " (" + k_not_written + ")";
        return false;
    }
    reg_clear_last_error();
    task_list_key key;
    // Creates the list key if need be, so a number can be saved before the first task is.
    if (!key.open(true)) {
        if (why) *why = failure_text(key.last_status());
        return false;
    }
    if (!key.write_dword("SeqNo", seq_no)) {
        if (why) *why = failure_text(ERROR_CANTWRITE);
        return false;
    }
    return true;
}
