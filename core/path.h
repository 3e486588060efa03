// Taking file paths apart and putting them together. A path is only text here:
// nothing touches the file system. Both "\" and "/" separate components, since
// stored paths and templates may carry either; a root (UNC prefix, drive, one
// leading separator) is never split or removed.
#pragma once

#include <cstddef>
#include <string>

inline bool path_is_separator(char c) noexcept { return c == '\\' || c == '/'; }

// Length of the root of a path (null or empty: 0).
std::size_t path_root_length(const char* path) noexcept;
std::size_t path_root_length(const char* path, std::size_t len) noexcept;

// Appends a name, with a "/" before it unless the path is empty or already
// ends with a separator. A null or empty name changes nothing.
void path_append(std::string& path, const char* name);
inline void path_append(std::string& path, const std::string& name) { path_append(path, name.c_str()); }

// Start of the last component; len < 0 measures up to the terminating NUL.
// *out_len (optional) gets the component's length without trailing separators.
// Null for a null path; a path that is only a root gives its end and length 0.
const char* path_file_name(const char* path, std::ptrdiff_t len = -1, std::size_t* out_len = nullptr) noexcept;

// Moves the last component into name and cuts the path down to its folder.
// False (path unchanged) when there is no component to split off.
bool path_split(std::string& path, std::string& name);

// Length of the folder part that path_split would keep.
std::size_t path_dir_length(const char* path) noexcept;

// The last '.' when no separator follows it; null otherwise.
const char* path_extension(const char* path, std::ptrdiff_t len = -1) noexcept;

// Folder (separator included), name and extension (dot included); each output may be null.
// Without an extension requested the name is the whole rest of the path.
void path_split_name_ext(const char* path, std::string* dir, std::string* name, std::string* ext);

// The path the file system here takes: stored paths may use "\", Linux wants "/".
std::string path_to_native(std::string path);
