// Reading the stand-in's text files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Splits a line into words at blanks; "double quotes" keep blanks inside a
// word (\" and \\ escape), and a word key="x y" stays one word. A word
// beginning with # ends the line.
bool qv_split_words(const std::string& line, std::vector<std::string>& words);
bool qv_parse_number(const std::string& text, double& out);
bool qv_parse_int(const std::string& text, long long& out);
// "YYYY-MM-DD hh:mm:ss[.mmm]" (UTC, one word with T or two words joined by
// the caller) or plain seconds since 1970 with an optional fraction.
bool qv_parse_time(const std::string& text, std::uint32_t& seconds, std::uint16_t& ms);
std::string qv_format_time(std::uint32_t seconds, std::uint16_t ms);
// Wildcard match, * and ?, without case for ASCII letters.
bool qv_wildcard_match(const std::u16string& mask, const std::u16string& text);
std::string qv_folder_of(const std::string& path);
std::string qv_join_path(const std::string& folder, const std::string& name);
std::string qv_base_name(const std::string& path);
