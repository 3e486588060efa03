// Text files as the system reads them, whatever wrote them: a leading UTF-8
// byte-order mark is dropped and each CR LF reads as LF; a lone CR and every
// other byte stay. Templates, "shifts.lst", READLIST files, .reg texts and
// the runtime's own text files all come through here.
#pragma once

#include <iosfwd>
#include <string>

// Folds text read in binary mode, in place.
void text_fold(std::string& text);
// The whole stream, folded; false on a read error.
bool read_text_stream(std::istream& in, std::string& out);
// The whole file at the (native) path, folded; false when it cannot be read.
bool read_text_file(const std::string& path, std::string& out);
