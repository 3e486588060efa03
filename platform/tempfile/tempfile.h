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

// Replaces the contents of an existing file (a symbolic link is refused). False
// with errno set when it cannot be opened or written whole.
bool overwrite_file(const std::string& path, const std::string& data);

// Deletes a file; true when it is gone (also when it was not there).
bool remove_file(const std::string& path);

// A folder of this user's own for one owner, "<temp folder>/<prefix><uid>-<hash
// of key in 16 hex digits>", made with mode 0700 when missing, so the same key
// finds the same folder again after a restart. Empty when it cannot be made or
// when what bears the name is not a folder of this user's that only the user
// may enter (a link, another owner, wider rights): nothing may go there then.
std::string keyed_private_folder(const std::string& prefix, const std::string& key);

// Deletes everything inside folder (links themselves, never what they point
// at); the folder stays.
void clear_folder(const std::string& folder);
