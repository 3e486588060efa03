// Files that hold secrets, or say where secrets go: read only when no one but
// their owner may change them (nor, for a secret, read them), and the owner
// is this process's user or root, as any other user could rewrite them.
#pragma once

#include <cstddef>
#include <string>

// What a file holds: a secret (a token, a key), which others may neither
// read nor change, or settings that decide where secrets go (a mail
// account), which others may read but not change.
enum class owned_file_kind { secret, settings };

// Reads a regular file of at most max_bytes whole. False with the reason
// alone (no path) when it cannot be opened or read, is not a regular file,
// is too large, belongs to another user than this process's or root, or its
// group or others may write it (or, for a secret, read it).
bool read_owned_file(const std::string& path, owned_file_kind kind, std::size_t max_bytes, std::string& out, std::string& why);

// A secret of at most 64 KiB, as above; false with "PATH: reason".
bool read_private_file(const std::string& path, std::string& out, std::string& error);
