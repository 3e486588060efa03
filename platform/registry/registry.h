// The registry calls the server makes, over one SQLite database per hive in the
// registry folder (PAGEWELL_REGISTRY, else $XDG_STATE_HOME/pagewell, else
// ~/.local/state/pagewell). Key and value names compare without case (ASCII);
// subkeys enumerate in name order; value data is kept byte for byte with its type.
// All calls are safe from several threads; a transaction makes a group of calls
// durable together or not at all.
#pragma once

#include <cstdint>
#include <string>

struct reg_key;
using HKEY = reg_key*;
using reg_status = std::int32_t;

#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

inline constexpr reg_status ERROR_SUCCESS = 0;
inline constexpr reg_status ERROR_FILE_NOT_FOUND = 2;
inline constexpr reg_status ERROR_ACCESS_DENIED = 5;
inline constexpr reg_status ERROR_INVALID_HANDLE = 6;
inline constexpr reg_status ERROR_OUTOFMEMORY = 14;
inline constexpr reg_status ERROR_INVALID_PARAMETER = 87;
inline constexpr reg_status ERROR_MORE_DATA = 234;
inline constexpr reg_status ERROR_NO_MORE_ITEMS = 259;
inline constexpr reg_status ERROR_CANTOPEN = 1011;
inline constexpr reg_status ERROR_CANTREAD = 1012;
inline constexpr reg_status ERROR_CANTWRITE = 1013;
inline constexpr reg_status ERROR_KEY_DELETED = 1018;

inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_NOTIFY = 0x0010;
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

inline constexpr std::uint32_t REG_OPTION_NON_VOLATILE = 0;
inline constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

// subkey: components separated by "\"; null or empty names the key itself.
reg_status reg_create_key_ex(HKEY parent, const char* subkey, std::uint32_t options, std::uint32_t access,
                             HKEY* result, std::uint32_t* disposition);
reg_status reg_open_key_ex(HKEY parent, const char* subkey, std::uint32_t access, HKEY* result);
reg_status reg_close_key(HKEY key);

// name: null or empty is the key's default value.
reg_status reg_set_value_ex(HKEY key, const char* name, std::uint32_t type, const void* data, std::uint32_t size);
// Without data only *size is set; a buffer too small gives ERROR_MORE_DATA with the size needed.
reg_status reg_query_value_ex(HKEY key, const char* name, std::uint32_t* type, void* data, std::uint32_t* size);
reg_status reg_delete_value(HKEY key, const char* name);

// *name_size: buffer size in characters on entry, name length (no NUL) on return.
reg_status reg_enum_key_ex(HKEY key, std::uint32_t index, char* name, std::uint32_t* name_size);
// Values in the order they were first set.
reg_status reg_enum_value(HKEY key, std::uint32_t index, char* name, std::uint32_t* name_size,
                          std::uint32_t* type, void* data, std::uint32_t* data_size);

// Deletes a key that has no subkeys, with its values.
reg_status reg_delete_key(HKEY parent, const char* subkey);
// Deletes a key with everything below it.
reg_status reg_delete_tree(HKEY parent, const char* subkey);

// Groups the calls that follow on this thread into one durable transaction of
// the key's hive; other threads wait for that hive until it ends. Nests.
reg_status reg_begin_transaction(HKEY key);
reg_status reg_end_transaction(HKEY key);
// Ends a transaction like reg_end_transaction, but the outermost end then rolls
// back everything since the outermost begin.
reg_status reg_cancel_transaction(HKEY key);

class reg_transaction {
public:
    explicit reg_transaction(HKEY key) : key_(key), status_(reg_begin_transaction(key)), open_(status_ == ERROR_SUCCESS) {}
    ~reg_transaction() { commit(); }
    reg_transaction(const reg_transaction&) = delete;
    reg_transaction& operator=(const reg_transaction&) = delete;
    // ERROR_SUCCESS while the transaction is open; else why it could not begin,
    // or how it ended.
    reg_status status() const { return status_; }
    // Ends it; a transaction that never began answers why, once more.
    reg_status commit() { return finish(false); }
    // Ends it with everything since the begin rolled back.
    reg_status cancel() { return finish(true); }

private:
    reg_status finish(bool cancel) {
        if (!open_) return status_;
        open_ = false;
        status_ = cancel ? reg_cancel_transaction(key_) : reg_end_transaction(key_);
        return status_;
    }

    HKEY key_;
    reg_status status_;
    bool open_;
};

// The folder of the hive files.
std::string reg_store_folder();
// Makes the store folder (owner only) when it is missing; false, with the
// folder and the system's reason in reg_last_error(), when it cannot be made.
bool reg_make_store_folder();
// The file of a root key's hive in the store folder ("<folder>/machine.db").
std::string reg_hive_file(HKEY root);
// Writes everything back into the hive files and closes them, so that each
// store is one file again; the next call opens them again from the current
// folder. Handles must be closed first. Every orderly exit calls it.
void reg_close_hives();
// The hive file and the reason (SQLite's or the system's) of the last call on
// this thread that failed for anything but a missing key or value or a small
// buffer; empty when there was none. A failed input or output adds the system's
// reason ("disk I/O error (Input/output error)").
std::string reg_last_error();
// Forgets the last error of this thread, so that the next one is the caller's own.
void reg_clear_last_error();
// The root name of a predefined key ("HKEY_LOCAL_MACHINE"), or null.
const char* reg_root_name(HKEY key);
HKEY reg_root_from_name(const char* name);
