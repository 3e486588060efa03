// An SMTP server on loopback for mail tests (smtp_sink.py, aiosmtpd), and the
// reading of what it stored.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"

#ifndef PW_PYTHON
#define PW_PYTHON "/usr/bin/python3"
#endif

class smtp_sink {
public:
    // Starts the server storing into folder; false when it did not come up.
    // hold: each DATA waits for that file to exist (folder/holding says it waits).
    // options: more of smtp_sink.py's options (--refuse-address, --delay, --size-limit, --auth, --starttls-refused).
    bool start(const std::string& folder, bool refuse = false, const std::string& hold = std::string(),
               const std::vector<std::string>& options = {}) {
        folder_ = folder;
        std::vector<std::string> argv{PW_PYTHON, PW_SMTP_SINK_SCRIPT, folder};
        argv.insert(argv.end(), options.begin(), options.end());
        if (refuse) argv.push_back("--refuse");
        if (!hold.empty()) {
            argv.push_back("--hold");
            argv.push_back(hold);
        }
        if (!server_.start(argv)) return false;
        std::string line;
        if (server_.read_line(line, std::chrono::steady_clock::now() + std::chrono::seconds(30)) != 1) return false;
        port_ = std::atoi(line.c_str());
        return port_ > 0;
    }
    void stop() { server_.kill(); }
    int port() const { return port_; }
    std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }

    // Paths of the stored messages, in arrival order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (int i = 1; std::filesystem::exists(folder_ + "/msg" + std::to_string(i) + ".eml"); ++i)
            out.push_back(folder_ + "/msg" + std::to_string(i) + ".eml");
        return out;
    }
    // Waits until n messages are stored (or the time is up).
    bool wait_for(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (messages().size() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // The envelope of message n (1 on): sender, then the recipients.
    std::vector<std::string> envelope(int n) const { return lines_of(folder_ + "/msg" + std::to_string(n) + ".env"); }
    // The parameters of message n's MAIL command ("SIZE=1234").
    std::vector<std::string> mail_options(int n) const { return lines_of(folder_ + "/msg" + std::to_string(n) + ".opt"); }

    // mail_summary.py's lines for a stored message.
    static std::vector<std::string> summary(const std::string& eml) {
        child_process p;
        std::vector<std::string> lines;
        if (!p.start({PW_PYTHON, PW_MAIL_SUMMARY_SCRIPT, eml})) return lines;
        p.wait(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        return p.take_lines();
    }

    static std::vector<std::string> lines_of(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    static std::string hex(const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }

private:
    child_process server_;
    std::string folder_;
    int port_ = 0;
};
