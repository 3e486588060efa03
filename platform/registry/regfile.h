// The registry store as text in the usual ".reg" export form, for loading and
// dumping keys without the program.
#pragma once

#include <string>

#include "platform/registry/registry.h"

// Text of the key root\subkey and everything below it, lines ending in CR LF.
// False when the key cannot be opened.
bool reg_export_text(HKEY root, const char* subkey, std::string& out);

// Applies ".reg" text: [key] creates, [-key] deletes a tree, "name"=- deletes a value.
// Stops at the first malformed line; error then names the line.
bool reg_import_text(const std::string& text, std::string& error);
