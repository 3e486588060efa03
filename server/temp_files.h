// The temporary files of one server (mail INI files, print folders) live in one
// private folder of its own, named for the server's runtime folder. A server
// killed while it delivered leaves its files there, the mail password among
// them; the next start of the same server removes them before any task runs.
//
// When that folder cannot be had (someone else holds its predictable name),
// the files go to the user's temporary folder if no other user can change what
// lies there, else to the private runtime folder, and the log says why. Files
// made there are recorded beside the task store, so that the next start finds
// and removes them too.
#pragma once

#include <string>

// The folder (mode 0700), made when missing. Empty when no private folder can
// be had under that name.
std::string server_temp_folder();

// Where the server's next temporary file goes; fallback when it is not the
// private folder (record what is made there). Empty when no safe place is left.
struct server_temp_place {
    std::string folder;
    bool fallback = false;
};
server_temp_place server_temp_location();

// A file or folder made in a fallback place, by path and identity; forgotten
// once it is deleted. False when it cannot be recorded: then it must not be
// used, as nothing would remove it after a crash.
bool record_fallback_file(const std::string& path);
void forget_fallback_file(const std::string& path);

// Deletes a temporary file or folder of the server, and its record.
void remove_server_temp_file(const std::string& path);

// Removes everything an earlier instance left in the private folder, and
// every fallback file it recorded that is still the same file of ours.
void clear_server_temp_folder();
