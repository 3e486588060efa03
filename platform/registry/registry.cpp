#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

struct reg_key {
    int hive;
    sqlite3_int64 id;
    std::uint32_t access;
    // Where the last enumeration of subkeys through this handle stopped, so
    // that asking for the next index costs a seek, not a walk past all before.
    bool enum_valid = false;
    std::uint32_t enum_next = 0;
    std::uint64_t enum_changes = 0;
    std::string enum_after;
};

namespace {

constexpr int k_hive_count = 2;
constexpr sqlite3_int64 k_root_id = 1;
const char* const k_hive_files[k_hive_count] = {"user.db", "machine.db"};
const char* const k_hive_names[k_hive_count] = {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

struct hive {
    std::string path;
    sqlite3* db = nullptr;
    bool cancel = false;  // the outermost end of the transaction rolls back
    std::recursive_mutex lock;
    int tx_depth = 0;
    bool full = false;     // a write met a full disk: make_room before the next
    int wal_pages = 1000;  // the log's size that folds it into the file
    std::unordered_map<const char*, sqlite3_stmt*> stmts;

    ~hive() {
        for (auto& s : stmts) sqlite3_finalize(s.second);
        if (!db) return;
        // Everything into the main file, so that a copy of it is the whole store.
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_close(db);
    }
};

thread_local std::string t_last_error;

void set_error(const std::string& where, const char* reason) {
    t_last_error = where + ": " + (reason ? reason : "unknown error");
}

// Records the database's reason and answers st. Where a call to the system
// failed, its reason follows ("disk I/O error (Input/output error)"): the
// database's own number for it, else errno, which is still the failed call's
// when we come here straight from the database.
reg_status db_error(hive* h, reg_status st) {
    const int err = errno;
    std::string why = sqlite3_errmsg(h->db);
    const int ext = sqlite3_extended_errcode(h->db);
    int sys = 0;
    if (((ext & 0xff) == SQLITE_IOERR && ext != SQLITE_IOERR_SHORT_READ) || (ext & 0xff) == SQLITE_CANTOPEN)
        sys = sqlite3_system_errno(h->db) ? sqlite3_system_errno(h->db) : err;
    else if ((ext & 0xff) == SQLITE_FULL && err == ENOSPC)
        sys = err;
    if ((ext & 0xff) == SQLITE_FULL) h->full = true;
    if (sys) why += std::string(" (") + std::strerror(sys) + ")";
    set_error(h->path, why.c_str());
    return st;
}

// A transaction of ours that the database has rolled back by itself (it does
// so on a full disk or an input or output error): what follows would be
// written outside it, one statement at a time, and mix old values with new.
bool transaction_lost(hive* h) { return h->tx_depth > 0 && sqlite3_get_autocommit(h->db); }

// After a write that met a full disk, outside a transaction: the write-ahead
// log holds the room the disk had, and it would grow on past it until it is
// folded into the file (at 1000 pages), so the store would stay full whatever
// space returns. Its frames go into the file now, so that it is written again
// from its start, and from then on before it outgrows the room it has.
[[gnu::cold]] void make_room(hive* h) {
    if (h->tx_depth > 0) return;
    h->full = false;
    int frames = 0;
    if (sqlite3_wal_checkpoint_v2(h->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr) != SQLITE_OK) return;
    if (frames > 1 && frames / 2 < h->wal_pages) {
        h->wal_pages = frames / 2;
        sqlite3_wal_autocheckpoint(h->db, h->wal_pages);
    }
}

// ERROR_SUCCESS, or ERROR_CANTWRITE when the caller's transaction is lost; the
// reason recorded when it was lost stays the last error.
reg_status may_write(hive* h) {
    if (h->full) make_room(h);
    return transaction_lost(h) ? ERROR_CANTWRITE : ERROR_SUCCESS;
}

std::mutex g_hives_lock;
hive* g_hives[k_hive_count] = {};

int predefined_index(HKEY key) {
    auto v = reinterpret_cast<std::uintptr_t>(key);
    if (v == 0x80000001u) return 0;
    if (v == 0x80000002u) return 1;
    return -1;
}

bool make_folders(const std::string& path) {
    std::string cur;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        cur.assign(path, 0, slash);
        if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
        pos = slash + 1;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* k_schema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, name));"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, NULL, '');";

// The first line quick_check reports, "ok" for a sound file.
int first_check_line(void* out, int, char** values, char**) {
    auto* text = static_cast<std::string*>(out);
    if (text->empty() && values && values[0]) {
        *text = values[0];
        for (char& c : *text)
            if (c == '\n' || c == '\r') c = ' ';
    }
    return 0;
}

hive* open_hive(int index) {
    if (!reg_make_store_folder()) return nullptr;
    std::string path = reg_store_folder() + "/" + k_hive_files[index];
    // Created by us with owner-only rights: tasks hold logins and scrambled passwords.
    // SQLite gives its -wal and -shm files the same mode.
    bool created = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
        set_error(path, std::strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077)) ::fchmod(fd, 0600);
    const bool empty = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    ::close(fd);
    // An existing store of zero bytes was cut or emptied: it would open as a
    // new store and lose every task without a word. Its records may still be
    // in the write-ahead log beside it, which the database then reads.
    if (!created && empty) {
        struct stat wal;
        if (::stat((path + "-wal").c_str(), &wal) != 0 || wal.st_size == 0) {
            set_error(path, "damaged store: the file is empty");
            return nullptr;
        }
    }

    auto* h = new hive;
    h->path = path;
    if (sqlite3_open_v2(path.c_str(), &h->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        db_error(h, ERROR_CANTOPEN);
        delete h;
        return nullptr;
    }
    sqlite3_busy_timeout(h->db, 10000);
    if (sqlite3_exec(h->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
        db_error(h, ERROR_CANTOPEN);
        delete h;
        return nullptr;
    }
    // A damaged file is refused as a whole rather than read in part.
    std::string check;
    if (sqlite3_exec(h->db, "PRAGMA quick_check(1)", first_check_line, &check, nullptr) != SQLITE_OK) {
        db_error(h, ERROR_CANTOPEN);
        delete h;
        return nullptr;
    }
    if (check != "ok") {
        set_error(path, ("damaged store: " + check).c_str());
        delete h;
        return nullptr;
    }
    if (sqlite3_exec(h->db, k_schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        db_error(h, ERROR_CANTOPEN);
        delete h;
        return nullptr;
    }
    return h;
}

// Counts every change to the set of keys (and every store opened, closed or
// rolled back): an enumeration cursor made before a change is not used after it.
std::atomic<std::uint64_t> g_key_changes{0};

hive* get_hive(int index) {
    std::lock_guard<std::mutex> g(g_hives_lock);
    if (!g_hives[index]) {
        g_hives[index] = open_hive(index);
        ++g_key_changes;
    }
    return g_hives[index];
}

// A cached statement, reset and unbound when the use ends.
class stmt_use {
public:
    stmt_use(hive* h, const char* sql) {
        auto it = h->stmts.find(sql);
        if (it != h->stmts.end()) {
            s_ = it->second;
        } else if (sqlite3_prepare_v3(h->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) == SQLITE_OK) {
            h->stmts.emplace(sql, s_);
        } else {
            s_ = nullptr;
        }
    }
    ~stmt_use() {
        if (s_) {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
    }
    explicit operator bool() const { return s_ != nullptr; }
    sqlite3_stmt* get() const { return s_; }
    stmt_use& i64(int col, sqlite3_int64 v) { sqlite3_bind_int64(s_, col, v); return *this; }
    stmt_use& text(int col, const std::string& v) {
        sqlite3_bind_text(s_, col, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    int step() { return sqlite3_step(s_); }

private:
    sqlite3_stmt* s_ = nullptr;
};

// A statement without parameters or rows (the transaction's begin and end),
// prepared once per hive: SQLITE_DONE, or the database's error.
int run_statement(hive* h, const char* sql) {
    stmt_use s(h, sql);
    return s ? s.step() : sqlite3_errcode(h->db);
}

struct resolved {
    hive* h = nullptr;
    int index = -1;
    sqlite3_int64 id = 0;
    std::uint32_t access = 0;
};

reg_status resolve(HKEY key, resolved& r) {
    if (!key) return ERROR_INVALID_HANDLE;
    int pre = predefined_index(key);
    if (pre >= 0) {
        r.index = pre;
        r.id = k_root_id;
        r.access = KEY_ALL_ACCESS;
    } else {
        if (key->hive < 0 || key->hive >= k_hive_count) return ERROR_INVALID_HANDLE;
        r.index = key->hive;
        r.id = key->id;
        r.access = key->access;
    }
    r.h = get_hive(r.index);
    return r.h ? ERROR_SUCCESS : ERROR_CANTOPEN;
}

std::vector<std::string> split_path(const char* subkey) {
    std::vector<std::string> parts;
    if (!subkey) return parts;
    const char* p = subkey;
    while (*p) {
        const char* e = p;
        while (*e && *e != '\\') ++e;
        if (e > p) parts.emplace_back(p, e);
        p = *e ? e + 1 : e;
    }
    return parts;
}

bool key_exists(hive* h, sqlite3_int64 id) {
    stmt_use s(h, "SELECT 1 FROM keys WHERE id = ?1");
    return s && s.i64(1, id).step() == SQLITE_ROW;
}

// 1 found, 0 missing, -1 database error.
int find_child(hive* h, sqlite3_int64 parent, const std::string& name, sqlite3_int64& id) {
    stmt_use s(h, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
    if (!s) return -1;
    int rc = s.i64(1, parent).text(2, name).step();
    if (rc == SQLITE_ROW) {
        id = sqlite3_column_int64(s.get(), 0);
        return 1;
    }
    return rc == SQLITE_DONE ? 0 : -1;
}

reg_status map_write_error(hive* h) {
    int ext = sqlite3_extended_errcode(h->db);
    if (ext == SQLITE_CONSTRAINT_FOREIGNKEY) return ERROR_KEY_DELETED;
    return db_error(h, ERROR_CANTWRITE);
}

HKEY make_handle(int index, sqlite3_int64 id, std::uint32_t access) {
    return new (std::nothrow) reg_key{index, id, access, false, 0, 0, {}};
}

}  // namespace

std::string reg_store_folder() {
    if (const char* f = std::getenv("PAGEWELL_REGISTRY"); f && *f) return f;
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) return std::string(x) + "/pagewell";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/pagewell";
    return std::string();
}

bool reg_make_store_folder() {
    std::string folder = reg_store_folder();
    if (folder.empty()) {
        set_error("registry folder", "none set (PAGEWELL_REGISTRY, XDG_STATE_HOME and HOME are empty)");
        return false;
    }
    errno = 0;
    if (!make_folders(folder)) {
        set_error(folder, std::strerror(errno ? errno : ENOTDIR));
        return false;
    }
    return true;
}

std::string reg_hive_file(HKEY root) {
    int i = predefined_index(root);
    return i < 0 ? std::string() : reg_store_folder() + "/" + k_hive_files[i];
}

std::string reg_last_error() { return t_last_error; }

void reg_clear_last_error() { t_last_error.clear(); }

void reg_close_hives() {
    std::lock_guard<std::mutex> g(g_hives_lock);
    ++g_key_changes;
    for (auto& h : g_hives) {
        delete h;
        h = nullptr;
    }
}

const char* reg_root_name(HKEY key) {
    int i = predefined_index(key);
    return i < 0 ? nullptr : k_hive_names[i];
}

HKEY reg_root_from_name(const char* name) {
    if (!name) return nullptr;
    if (strcasecmp(name, "HKEY_LOCAL_MACHINE") == 0 || strcasecmp(name, "HKLM") == 0) return HKEY_LOCAL_MACHINE;
    if (strcasecmp(name, "HKEY_CURRENT_USER") == 0 || strcasecmp(name, "HKCU") == 0) return HKEY_CURRENT_USER;
    return nullptr;
}

// Follows an existing subkey path down from id; id ends at the last key.
static reg_status walk_subkey(hive* h, const char* subkey, sqlite3_int64& id) {
    for (const auto& part : split_path(subkey)) {
        int f = find_child(h, id, part, id);
        if (f < 0) return db_error(h, ERROR_CANTREAD);
        if (f == 0) return ERROR_FILE_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

reg_status reg_open_key_ex(HKEY parent, const char* subkey, std::uint32_t access, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    resolved r;
    if (reg_status st = resolve(parent, r); st != ERROR_SUCCESS) return st;
    std::lock_guard<std::recursive_mutex> g(r.h->lock);
    sqlite3_int64 id = r.id;
    if (!key_exists(r.h, id)) return ERROR_KEY_DELETED;
    if (reg_status st = walk_subkey(r.h, subkey, id); st != ERROR_SUCCESS) return st;
    *result = make_handle(r.index, id, access);
    return *result ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

reg_status reg_create_key_ex(HKEY parent, const char* subkey, std::uint32_t, std::uint32_t access, HKEY* result,
                             std::uint32_t* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    resolved r;
    if (reg_status st = resolve(parent, r); st != ERROR_SUCCESS) return st;
    std::lock_guard<std::recursive_mutex> g(r.h->lock);
    sqlite3_int64 id = r.id;
    if (!key_exists(r.h, id)) return ERROR_KEY_DELETED;
    if (reg_status st = may_write(r.h); st != ERROR_SUCCESS) return st;
    bool created = false;
    std::uint32_t parent_access = r.access;
    for (const auto& part : split_path(subkey)) {
        int f = find_child(r.h, id, part, id);
        if (f < 0) return db_error(r.h, ERROR_CANTREAD);
        if (f == 0) {
            if (!created && !(parent_access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
            stmt_use s(r.h, "INSERT INTO keys(parent, name) VALUES(?1, ?2)");
            if (!s || s.i64(1, id).text(2, part).step() != SQLITE_DONE) return map_write_error(r.h);
            ++g_key_changes;
            id = sqlite3_last_insert_rowid(r.h->db);
            created = true;
        }
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = make_handle(r.index, id, access);
    return *result ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

reg_status reg_close_key(HKEY key) {
    if (!key) return ERROR_INVALID_HANDLE;
    if (predefined_index(key) >= 0) return ERROR_SUCCESS;
    delete key;
    return ERROR_SUCCESS;
}

reg_status reg_set_value_ex(HKEY key, const char* name, std::uint32_t type, const void* data, std::uint32_t size) {
    if (size && !data) return ERROR_INVALID_PARAMETER;
    resolved r;
    if (reg_status st = resolve(key, r); st != ERROR_SUCCESS) return st;
    if (!(r.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> g(r.h->lock);
    if (reg_status st = may_write(r.h); st != ERROR_SUCCESS) return st;
    stmt_use s(r.h,
               "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4)"
               " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    if (!s) return db_error(r.h, ERROR_CANTWRITE);
    s.i64(1, r.id).text(2, name ? name : "").i64(3, type);
    sqlite3_bind_blob(s.get(), 4, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
    if (s.step() != SQLITE_DONE) return map_write_error(r.h);
    return ERROR_SUCCESS;
}

reg_status reg_query_value_ex(HKEY key, const char* name, std::uint32_t* type, void* data, std::uint32_t* size) {
    if (data && !size) return ERROR_INVALID_PARAMETER;
    resolved r;
    if (reg_status st = resolve(key, r); st != ERROR_SUCCESS) return st;
    if (!(r.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> g(r.h->lock);
    stmt_use s(r.h, "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
    if (!s) return db_error(r.h, ERROR_CANTREAD);
    int rc = s.i64(1, r.id).text(2, name ? name : "").step();
    if (rc == SQLITE_DONE) return key_exists(r.h, r.id) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return db_error(r.h, ERROR_CANTREAD);
    if (type) *type = static_cast<std::uint32_t>(sqlite3_column_int64(s.get(), 0));
    const void* blob = sqlite3_column_blob(s.get(), 1);
    auto len = static_cast<std::uint32_t>(sqlite3_column_bytes(s.get(), 1));
    if (!data) {
        if (size) *size = len;
        return ERROR_SUCCESS;
    }
    if (*size < len) {
        *size = len;
        return ERROR_MORE_DATA;
    }
    if (len) std::memcpy(data, blob, len);
    *size = len;
    return ERROR_SUCCESS;
}

reg_status reg_delete_value(HKEY key, const char* name) {
    resolved r;
    if (reg_status st = resolve(key, r); st != ERROR_SUCCESS) return st;
    if (!(r.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> g(r.h->lock);
    if (reg_status st = may_write(r.h); st != ERROR_SUCCESS) return st;
    stmt_use s(r.h, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
    if (!s || s.i64(1, r.id).text(2, name ? name : "").step() != SQLITE_DONE) return db_error(r.h, ERROR_CANTWRITE);
    return sqlite3_changes(r.h->db) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

reg_status reg_enum_key_ex(HKEY key, std::uint32_t index, char* name, std::uint32_t* name_size) {
    if (!name || !name_size) return ERROR_INVALID_PARAMETER;
    resolved r;
    if (reg_status st = resolve(key, r); st != ERROR_SUCCESS) return st;
    if (!(r.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> g(r.h->lock);
    // The next index after the last one asked through this handle, with no key
    // added or removed since: the first name after the last one.
    reg_key* cursor = predefined_index(key) < 0 ? key : nullptr;
    const std::uint64_t changes = g_key_changes.load();
    const bool follow = cursor && cursor->enum_valid && index > 0 && index == cursor->enum_next &&
                        cursor->enum_changes == changes;
    stmt_use s(r.h, follow ? "SELECT name FROM keys WHERE parent = ?1 AND name > ?2 ORDER BY name COLLATE NOCASE, id LIMIT 1"
                           : "SELECT name FROM keys WHERE parent = ?1 ORDER BY name COLLATE NOCASE, id LIMIT 1 OFFSET ?2");
    if (!s) return db_error(r.h, ERROR_CANTREAD);
    if (cursor) cursor->enum_valid = false;
    s.i64(1, r.id);
    if (follow)
        s.text(2, cursor->enum_after);
    else
        s.i64(2, index);
    int rc = s.step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return db_error(r.h, ERROR_CANTREAD);
    auto len = static_cast<std::uint32_t>(sqlite3_column_bytes(s.get(), 0));
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    if (cursor && text) {
        try {
            cursor->enum_after.assign(text, len);
            cursor->enum_next = index + 1;
            cursor->enum_changes = changes;
            cursor->enum_valid = true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (len + 1 > *name_size) return ERROR_MORE_DATA;
    std::memcpy(name, text, len);
    name[len] = '\0';
    *name_size = len;
    return ERROR_SUCCESS;
}

reg_status reg_enum_value(HKEY key, std::uint32_t index, char* name, std::uint32_t* name_size, std::uint32_t* type,
                          void* data, std::uint32_t* data_size) {
    if (!name || !name_size || (data && !data_size)) return ERROR_INVALID_PARAMETER;
    resolved r;
    if (reg_status st = resolve(key, r); st != ERROR_SUCCESS) return st;
    if (!(r.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> g(r.h->lock);
    stmt_use s(r.h, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
    if (!s) return db_error(r.h, ERROR_CANTREAD);
    int rc = s.i64(1, r.id).i64(2, index).step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return db_error(r.h, ERROR_CANTREAD);
    auto nlen = static_cast<std::uint32_t>(sqlite3_column_bytes(s.get(), 0));
    auto dlen = static_cast<std::uint32_t>(sqlite3_column_bytes(s.get(), 2));
    bool more = nlen + 1 > *name_size || (data && *data_size < dlen);
    if (type) *type = static_cast<std::uint32_t>(sqlite3_column_int64(s.get(), 1));
    if (data_size && (!data || more)) *data_size = dlen;
    if (more) return ERROR_MORE_DATA;
    std::memcpy(name, sqlite3_column_text(s.get(), 0), nlen);
    name[nlen] = '\0';
    *name_size = nlen;
    if (data) {
        if (dlen) std::memcpy(data, sqlite3_column_blob(s.get(), 2), dlen);
        *data_size = dlen;
    }
    return ERROR_SUCCESS;
}

// Deletes the key at subkey; without with_subkeys a key that has subkeys is refused.
static reg_status delete_key(HKEY parent, const char* subkey, bool with_subkeys) {
    if (!subkey || !*subkey) return ERROR_INVALID_PARAMETER;
    resolved r;
    if (reg_status st = resolve(parent, r); st != ERROR_SUCCESS) return st;
    std::lock_guard<std::recursive_mutex> g(r.h->lock);
    if (reg_status st = may_write(r.h); st != ERROR_SUCCESS) return st;
    sqlite3_int64 id = r.id;
    if (reg_status st = walk_subkey(r.h, subkey, id); st != ERROR_SUCCESS) return st;
    if (id == k_root_id) return ERROR_ACCESS_DENIED;
    if (!with_subkeys) {
        stmt_use s(r.h, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
        int rc = s ? s.i64(1, id).step() : SQLITE_ERROR;
        if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
        if (rc != SQLITE_DONE) return db_error(r.h, ERROR_CANTREAD);
    }
    // The foreign keys cascade to every key and value below.
    stmt_use s(r.h, "DELETE FROM keys WHERE id = ?1");
    ++g_key_changes;
    if (!s || s.i64(1, id).step() != SQLITE_DONE) return db_error(r.h, ERROR_CANTWRITE);
    return ERROR_SUCCESS;
}

reg_status reg_delete_key(HKEY parent, const char* subkey) { return delete_key(parent, subkey, false); }

reg_status reg_delete_tree(HKEY parent, const char* subkey) { return delete_key(parent, subkey, true); }

reg_status reg_begin_transaction(HKEY key) {
    resolved r;
    if (reg_status st = resolve(key, r); st != ERROR_SUCCESS) return st;
    r.h->lock.lock();
    if (r.h->tx_depth == 0) {
        r.h->cancel = false;
        if (r.h->full) make_room(r.h);
        if (run_statement(r.h, "BEGIN IMMEDIATE") != SQLITE_DONE) {
            db_error(r.h, ERROR_CANTWRITE);
            r.h->lock.unlock();
            return ERROR_CANTWRITE;
        }
    }
    ++r.h->tx_depth;
    return ERROR_SUCCESS;
}

static reg_status end_transaction(HKEY key, bool cancel) {
    resolved r;
    if (reg_status st = resolve(key, r); st != ERROR_SUCCESS) return st;
    std::lock_guard<std::recursive_mutex> g(r.h->lock);
    if (r.h->tx_depth == 0) return ERROR_INVALID_PARAMETER;
    if (cancel) r.h->cancel = true;
    reg_status st = ERROR_SUCCESS;
    if (r.h->tx_depth == 1) {
        // A rolled-back transaction may take keys back.
        ++g_key_changes;
        if (transaction_lost(r.h)) {
            // Already rolled back: nothing of it was kept, and the reason
            // recorded then stays.
            if (!r.h->cancel) st = ERROR_CANTWRITE;
            r.h->cancel = false;
        } else if (r.h->cancel) {
            if (run_statement(r.h, "ROLLBACK") != SQLITE_DONE)
                st = db_error(r.h, ERROR_CANTWRITE);
            r.h->cancel = false;
        } else if (run_statement(r.h, "COMMIT") != SQLITE_DONE) {
            db_error(r.h, ERROR_CANTWRITE);
            run_statement(r.h, "ROLLBACK");
            st = ERROR_CANTWRITE;
        }
    }
    --r.h->tx_depth;
    r.h->lock.unlock();  // the lock taken by reg_begin_transaction
    return st;
}

reg_status reg_end_transaction(HKEY key) { return end_transaction(key, false); }

reg_status reg_cancel_transaction(HKEY key) { return end_transaction(key, true); }
