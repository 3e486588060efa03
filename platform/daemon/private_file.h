// Files that hold secrets: read only when no one but their owner may read or
// change them.
#pragma once

#include <string>

// Reads a regular file of at most 64 KiB whole. False with "PATH: reason"
// when it cannot be opened or read, is not a regular file, is too large, or
// its group or others may read or write it.
bool read_private_file(const std::string& path, std::string& out, std::string& error);
