/*
 * Turns a registry key and its subkeys into REGEDIT4 text and applies such text to the store
 * again. The export walks the tree and appends to one string, choosing for each value a form that
 * the import can turn back into the same bytes. The import goes line by line through an importer,
 * which holds the current key and the open transactions; a line that fails ends the import before
 * any commit. Parsing steps answer with a short reason, to which reg_import_text adds the line
 * number and, where the store refused, its explanation.
 */
#include "platform/registry/regfile.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/text_file.h"

namespace {

const char k_hex[] = "0123456789abcdef";

// Escapes just the backslash and the quote, which read_quoted undoes: C:\a becomes "C:\\a". Line
// breaks are not escaped, which is why plain_string turns away strings that hold them.
void append_quoted(std::string& out, const char* s, std::size_t n) {
    out.push_back('"');
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] == '\\' || s[i] == '"') out.push_back('\\');
        out.push_back(s[i]);
    }
    out.push_back('"');
}

// Two lower-case digits per byte with commas between: the bytes 10 and 255 give "0a,ff". No bytes
// give no text, which parse_hex_list reads back as an empty list.
void append_hex_bytes(std::string& out, const unsigned char* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        out.push_back(k_hex[d[i] >> 4]);
        out.push_back(k_hex[d[i] & 15]);
    }
}

// A REG_SZ that reads back the same from its quoted form: one zero at the end,
// no other zero, no line break.
bool plain_string(const std::vector<unsigned char>& d) {
    // The import adds one zero to a quoted string, so data that is empty or lacks its end zero
    // would come back changed; it goes out in hex form instead.
    if (d.empty() || d.back() != 0) return false;
    for (std::size_t i = 0; i + 1 < d.size(); ++i)
        if (d[i] == 0 || d[i] == '\r' || d[i] == '\n') return false;
    return true;
}

// The reason of a failed call: the store's own text, else the code.
void note_failure(reg_status st, std::string& error) {
    error = reg_last_error();
    if (error.empty()) error = "error code " + std::to_string(st);
}

bool export_values(HKEY key, std::string& out, std::string& error) {
    std::vector<char> name(256);
    std::vector<unsigned char> data(256);
    for (std::uint32_t i = 0;; ++i) {
        // Both sizes are room on the way in and length used on the way out, so they are set anew
        // for each call.
        std::uint32_t nsize = static_cast<std::uint32_t>(name.size());
        std::uint32_t dsize = static_cast<std::uint32_t>(data.size());
        std::uint32_t type = 0;
        reg_status st = reg_enum_value(key, i, name.data(), &nsize, &type, data.data(), &dsize);
        // The answer does not say which buffer was short, so both grow: the name from 256 to 1536
        // at first, the data to the size reported. Then the same index is tried again; at index 0
        // the unsigned --i wraps round and the loop's ++i brings it back to 0.
        if (st == ERROR_MORE_DATA) {
            name.resize(name.size() * 2 + 1024);
            data.resize(dsize + 16);
            --i;
            continue;
        }
        if (st == ERROR_NO_MORE_ITEMS) return true;
        if (st != ERROR_SUCCESS) {
            note_failure(st, error);
            return false;
        }
        std::vector<unsigned char> d(data.begin(), data.begin() + dsize);
        // An empty name is the key's default value, written as @ and read back as an empty name by
        // set_value.
        if (nsize == 0)
            out += "@";
        else
            append_quoted(out, name.data(), nsize);
        out.push_back('=');
        if (type == REG_SZ && plain_string(d)) {
            // The end zero is left out here; write_value puts it back.
            append_quoted(out, reinterpret_cast<const char*>(d.data()), d.size() - 1);
        } else if (type == REG_DWORD && d.size() == 4) {
            char buf[16];
            // The bytes are stored lowest first: 10 27 00 00 gives 0x2710 and "dword:00002710".
            // The last byte is cast before the shift because as an int it could run into the sign
            // bit. A REG_DWORD that is not four bytes long takes the hex form below, so its bytes
            // survive.
            std::uint32_t v = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
            std::snprintf(buf, sizeof buf, "dword:%08x", v);
            out += buf;
        } else {
            if (type == REG_BINARY) {
                out += "hex:";
            } else {
                char buf[24];
                // The longest result, "hex(ffffffff):", is 14 characters and its zero, so it fits
                // the buffer.
                std::snprintf(buf, sizeof buf, "hex(%x):", type);
                out += buf;
            }
            append_hex_bytes(out, d.data(), d.size());
        }
        out += "\r\n";
    }
}

// The key and every key below it, depth first through a stack of our own (the
// store may hold keys nested arbitrarily deep).
bool export_tree(HKEY top, const std::string& top_path, std::string& out, std::string& error) {
    struct frame {
        HKEY key;
        std::string path;
        // Index of the subkey to ask for next when the walk comes back to this key.
        std::uint32_t next;
    };
    std::vector<frame> stack;
    auto close_all = [&] {
        // Starts at 1 because the bottom key belongs to the caller, who closes it.
        for (std::size_t i = 1; i < stack.size(); ++i) reg_close_key(stack[i].key);
    };
    // Writes a key's heading, values and closing blank line, so a parent's block stands before
    // those of its subkeys. For A with subkeys B and D, and C below B, the order is A, A\B, A\B\C,
    // A\D.
    auto enter = [&](HKEY key, const std::string& path) {
        out += "[" + path + "]\r\n";
        bool ok = export_values(key, out, error);
        out += "\r\n";
        return ok;
    };
    if (!enter(top, top_path)) return false;
    stack.push_back({top, top_path, 0});
    std::vector<char> name(1024);
    while (!stack.empty()) {
        // This reference holds only until the stack changes: push_back may move the frames, so f
        // is not used after it.
        frame& f = stack.back();
        std::uint32_t nsize = static_cast<std::uint32_t>(name.size());
        reg_status st = reg_enum_key_ex(f.key, f.next, name.data(), &nsize);
        if (st == ERROR_MORE_DATA) {
            // next has not moved yet, so the same subkey is asked for again with more room.
            name.resize(name.size() * 4);
            continue;
        }
        if (st == ERROR_NO_MORE_ITEMS) {
            if (stack.size() > 1) reg_close_key(f.key);
            stack.pop_back();
            continue;
        }
        if (st != ERROR_SUCCESS) {
            note_failure(st, error);
            close_all();
            return false;
        }
        // Advanced before the subkey is pushed, so the walk goes on with the following sibling
        // when it returns.
        ++f.next;
        HKEY sub = nullptr;
        st = reg_open_key_ex(f.key, name.data(), KEY_READ, &sub);
        if (st != ERROR_SUCCESS) {
            note_failure(st, error);
            close_all();
            return false;
        }
        std::string path = f.path + "\\" + name.data();
        if (!enter(sub, path)) {
            // sub is not on the stack yet, so close_all would miss it.
            reg_close_key(sub);
            close_all();
            return false;
        }
        stack.push_back({sub, std::move(path), 0});
    }
    return true;
}

// Reads a quoted string at text[pos] (the opening quote); pos ends after the closing one.
bool read_quoted(const std::string& t, std::size_t& pos, std::string& out) {
    out.clear();
    if (pos >= t.size() || t[pos] != '"') return false;
    ++pos;
    while (pos < t.size()) {
        char c = t[pos++];
        if (c == '"') return true;
        if (c == '\\' && pos < t.size()) c = t[pos++];
        out.push_back(c);
    }
    return false;
}

int hex_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Wants exactly two digits per byte, separated by commas: "0a,ff" gives 10 and 255, while "a,ff"
// fails. A comma at the end is accepted. Blanks and backslashes are skipped between items, which
// covers a continuation mark that set_value could not join to a next line.
bool parse_hex_list(const std::string& s, std::vector<unsigned char>& out) {
    out.clear();
    std::size_t i = 0;
    auto skip = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\\' || s[i] == '\r' || s[i] == '\n')) ++i;
    };
    skip();
    while (i < s.size()) {
        if (i + 1 >= s.size()) return false;
        int a = hex_nibble(s[i]), b = hex_nibble(s[i + 1]);
        if (a < 0 || b < 0) return false;
        out.push_back(static_cast<unsigned char>(a * 16 + b));
        i += 2;
        skip();
        if (i < s.size()) {
            if (s[i] != ',') return false;
            ++i;
            skip();
        }
    }
    return true;
}

// Takes off spaces and tabs only; other control characters stay for the parsers to see.
void trim(std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    s = s.substr(b, e - b);
}

// Splits "ROOT\rest" into its predefined root and the rest.
HKEY split_root(const std::string& path, std::string& rest) {
    // Without a backslash the whole path is the root name and rest is empty, which open_key uses
    // to refuse deleting a root.
    std::size_t slash = path.find('\\');
    std::string root = path.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    return reg_root_from_name(root.c_str());
}

// The text's lines, without their line feeds; a final line without one too.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // The <= lets a text that ends in a line feed give one more, empty line: "a\nb\n" gives "a",
    // "b" and "". An empty text gives one empty line.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return lines;
}

// "dword:" data: exactly eight hex digits, as the export writes them; fewer
// are a line cut short or a damaged value, never a smaller number.
bool parse_dword(const std::string& h, std::uint32_t& v) {
    if (h.size() != 8) return false;
    v = 0;
    for (char c : h) {
        int d = hex_nibble(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
}

// The "(T)" of "hex(T):": the value type in hex; empty keeps REG_BINARY.
bool parse_hex_type(const std::string& kind, std::uint32_t& type) {
    // type keeps the caller's value when kind is empty.
    if (kind.empty()) return true;
    if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')') return false;
    type = 0;
    for (std::size_t i = 1; i + 1 < kind.size(); ++i) {
        int d = hex_nibble(kind[i]);
        // Digits stand at positions 1 to 8 at most, so the type cannot overflow its 32 bits. "(2)"
        // gives 2; "()" was already refused by the length test.
        if (d < 0 || i > 8) return false;
        type = (type << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
}

// One transaction per hive the text touches; they commit only when the whole
// text applied.
struct importer {
    // Owned here; null before the first key line and after a deleting one.
    HKEY key = nullptr;
    bool skipping = false;
    // Whether a transaction is open: index 0 for HKEY_CURRENT_USER, 1 for HKEY_LOCAL_MACHINE.
    bool tx[2] = {false, false};
    bool applied = false;
    reg_status status = ERROR_SUCCESS;  // the store's answer to the step that failed

    // When an import stops at a bad line, applied is still false, so the transactions begun so far
    // are cancelled here. The key is closed before that.
    ~importer() {
        if (key) reg_close_key(key);
        HKEY roots[2] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
        for (int i = 0; i < 2; ++i) {
            if (!tx[i]) continue;
            if (applied)
                reg_end_transaction(roots[i]);
            else
                reg_cancel_transaction(roots[i]);
        }
    }
    // Later keys of the same root join the transaction already open. A failed begin leaves the
    // flag false, so there is nothing to cancel for it later.
    bool begin(HKEY root) {
        int i = root == HKEY_LOCAL_MACHINE ? 1 : 0;
        if (!tx[i]) tx[i] = reg_begin_transaction(root) == ERROR_SUCCESS;
        return tx[i];
    }
    // Commits; false (nothing kept) when a commit fails.
    bool commit(std::string& error) {
        if (key) reg_close_key(key);
        key = nullptr;
        HKEY roots[2] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
        applied = true;
        for (int i = 0; i < 2; ++i) {
            if (!tx[i]) continue;
            // Cleared before the call so that the destructor does not end the same transaction a
            // second time, even when this one fails.
            tx[i] = false;
            if (reg_status st = reg_end_transaction(roots[i]); st != ERROR_SUCCESS) {
                note_failure(st, error);
                return false;
            }
        }
        return true;
    }

    // Each step answers null, or why the line cannot be imported.
    // "[KEY]" opens (creates) the key; "[-KEY]" deletes its tree and skips its values.
    const char* open_key(const std::string& line) {
        // The caller passes a trimmed line that starts with "[", so the line has at least two
        // characters once this test is passed.
        if (line.back() != ']') return "unterminated key name";
        std::string path = line.substr(1, line.size() - 2);
        bool remove = !path.empty() && path[0] == '-';
        if (remove) path.erase(0, 1);
        std::string rest;
        HKEY root = split_root(path, rest);
        if (!root) return "unknown root key";
        if (key) reg_close_key(key);
        key = nullptr;
        // begin answers only true or false, so a general write error stands in for the store's
        // code.
        if (!begin(root)) return failed("cannot write the store", ERROR_CANTWRITE);
        skipping = remove;
        if (remove) {
            // Without this, "[-HKEY_CURRENT_USER]" would ask the store to delete everything under
            // the root.
            if (rest.empty()) return "a root key cannot be deleted";
            reg_status st = reg_delete_tree(root, rest.c_str());
            // A key that is not there counts as deleted, so the same text can be applied twice.
            return st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND ? failed("cannot delete key", st) : nullptr;
        }
        if (reg_status st = reg_create_key_ex(root, rest.c_str(), REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, nullptr);
            st != ERROR_SUCCESS)
            return failed("cannot create key", st);
        return nullptr;
    }

    // "NAME"=DATA or @=DATA; hex data may go on over lines that end with a backslash (ln moves on).
    const char* set_value(const std::string& line, const std::vector<std::string>& lines, std::size_t& ln) {
        std::string name;
        std::size_t pos = 0;
        if (line[0] == '@') {
            pos = 1;
        } else if (!read_quoted(line, pos, name)) {
            return "bad value name";
        }
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        if (pos >= line.size() || line[pos] != '=') return "missing '='";
        std::string data = line.substr(pos + 1);
        trim(data);
        if (data.compare(0, 3, "hex") == 0) {
            // Joins "hex:0a,\" and a following "  ff" into "hex:0a,ff". Moving ln past the lines
            // used keeps the main loop from reading them as entries of their own.
            while (!data.empty() && data.back() == '\\' && ln + 1 < lines.size()) {
                data.pop_back();
                std::string next = lines[++ln];
                trim(next);
                data += next;
            }
        }
        return write_value(name, data);
    }

    // The form of the data picks the value type. Parsing finishes before the store is called, so a
    // malformed value is never written in part.
    const char* write_value(const std::string& name, const std::string& data) {
        reg_status st;
        if (data == "-") {
            st = reg_delete_value(key, name.c_str());
            if (st == ERROR_FILE_NOT_FOUND) st = ERROR_SUCCESS;
        } else if (!data.empty() && data[0] == '"') {
            std::string value;
            std::size_t p = 0;
            // The closing quote must be the last character: "a"b is refused rather than shortened
            // to a.
            if (!read_quoted(data, p, value) || p != data.size()) return "bad string";
            st = reg_set_value_ex(key, name.c_str(), REG_SZ, value.c_str(), static_cast<std::uint32_t>(value.size() + 1));
        } else if (data.compare(0, 6, "dword:") == 0) {
            std::uint32_t v = 0;
            if (!parse_dword(data.substr(6), v)) return "bad dword";
            // Lowest byte first whatever the host's own order, matching the export: 0x2710 becomes
            // 10 27 00 00.
            unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
            st = reg_set_value_ex(key, name.c_str(), REG_DWORD, b, 4);
        } else if (data.compare(0, 3, "hex") == 0) {
            std::size_t colon = data.find(':');
            if (colon == std::string::npos) return "bad hex data";
            std::uint32_t type = REG_BINARY;
            // What stands between "hex" and the colon: "(7)" for "hex(7):", nothing for "hex:",
            // which leaves REG_BINARY. Anything else there, as in "hexa:", is refused.
            if (!parse_hex_type(data.substr(3, colon - 3), type)) return "bad hex type";
            std::vector<unsigned char> bytes;
            if (!parse_hex_list(data.substr(colon + 1), bytes)) return "bad hex data";
            st = reg_set_value_ex(key, name.c_str(), type, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        } else {
            return "unknown value form";
        }
        return st != ERROR_SUCCESS ? failed("cannot write value", st) : nullptr;
    }

    // Keeps the store's code beside the reason. Syntax errors do not come through here, so status
    // stays ERROR_SUCCESS and no store text is added to them.
    const char* failed(const char* why, reg_status st) {
        status = st;
        return why;
    }
};

}  // namespace

// False with an empty error means that the root has no name or the key does not exist; other
// failures leave a reason. This lets a caller tell a missing key from a store that could not be
// read.
bool reg_export_text(HKEY root, const char* subkey, std::string& out, std::string* error) {
    out.clear();
    std::string own;
    // Bound to a local string when the caller passed no error, so the code below need not test for
    // null.
    std::string& why = error ? *error : own;
    why.clear();
    const char* root_name = reg_root_name(root);
    if (!root_name) return false;
    HKEY key = nullptr;
    if (reg_status st = reg_open_key_ex(root, subkey, KEY_READ, &key); st != ERROR_SUCCESS) {
        if (st != ERROR_FILE_NOT_FOUND) note_failure(st, why);
        return false;
    }
    std::string path = root_name;
    if (subkey && *subkey) path += std::string("\\") + subkey;
    out = "REGEDIT4\r\n\r\n";
    bool ok = export_tree(key, path, out, why);
    reg_close_key(key);
    // Half a store is no export.
    if (!ok) out.clear();
    return ok;
}

bool reg_import_text(const std::string& text_in, std::string& error) {
    error.clear();
    std::string text = text_in;
    text_fold(text);
    const std::vector<std::string> lines = split_lines(text);
    // Every line of a .reg text ends with a line end: a text without one at
    // its end was cut, and its last line may be a value cut short.
    if (!text.empty() && text.back() != '\n') {
        error = "line " + std::to_string(lines.size()) + ": no line end";
        return false;
    }

    // Declared outside the loop so that each return from within it runs the destructor, which
    // cancels what was begun.
    importer im;
    bool header = false;
    for (std::size_t ln = 0; ln < lines.size(); ++ln) {
        std::string line = lines[ln];
        // Kept because set_value may move ln over continuation lines; an error then names the line
        // where the value starts.
        const std::size_t first_line = ln + 1;
        // A NUL would cut a name or a string where the store reads it.
        if (line.find('\0') != std::string::npos) {
            error = "line " + std::to_string(first_line) + ": NUL byte";
            return false;
        }
        trim(line);
        if (line.empty() || line[0] == ';') continue;
        const char* why = nullptr;
        im.status = ERROR_SUCCESS;
        if (!header) {
            // The first line that is neither blank nor a comment must be one of these two
            // headings.
            header = line == "REGEDIT4" || line == "Windows Registry Editor Version 5.00";
            if (!header) why = "not a .reg text";
        } else if (line[0] == '[') {
            // Key lines are looked at even while skipping, since the next one is what ends the
            // skipping. Other lines under a deleted key are passed over without being parsed.
            why = im.open_key(line);
        } else if (!im.skipping) {
            why = im.key ? im.set_value(line, lines, ln) : "value outside a key";
        }
        if (why) {
            error = "line " + std::to_string(first_line) + ": " + why;
            if (im.status != ERROR_SUCCESS) {
                std::string reason;
                note_failure(im.status, reason);
                error += ": " + reason;
            }
            return false;
        }
    }
    // Reached by a text that is empty or holds nothing but blank lines and comments.
    if (!header) {
        error = "not a .reg text";
        return false;
    }
    return im.commit(error);
}
