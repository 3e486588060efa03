// The program's version block: the file version and its strings, compiled in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct version_fixed_info {
    std::uint32_t file_version_ms = 0;
    std::uint32_t file_version_ls = 0;
};

class file_version_info {
public:
    file_version_info() = default;
    ~file_version_info() { clear(); }
    file_version_info(const file_version_info&) = delete;
    file_version_info& operator=(const file_version_info&) = delete;

    // Reads the block of the program (module null) or of the given module; 0 when
    // the fixed information was found, -1 otherwise.
    int load(const void* module = nullptr);
    void clear();
    // Installs a block directly (version parts and strings); for the About box tests.
    void set(std::uint16_t major, std::uint16_t minor, std::uint16_t build, std::uint16_t revision);

    std::uint16_t version_major() const;
    std::uint16_t version_minor() const;
    std::uint16_t version_build() const;
    std::uint16_t version_revision() const;

    // "5.15" for 5.1.5.0, "2.03.0012" for 2.0.3.12; "0.00" without information.
    std::string format_version() const;
    // The value in the block's strings for language 0, the user's, then 1033.
    std::string query_string(const char* name) const;
    std::string query_string_for_language(const char* name, std::uint16_t language) const;

    const version_fixed_info* fixed() const { return fixed_; }
    std::uint32_t size() const { return size_; }

private:
    std::unique_ptr<version_fixed_info> data_;
    std::uint32_t size_ = 0;
    const version_fixed_info* fixed_ = nullptr;
};

// The program's version text.
std::string format_program_version();
