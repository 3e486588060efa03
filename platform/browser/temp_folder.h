// A private temporary folder (mode 0700, a fresh name from mkdtemp under
// TMPDIR or /tmp): what a step writes there is its own, so it can clear the
// folder without touching anyone else's files.
#pragma once

#include <string>

class private_temp_folder {
public:
    private_temp_folder() = default;
    ~private_temp_folder() { remove(); }
    private_temp_folder(const private_temp_folder&) = delete;
    private_temp_folder& operator=(const private_temp_folder&) = delete;

    // Makes the folder in parent (empty: TMPDIR or /tmp); prefix starts its
    // name. False when it cannot be made.
    bool create(const char* prefix, const std::string& parent = std::string());
    // Empty before create and after remove.
    const std::string& path() const { return path_; }
    // Deletes everything inside the folder (symbolic links themselves, never what they point at).
    void clear();
    // Deletes the folder with its contents.
    void remove();

private:
    std::string path_;
};
