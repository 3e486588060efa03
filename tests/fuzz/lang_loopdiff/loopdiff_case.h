// One input of the loop-code fuzz target, shared with its corpus replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Runs the text both ways when its loops are bounded (other inputs are
// skipped: the language has no iteration limit). False with the report in
// *report when the two differ.
bool loopdiff_fuzz_case(const std::uint8_t* data, std::size_t size, std::string* report);
