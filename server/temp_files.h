// The temporary files of one server (mail INI files, print folders) live in one
// private folder of its own, named for the server's runtime folder. A server
// killed while it delivered leaves its files there, the mail password among
// them; the next start of the same server removes them before any task runs.
#pragma once

#include <string>

// The folder (mode 0700), made when missing. Empty when no private folder can
// be had under that name; the callers then use the user's temporary folder.
std::string server_temp_folder();
// Removes everything an earlier instance left in the folder.
void clear_server_temp_folder();
