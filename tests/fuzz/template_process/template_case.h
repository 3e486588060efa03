// One template fuzz case: processed and printed with the general and runtime
// libraries bound to the stand-in's servers over a small local plant. Shared by
// the fuzz target and the corpus replay of the normal build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Builds the plant in a fresh folder from the fixtures under data_root
// (tests/data); false when it cannot.
bool template_case_init(const std::string& data_root);
// The page as far as it was printed (up to 1 MB).
std::string template_case_run(const std::uint8_t* data, std::size_t size);
// Removes the plant's folder.
void template_case_done();
