// The program's folder: where the daily log, "shifts.lst" and the help file live.
#pragma once

#include <string>

// PAGEWELL_HOME when set and not empty, else the folder of the executable;
// always ends with "/" (empty only when neither can be found).
std::string program_folder();
// The program's folder followed by name.
std::string program_file_path(const char* name);
// A program named without a folder (the mail agent): beside the executable
// when it is there, else in the program's folder (PAGEWELL_HOME when set).
std::string program_tool_path(const char* name);
