// Private temporary files: made with a unique name, readable by the owner only,
// written whole and deleted by the code that made them.
#pragma once

#include <string>

// The user's temporary folder: TMPDIR when set and not empty, else /tmp; no
// trailing separator.
std::string temp_folder();

// Makes a new empty file "<folder>/<prefix>XXXXXX<suffix>" with mode 0600 and a
// name nobody else holds. False (errno set, path empty) when it cannot be made.
bool create_temp_file(const std::string& folder, const std::string& prefix, const std::string& suffix,
                      std::string& path);

// A new private file (mode 0600, a name nobody else holds) written through the
// descriptor that made it: its name is never opened again, so whoever may
// change the folder cannot swap a file of theirs in between.
class temp_file {
public:
    temp_file() = default;
    ~temp_file() { close(); }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;

    // "<folder>/<prefix>XXXXXX<suffix>"; false (errno set, path empty) when it cannot be made.
    bool create(const std::string& folder, const std::string& prefix, const std::string& suffix);
    const std::string& path() const { return path_; }
    // The file's device and inode, so that a later check knows it is still the same file.
    bool identity(unsigned long long& device, unsigned long long& inode) const;
    // Appends data whole; false with errno set when it cannot.
    bool write(const std::string& data);
    // Closes the descriptor (the file stays); false when the last writes failed.
    bool close();

private:
    int fd_ = -1;
    std::string path_;
};

// The folder is one where files of ours are safe from other users: a folder
// (or a link of ours or root's to one) owned by this user or root, and either
// closed to writes by others or sticky, so others can neither unlink nor
// rename what we put there.
bool folder_safe_for_our_files(const std::string& folder);
// The same check with its finding: open_to_others when others may change what
// lies there; unusable, with reason (when given) holding the system's text or
// what is wrong with the folder's kind or owner, when it is no such folder.
enum class folder_check { safe, open_to_others, unusable };
folder_check check_folder_for_our_files(const std::string& folder, std::string* reason);
// The folder is this user's alone: owned by this user, no rights for others.
bool folder_private_to_us(const std::string& folder);

// Deletes a file; true when it is gone (also when it was not there).
bool remove_file(const std::string& path);

// "<prefix><uid>-<hash of key in 16 hex digits>": one name per user and key.
std::string keyed_name(const std::string& prefix, const std::string& key);

// A folder of this user's own for one owner, "<temp folder>/<prefix><uid>-<hash
// of key in 16 hex digits>", made with mode 0700 when missing, so the same key
// finds the same folder again after a restart. Empty when it cannot be made or
// when what bears the name is not a folder of this user's that only the user
// may enter (a link, another owner, wider rights): nothing may go there then.
std::string keyed_private_folder(const std::string& prefix, const std::string& key);

// Deletes everything inside folder (links themselves, never what they point
// at); the folder stays.
void clear_folder(const std::string& folder);

// A record of temporary files and folders made outside a private folder, kept
// in a file so that a later process removes them after a crash: one line per
// entry with its device, inode and absolute path. The record is read only when
// it is a regular file of this user's that nobody else may change.
// Adds an entry; false when it cannot be recorded.
bool temp_record_add(const std::string& record, const std::string& path);
// Drops the entries of path.
void temp_record_remove(const std::string& record, const std::string& path);
// Removes every entry that is still the same file or folder of this user's
// (never a link, never a name reused since), then the record itself.
void temp_record_clear(const std::string& record);

// Deletes a file or a folder with its contents (links themselves, never what they point at).
void remove_tree(const std::string& path);
