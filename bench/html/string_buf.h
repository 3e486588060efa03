// A stream buffer that collects what is printed in a string whose capacity
// stays across benchmark iterations.
#pragma once

#include <streambuf>
#include <string>

class string_buf : public std::streambuf {
public:
    std::string data;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        data.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) data += static_cast<char>(c);
        return c;
    }
};
