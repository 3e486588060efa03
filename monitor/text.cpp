#include "monitor/text.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/ascii.h"
#include "core/numtext.h"

bool qv_split_words(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    std::size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && is_ascii_blank(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= n || line[i] == '#') break;
        std::string w;
        while (i < n && !is_ascii_blank(static_cast<unsigned char>(line[i]))) {
            if (line[i] == '"') {
                ++i;
                bool closed = false;
                while (i < n) {
                    if (line[i] == '\\' && i + 1 < n) { w.push_back(line[i + 1]); i += 2; continue; }
                    if (line[i] == '"') { closed = true; ++i; break; }
                    w.push_back(line[i++]);
                }
                if (!closed) return false;
            } else {
                w.push_back(line[i++]);
            }
        }
        words.push_back(std::move(w));
    }
    return true;
}

bool qv_parse_number(const std::string& text, double& out) {
    return !text.empty() && parse_double_strict(text.c_str(), out) && std::isfinite(out);
}

bool qv_parse_int(const std::string& text, long long& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == 0;
}

bool qv_parse_time(const std::string& text, std::uint32_t& seconds, std::uint16_t& ms) {
    seconds = 0;
    ms = 0;
    int y, mo, d, h, mi, s, frac = 0, used = 0;
    char sep;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &used) == 7 &&
        (sep == ' ' || sep == 'T')) {
        const char* rest = text.c_str() + used;
        if (*rest == '.') {
            int digits = 0;
            ++rest;
            while (*rest >= '0' && *rest <= '9' && digits < 3) { frac = frac * 10 + (*rest++ - '0'); ++digits; }
            if (digits == 0) return false;
            while (digits++ < 3) frac *= 10;
        }
        if (*rest) return false;
        if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        long long t = timegm(&tm);
        if (t < 0 || t > 0xFFFFFFFFLL) return false;
        seconds = static_cast<std::uint32_t>(t);
        ms = static_cast<std::uint16_t>(frac);
        return true;
    }
    double v;
    if (!qv_parse_number(text, v) || v < 0 || v >= 4294967296.0) return false;
    double whole = std::floor(v);
    seconds = static_cast<std::uint32_t>(whole);
    ms = static_cast<std::uint16_t>(std::floor((v - whole) * 1000.0 + 0.5));
    if (ms > 999) ms = 999;
    return true;
}

std::string qv_format_time(std::uint32_t seconds, std::uint16_t ms) {
    std::time_t t = seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03u", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, unsigned(ms & 0x3FF));
    return buf;
}

bool qv_wildcard_match(const std::u16string& mask, const std::u16string& text) {
    // Iterative match with one backtrack point for the last star.
    std::size_t m = 0, t = 0, star = std::u16string::npos, mark = 0;
    while (t < text.size()) {
        if (m < mask.size() && (mask[m] == u'?' || ascii_upper(mask[m]) == ascii_upper(text[t]))) {
            ++m;
            ++t;
        } else if (m < mask.size() && mask[m] == u'*') {
            star = m++;
            mark = t;
        } else if (star != std::u16string::npos) {
            m = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == u'*') ++m;
    return m == mask.size();
}

std::string qv_folder_of(const std::string& path) {
    auto p = path.find_last_of("/\\");
    return p == std::string::npos ? std::string(".") : path.substr(0, p == 0 ? 1 : p);
}

std::string qv_join_path(const std::string& folder, const std::string& name) {
    if (name.empty()) return folder;
    if (name[0] == '/' || folder.empty()) return name;
    std::string out = folder;
    if (out.back() != '/') out.push_back('/');
    for (char c : name) out.push_back(c == '\\' ? '/' : c);
    return out;
}

std::string qv_base_name(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    auto i = p.find_last_of("/\\");
    return i == std::string::npos ? p : p.substr(i + 1);
}
