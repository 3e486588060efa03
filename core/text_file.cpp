/*
 * Reads a stream or file whole as binary and then folds it in place, so a caller gets either the
 * complete folded text or false and an empty string.
 */
#include "core/text_file.h"

#include <fstream>
#include <istream>

void text_fold(std::string& text) {
    std::size_t from = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::size_t to = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        // Only the CR is skipped; the LF is copied on the next turn, so CR CR LF keeps its first
        // CR.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        text[to++] = text[i];
    }
    text.resize(to);
}

bool read_text_stream(std::istream& in, std::string& out) {
    out.clear();
    try {
        char buf[65536];
        while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<std::size_t>(in.gcount()));
    } catch (...) {
        out.clear();
        return false;
    }
    if (in.bad()) {
        out.clear();
        return false;
    }
    text_fold(out);
    return true;
}

bool read_text_file(const std::string& path, std::string& out) {
    out.clear();
    std::ifstream in(path, std::ios::binary);
    return in && read_text_stream(in, out);
}
