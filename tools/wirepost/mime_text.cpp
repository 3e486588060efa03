// The texts of a mail's parts that the agent writes itself rather than
// leaving to libcurl.
#include "tools/wirepost/mime_text.h"

#include <cstring>

#include "core/ascii.h"

namespace wirepost_mime {

namespace {

constexpr char k_hex[] = "0123456789ABCDEF";

// s with every byte but ASCII letters, digits and those of plain as %XX.
std::string percent_encoded(const std::string& s, const char* plain) {
    std::string out;
    for (unsigned char c : s) {
        if (is_ascii_letter(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
            (c != 0 && std::strchr(plain, c) != nullptr))
            out += static_cast<char>(c);
        else
            out += {'%', k_hex[c >> 4], k_hex[c & 15]};
    }
    return out;
}

// A name as RFC 2231 writes parameter values: UTF-8, every byte that is not
// an attribute-char as %XX.
std::string rfc2231_encoded(const std::string& s) { return percent_encoded(s, "!#$&+-.^_`{|}~"); }

}  // namespace

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string quoted_printable(const std::string& text) {
    const std::size_t n = text.size();
    auto line_break_at = [&](std::size_t i) {
        return i < n && (text[i] == '\n' || (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n'));
    };
    // Written a block at a time through a pointer: one input byte gives at
    // most six characters (a soft line break and an escape).
    constexpr std::size_t k_block = 4096, k_most = 6;
    std::string out;
    out.reserve(n + n / 16 + 16);
    std::size_t line = 0;  // characters on the current output line
    for (std::size_t i = 0; i < n;) {
        const std::size_t end = std::min(n, i + k_block);
        std::size_t at = out.size();
        out.resize(at + (end - i) * k_most);
        char* w = out.data() + at;
        for (; i < end; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '\n' || (c == '\r' && line_break_at(i))) {
                if (c == '\r') ++i;  // the LF too, even when it is the next block's first
                *w++ = '\r';
                *w++ = '\n';
                line = 0;
                continue;
            }
            // Blanks at the end of a line would be lost on the way.
            bool literal = (c >= 33 && c <= 126 && c != '=') ||
                           ((c == ' ' || c == '\t') && i + 1 < n && !line_break_at(i + 1));
            std::size_t width = literal ? 1 : 3;
            if (line + width > 75) {
                *w++ = '=';
                *w++ = '\r';
                *w++ = '\n';
                line = 0;
            }
            if (literal) {
                *w++ = static_cast<char>(c);
            } else {
                *w++ = '=';
                *w++ = k_hex[c >> 4];
                *w++ = k_hex[c & 15];
            }
            line += width;
        }
        out.resize(static_cast<std::size_t>(w - out.data()));
    }
    return out;
}

// A piece ends only between characters: readers decode each piece on its own.
std::string filename_parameter(const std::string& name) {
    constexpr std::size_t k_piece = 60;
    bool ascii = true;
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7E) ascii = false;
    if (ascii && quoted(name).size() <= k_piece) return "filename=" + quoted(name);
    std::string whole = "UTF-8''" + rfc2231_encoded(name);
    if (whole.size() <= k_piece) return "filename*=" + whole;
    std::string out, piece = "UTF-8''";
    int n = 0;
    auto flush = [&] {
        if (!out.empty()) out += "; ";
        out += "filename*" + std::to_string(n++) + "*=" + piece;
        piece.clear();
    };
    for (std::size_t i = 0; i < name.size();) {
        std::size_t end = i + 1;
        while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
        std::string character = rfc2231_encoded(name.substr(i, end - i));
        if (!piece.empty() && piece.size() + character.size() > k_piece) flush();
        piece += character;
        i = end;
    }
    flush();
    return out;
}

// What a reader resolves the page's reference to: the characters a path
// segment may hold stay as they are, but for "(" and ")", which the header
// would read as a comment.
std::string uri_escaped(const std::string& name) { return percent_encoded(name, "-._~!$&'*+,;=:@"); }

// One pass over the text; comments are left as they are.
std::string with_cid_references(const std::string& page, const image_cids& cids) {
    std::string out;
    out.reserve(page.size());
    const std::size_t n = page.size();
    std::size_t copied = 0;  // the page up to here is in out
    auto space = [&](std::size_t k) { return k < n && is_ascii_blank(static_cast<unsigned char>(page[k])); };
    for (std::size_t i = page.find('<'); i < n; i = page.find('<', i)) {
        if (page.compare(i, 4, "<!--") == 0) {
            std::size_t end = page.find("-->", i + 4);
            i = end == std::string::npos ? n : end + 3;
            continue;
        }
        if (i + 1 >= n || !is_ascii_letter(page[i + 1])) {
            ++i;
            continue;
        }
        // A tag: its name, then its attributes up to the ">".
        std::size_t k = i + 1;
        while (k < n && !space(k) && page[k] != '>') ++k;
        while (k < n && page[k] != '>') {
            while (space(k) || (k < n && page[k] == '/')) ++k;
            std::size_t name_start = k;
            while (k < n && !space(k) && page[k] != '=' && page[k] != '>') ++k;
            std::string_view attribute(page.data() + name_start, k - name_start);
            while (space(k)) ++k;
            if (k >= n || page[k] != '=') continue;
            ++k;
            while (space(k)) ++k;
            std::size_t value_start = k, value_end;
            char quote = k < n && (page[k] == '"' || page[k] == '\'') ? page[k] : 0;
            if (quote) {
                value_end = page.find(quote, k + 1);
                if (value_end == std::string::npos) value_end = n;
                k = std::min(n, value_end + 1);
                ++value_start;
            } else {
                while (k < n && !space(k) && page[k] != '>') ++k;
                value_end = k;
            }
            if (!ascii_equal_nocase(attribute, "src") && !ascii_equal_nocase(attribute, "background")) continue;
            auto cid = cids.find(std::string_view(page.data() + value_start, value_end - value_start));
            if (cid == cids.end()) continue;
            // The URL in the value's own quotes; a bare value gets double ones.
            out.append(page, copied, value_start - (quote ? 1 : 0) - copied);
            out += quote ? quote : '"';
            out += "cid:";
            out += cid->second;
            out += quote ? quote : '"';
            copied = k;
        }
        i = k;
    }
    out.append(page, copied, std::string::npos);
    return out;
}

}  // namespace wirepost_mime
