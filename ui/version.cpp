/*
 * Holds the program's version numbers and descriptive strings, both compiled in. load passes the
 * build's numbers to set, which packs them into two 32-bit words; the version_* accessors unpack
 * them and format_version turns them into text. Until load or set has succeeded, the numbers read
 * as 0 and the strings as empty.
 */
#include "ui/version.h"

#include <cstdio>
#include <cstring>

#include "ui/globals.h"

// PAGEWELL_VERSION_*: the project's version, set by the build.

namespace {

struct version_string {
    const char* name;
    const char* value;
};

// The strings of the English block (language 1033, code page 1200).
const version_string k_strings_1033[] = {
    {"CompanyName", "Bellwick"},
    {"FileDescription", "Pagewell report server"},
    {"FileVersion", PAGEWELL_VERSION_TEXT},
    {"InternalName", "Pagewell"},
    {"LegalCopyright", "Copyright (C) Bellwick"},
    {"OriginalFilename", "pagewell"},
    {"ProductName", "QUORVEL"},
    {"ProductVersion", PAGEWELL_VERSION_TEXT},
};

}  // namespace

// Clears first, so after a failed call no older version is left behind.
int file_version_info::load(const void* module) {
    clear();
    if (module) return -1;  // only the program's own block is compiled in
    set(PAGEWELL_VERSION_MAJOR, PAGEWELL_VERSION_MINOR, PAGEWELL_VERSION_BUILD, PAGEWELL_VERSION_REVISION);
    return fixed_ ? 0 : -1;
}

void file_version_info::set(std::uint16_t major, std::uint16_t minor, std::uint16_t build, std::uint16_t revision) {
    clear();
    data_ = std::make_unique<version_fixed_info>();
    data_->file_version_ms = (std::uint32_t(major) << 16) | minor;
    data_->file_version_ls = (std::uint32_t(build) << 16) | revision;
    size_ = sizeof(version_fixed_info);
    // Points into data_, so the two have to be set and cleared together.
    fixed_ = data_.get();
}

void file_version_info::clear() {
    data_.reset();
    size_ = 0;
    fixed_ = nullptr;
}

std::uint16_t file_version_info::version_major() const { return fixed_ ? fixed_->file_version_ms >> 16 : 0; }
std::uint16_t file_version_info::version_minor() const { return fixed_ ? fixed_->file_version_ms & 0xFFFF : 0; }
std::uint16_t file_version_info::version_build() const { return fixed_ ? fixed_->file_version_ls >> 16 : 0; }
std::uint16_t file_version_info::version_revision() const { return fixed_ ? fixed_->file_version_ls & 0xFFFF : 0; }

// Minor and build are joined without a separator, and a revision of 0 is left out. The text is for
// display only: 1.1.23 and 1.12.3 both give "1.123", so it cannot be parsed back.
std::string file_version_info::format_version() const {
    char buf[64];
    unsigned rev = version_revision();
    if (rev)
        std::snprintf(buf, sizeof buf, "%u.%1u%1u.%04u", unsigned(version_major()), unsigned(version_minor()),
                      unsigned(version_build()), rev);
    else
        std::snprintf(buf, sizeof buf, "%u.%1u%1u", unsigned(version_major()), unsigned(version_minor()),
                      unsigned(version_build()));
    return buf;
}

// The first value that is not empty wins. Language 0 has no strings here, so values come from
// 1033.
std::string file_version_info::query_string(const char* name) const {
    for (std::uint16_t lang : {std::uint16_t(0), std::uint16_t(1033), std::uint16_t(1033)}) {
        std::string v = query_string_for_language(name, lang);
        if (!v.empty()) return v;
    }
    return std::string();
}

std::string file_version_info::query_string_for_language(const char* name, std::uint16_t language) const {
    // Although the strings are constants, they are given out only while a version is installed.
    // Names are compared exactly, including case.
    if (!data_ || !name || language != 1033) return std::string();
    for (const auto& s : k_strings_1033)
        if (std::strcmp(s.name, name) == 0) return s.value;
    return std::string();
}

// "0.00" is also what format_version gives without a loaded version, so both cases look alike.
std::string format_program_version() {
    return g_versionInfo ? g_versionInfo->format_version() : std::string("0.00");
}
