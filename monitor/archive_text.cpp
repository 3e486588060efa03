// Archive text files (fixtures) to and from the binary archive file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "core/numtext.h"
#include "core/text_file.h"
#include "monitor/monitor.h"
#include "monitor/node_data.h"
#include "monitor/text.h"

// Converts between a text form of the archive, one record a line, and the binary archive file.
// Building parses the whole text before it touches the disk, sorts the records by key, then writes
// them behind the header into a temporary file that is renamed over the target, so a bad line or a
// failed write leaves an existing archive as it was. Dumping reads the binary file in blocks and
// prints the fields in the order the builder accepts. Both return false with the reason in error.
bool qv_build_archive(const std::string& text_path, const std::string& bin_path, std::string& error) {
    std::string text;
    if (!read_text_file(text_path, text)) {
        error = "cannot read " + text_path;
        return false;
    }
    std::vector<knv_arc_record> recs;
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    std::vector<std::string> w;
    while (std::getline(in, line)) {
        ++lineno;
        auto fail = [&](const char* why) {
            error = text_path + ": line " + std::to_string(lineno) + ": " + why;
            return false;
        };
        if (!qv_split_words(line, w)) return fail("unclosed quote");
        if (w.empty()) continue;
        knv_arc_record r{};
        long long ch, at;
        double v;
        // The order of the tests matters: ch, at and v are compared only once their own parse has
        // succeeded. An attribute ends at 63 because it shares the flags byte with the integer
        // flag.
        if (w.size() < 4 || w.size() > 5 || !qv_parse_time(w[0], r.seconds, r.milliseconds) || !qv_parse_int(w[1], ch) || ch < 0 ||
            ch > 65535 || !qv_parse_int(w[2], at) || at < 0 || at > 63 || !qv_parse_number(w[3], v))
            return fail("TIME CHANNEL ATTRIBUTE VALUE [i]");
        r.channel = static_cast<std::uint16_t>(ch);
        r.flags = static_cast<std::uint8_t>(at);
        if (w.size() == 5) {
            if (w[4] != "i" || v < 0 || v > 65535 || v != std::floor(v)) return fail("integer values are whole numbers from 0 to 65535");
            r.flags |= knv_arc_flag_integer;
            auto u = static_cast<std::uint16_t>(v);
            // An integer fills only the first two bytes of the value; the others stay zero from
            // the initialiser.
            std::memcpy(r.value, &u, 2);
        } else {
            float f = static_cast<float>(v);
            std::memcpy(r.value, &f, 4);
        }
        recs.push_back(r);
    }
    // Readers find their place by binary search, so the file must be in key order. The stable sort
    // keeps records with equal keys in the order of their lines.
    std::stable_sort(recs.begin(), recs.end(), knv_arc_key_less);
    std::string tmp = bin_path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + tmp;
        return false;
    }
    bool ok = qv_write_archive_header(fd);
    std::size_t bytes = recs.size() * sizeof(knv_arc_record);
    if (ok && bytes)
        ok = ::pwrite(fd, recs.data(), bytes, qv_archive_file::header_size) == static_cast<ssize_t>(bytes);
    // The calls stand before ok so that they run even after a failed write, and the descriptor is
    // closed on every path. Syncing before the rename keeps the new name from pointing at data not
    // yet on disk.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), bin_path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        error = "cannot write " + bin_path;
        return false;
    }
    return true;
}

bool qv_dump_archive(const std::string& bin_path, std::string& out, std::string& error) {
    out.clear();
    qv_archive_file f;
    std::string reason;
    if (!f.open(bin_path, false, &reason)) {
        error = "unreadable archive " + bin_path + ": " + reason;
        return false;
    }
    std::uint64_t n = f.count();
    knv_arc_record buf[256];
    for (std::uint64_t i = 0; i < n;) {
        // The last block may be short: 600 records are read as 256, 256 and 88.
        std::uint64_t k = std::min<std::uint64_t>(n - i, 256);
        if (!f.read(i, k, buf)) {
            error = "read error in " + bin_path;
            return false;
        }
        for (std::uint64_t j = 0; j < k; ++j) {
            const knv_arc_record& r = buf[j];
            out += qv_format_time(r.seconds, r.milliseconds);
            out += ' ' + std::to_string(r.channel) + ' ' + std::to_string(r.flags & knv_arc_attr_mask) + ' ';
            // The flag decides how the value bytes are read, and the trailing i lets a rebuild
            // store an integer again.
            if (r.flags & knv_arc_flag_integer) {
                std::uint16_t u;
                std::memcpy(&u, r.value, 2);
                out += std::to_string(u) + " i";
            } else {
                float fv;
                std::memcpy(&fv, r.value, 4);
                out += format_double(fv);
            }
            out += '\n';
        }
        i += k;
    }
    return true;
}
