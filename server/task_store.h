// The task store: each task is a key under the task list key of the local
// machine's registry, named by its decimal id; the list key also holds "SeqNo".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/rc.h"
#include "platform/registry/registry.h"
#include "server/task.h"

inline constexpr char k_task_list_key_path[] = "Software\\Bellwick\\QUORVEL\\5.0\\Pagewell\\TaskList";
inline constexpr char k_default_mail_agent[] = "Wirepost.exe";

using qvdoc_task_list = std::vector<rc_ptr<qvdoc_task>>;

// Holder of the task list key.
class task_list_key {
public:
    task_list_key() = default;
    ~task_list_key() { close(); }
    task_list_key(const task_list_key&) = delete;
    task_list_key& operator=(const task_list_key&) = delete;

    // create false: read access, or with write the rights below on the key as
    // it is; true: created if missing, with read, create and set rights.
    bool open(bool create, bool write = false);
    void close();
    bool is_open() const { return key_ != nullptr; }
    HKEY handle() const { return key_; }
    // The registry's answer to the last open.
    reg_status last_status() const { return status_; }
    bool read_dword(const char* name, std::uint32_t& out) const;
    bool write_dword(const char* name, std::uint32_t value) const;

private:
    HKEY key_ = nullptr;
    reg_status status_ = ERROR_SUCCESS;
};

// A stored text that a task cannot be run with: the value's name and the
// character it cannot hold ("U+0000" for a text that goes on after a zero).
struct task_refusal {
    std::string value;
    std::string character;
};

// A task key that was not loaded, with the value that refused it.
struct refused_task {
    std::string key_name;
    std::uint32_t id = 0;
    task_refusal why;
};

// Holder of one task's key (and of the list key it lies under).
class task_key {
public:
    task_key() = default;
    ~task_key() { close(); }
    task_key(const task_key&) = delete;
    task_key& operator=(const task_key&) = delete;

    // As task_list_key::open, for the named task key under the open list key.
    bool open(const char* name, bool create, bool write = false);
    void close();
    // The registry's answer to the last open.
    reg_status last_status() const { return status_; }
    // Deletes the named task key; *status (optional) gets the registry's answer.
    bool remove(const char* name, reg_status* status = nullptr);
    // Reads every stored value into the task (a missing value keeps its
    // default); false when no key is open or a value cannot be read. *refused
    // (optional) gets the first value that the task cannot be run with.
    bool read_task(qvdoc_task& task, task_refusal* refused = nullptr) const;
    // Writes the values of the scope; true when every write succeeded.
    bool write_task(const qvdoc_task& task, qvdoc_save_scope scope) const;

    task_list_key list;

private:
    HKEY key_ = nullptr;
    reg_status status_ = ERROR_SUCCESS;
};

// Value helpers on an open key.
bool reg_read_string(HKEY key, const char* name, std::string& out);
bool reg_read_dword(HKEY key, const char* name, std::uint32_t& out);
bool reg_write_string(HKEY key, const char* name, const std::string& text);
bool reg_write_dword(HKEY key, const char* name, std::uint32_t value);
bool reg_read_string_list(HKEY key, const char* name, qvdoc_string_list& out);
bool reg_write_string_list(HKEY key, const char* name, const qvdoc_string_list& list);

// The stored text of a string list: "item","item" with \ before " and \.
void encode_string_list(const qvdoc_string_list& list, std::string& out);
void decode_string_list(const std::string& text, qvdoc_string_list& out);

// The id a task key's name stands for: its leading decimal number, 0 when it has
// none or the number does not fit 32 bits.
std::uint32_t task_id_from_key_name(const char* name);

// Empties the list and loads every task key; false when the list key cannot be
// opened or any part of the list cannot be read (the list is then empty). *error
// (optional) then names the store file and the reason; it stays empty when the
// key does not exist. A task that holds a text it cannot be run with is left
// out of the list and goes into *refused (optional) instead.
bool load_task_list(qvdoc_task_list& list, std::string* error = nullptr, std::vector<refused_task>* refused = nullptr);
// Gives the task the first free id from the count of tasks + 1 on that neither
// a task of the list nor one of the reserved ids has, and appends it.
void add_task_with_new_id(qvdoc_task_list& list, const rc_ptr<qvdoc_task>& task,
                          const std::vector<std::uint32_t>& reserved = {});

// The last run sequence number handed out (0 when the key or value is missing);
// *error (optional) names the file and the reason when it could not be read.
std::uint32_t read_seq_no(std::string* error = nullptr);
// Writes "SeqNo"; false without writing once the store is marked damaged.
// *why (optional) gets the store file and the reason of a failure.
[[nodiscard]] bool save_seq_no(std::uint32_t seq_no, std::string* why = nullptr);

// Marks the store as not read whole (reason not empty) or sound again (empty):
// while marked, no task save, key removal or sequence number write touches it.
void task_store_set_damaged(const std::string& reason);
// The reason given, empty when the store is sound.
std::string task_store_damage();
