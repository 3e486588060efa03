// A CUPS server of the test's own: cupsd in the foreground with its own
// configuration folder and a local socket, optionally with a queue that writes
// each job as a PDF file and is the default destination. Clients reach it
// through CUPS_SERVER (set by start() for this process and its children).
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/files.h"

class private_cupsd {
public:
    ~private_cupsd() { stop(); }

    // Runs a program to its end; its exit code (-1 when it could not run or took too long).
    static int run(const std::vector<std::string>& argv, std::string* output = nullptr,
                   const std::vector<std::string>& env = {}) {
        child_process p;
        if (!p.start(argv, env)) return -1;
        if (!p.wait(std::chrono::steady_clock::now() + std::chrono::seconds(60))) {
            p.kill();
            return -1;
        }
        if (output) {
            output->clear();
            for (auto& l : p.take_lines()) *output += l + "\n";
        }
        return p.exit_code();
    }

    // with_queue: adds the PDF queue "testpdf" as the default destination.
    bool start(bool with_queue, std::string& why) {
        char tmpl[] = "/tmp/pw-cups-XXXXXX";
        if (!mkdtemp(tmpl)) return fail(why, "mkdtemp");
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        for (const char* sub : {"etc", "spool", "cache", "state", "log", "run", "out"})
            std::filesystem::create_directories(dir_ + "/" + sub);
        if (struct group* lp = ::getgrnam("lp")) {
            for (const char* sub : {"spool", "cache", "state", "log"})
                if (::chown((dir_ + "/" + sub).c_str(), 0, lp->gr_gid) != 0) {
                }
        }
        ::chmod((dir_ + "/spool").c_str(), 0775);
        ::chmod((dir_ + "/cache").c_str(), 0775);
        ::chmod((dir_ + "/out").c_str(), 0777);
        std::ofstream(dir_ + "/etc/cupsd.conf") << "Listen " << socket() << "\nLogLevel warn\n"
                                                << "ErrorLog " << dir_ << "/log/error_log\n"
                                                << "AccessLog " << dir_ << "/log/access_log\n"
                                                << "PageLog " << dir_ << "/log/page_log\n"
                                                << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n";
        std::ofstream(dir_ + "/etc/cups-files.conf")
            << "FileDevice Yes\nServerRoot " << dir_ << "/etc\nRequestRoot " << dir_ << "/spool\n"
            << "CacheDir " << dir_ << "/cache\nStateDir " << dir_ << "/state\nTempDir " << dir_ << "/spool\n"
            << "ErrorLog " << dir_ << "/log/error_log\nAccessLog " << dir_ << "/log/access_log\n"
            << "PageLog " << dir_ << "/log/page_log\nSystemGroup lpadmin root\nUser lp\nGroup lp\n";
        if (!daemon_.start({"/usr/sbin/cupsd", "-f", "-c", dir_ + "/etc/cupsd.conf", "-s", dir_ + "/etc/cups-files.conf"}))
            return fail(why, "cannot start cupsd: " + daemon_.error());
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(socket())) {
            if (std::chrono::steady_clock::now() > until || daemon_.wait(std::chrono::steady_clock::now()))
                return fail(why, "cupsd did not come up: " + log_text());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::setenv("CUPS_SERVER", socket().c_str(), 1);
        if (with_queue) {
            std::string out;
            if (run({"/usr/sbin/lpadmin", "-p", "testpdf", "-E", "-v", "file://" + pdf_path(), "-P",
                     "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd"},
                    &out, {"CUPS_SERVER=" + socket()}) != 0)
                return fail(why, "lpadmin -p: " + out);
            if (run({"/usr/sbin/lpadmin", "-d", "testpdf"}, &out, {"CUPS_SERVER=" + socket()}) != 0)
                return fail(why, "lpadmin -d: " + out);
        }
        return true;
    }

    void stop() {
        daemon_.kill();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    std::string socket() const { return dir_ + "/run/cups.sock"; }
    std::string pdf_path() const { return dir_ + "/out/job.pdf"; }

    // The text of the printed PDF once a job has been written (empty when none came in time).
    std::string wait_for_pdf_text(std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto until = std::chrono::steady_clock::now() + limit;
        std::string text;
        while (std::chrono::steady_clock::now() < until) {
            if (std::filesystem::exists(pdf_path()) && run({"/usr/bin/pdftotext", pdf_path(), "-"}, &text) == 0 &&
                !text.empty())
                return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::string();
    }

    std::string log_text() const {
        return read_whole_file(dir_ + "/log/error_log");
    }

private:
    static bool fail(std::string& why, const std::string& what) {
        why = what;
        return false;
    }

    std::string dir_;
    child_process daemon_;
};
