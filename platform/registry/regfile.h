// The registry store as text in the usual ".reg" export form, for loading and
// dumping keys without the program.
#pragma once

#include <string>

#include "platform/registry/registry.h"

// Text of the key root\subkey and everything below it, lines ending in CR LF.
// False when the key cannot be opened or any part of it cannot be read; *error
// (optional) then names the store file and the reason, or is empty when the key
// does not exist.
bool reg_export_text(HKEY root, const char* subkey, std::string& out, std::string* error = nullptr);

// Applies ".reg" text: [key] creates, [-key] deletes a tree, "name"=- deletes a value.
// All or nothing: at the first malformed line (a NUL byte anywhere is one) or
// failed write nothing of the text stays applied; error then names the line.
bool reg_import_text(const std::string& text, std::string& error);
