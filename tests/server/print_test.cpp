// Printing: the print host against a private CUPS server, the printer on the
// test's thread, and the engine's print thread end to end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "engine_fakes.h"
#include "private_cupsd.h"
#include "server/printer.h"
#include "server/task_manager.h"
#include "server/temp_files.h"
#include "tests/support/temp_env.h"
#include "tests/support/engine_probe.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The data contains zero bytes, so its length must come from sizeof, less one for the zero that
// closes the literal. A strlen would stop early.
const char k_png[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x04\x08\x02\x00"
    "\x00\x00\x26\x93\x09\x29\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x47\x0c\xc4\x71\x00\xae"
    "\x93\x0f\xf1\xd0\x5f\x23\x9e\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

// The stream is a temporary that closes at the end of the statement, so the file is written out
// before a host or engine is started on it.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Waits until the condition holds (false when the limit passed first).
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 90s) {
    // A steady clock keeps the limit right when the system time is changed. The condition is
    // tested before the limit, so one that already holds returns true without a sleep.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Gives each test its own temporary folder, output folder and, on request, CUPS server. The print
// host and temporary folder are chosen through environment variables, which belong to the whole
// process, so TearDown clears them before the next test.
class PrintTest : public temp_env_test {
protected:
    void SetUp() override {
        // The paths below hang off root_, which belongs to the base fixture, so the base is set up
        // first.
        temp_env_test::SetUp();
        // The print step's private folder and anything else "temporary" land in the test's folder.
        tmp_ = root_ + "/tmp";
        fs::create_directories(tmp_);
        setenv("TMPDIR", tmp_.c_str(), 1);
        // A value inherited from the caller's environment would replace the real print host in
        // tests that count on it.
        unsetenv("PAGEWELL_PRINTHOST");
        out_ = root_ + "/out";
        fs::create_directories(out_);
    }
    void TearDown() override {
        unsetenv("PAGEWELL_PRINTHOST");
        unsetenv("TMPDIR");
        temp_env_test::TearDown();
    }

    void start_cups(bool with_queue) {
        std::string why;
        ASSERT_TRUE(cups_.start(with_queue, why)) << why;
    }

    std::string daily_log() { return read_daily_logs(home_); }

    // A stand-in print host: a shell script run with the real one's arguments.
    void fake_host(const std::string& body) {
        std::string path = root_ + "/fakehost.sh";
        write_file(path, "#!/bin/sh\n" + body);
        // The script is started directly by its path, so it needs the execute bit as well as the
        // #! line.
        fs::permissions(path, fs::perms::owner_all);
        setenv("PAGEWELL_PRINTHOST", path.c_str(), 1);
    }

    std::string tmp_, out_;
    private_cupsd cups_;
};

// ---------------------------------------------------------------- the print host

TEST_F(PrintTest, PrintHostPrintsThePageWithItsImageToTheDefaultDestination) {
    start_cups(true);
    // The page names the image by a relative path, so it prints only if the host resolves it
    // against the page's own folder.
    write_file(out_ + "/dot.png", std::string(k_png, sizeof k_png - 1));
    write_file(out_ + "/page.html",
               "<html><head><title>Shift report</title></head><body><h1>Tank level 42.5 m3</h1>"
               "<p>Pump 7 running</p><img src=\"dot.png\" width=\"64\" height=\"64\"></body></html>");
    child_process host;
    ASSERT_TRUE(host.start({qvdoc_printer::print_host_program(), out_ + "/page.html"}));
    ASSERT_TRUE(host.wait(std::chrono::steady_clock::now() + 90s));
    std::string left;
    // TMPDIR points at tmp_, so a work folder the host left behind would be listed here. The
    // listing is taken only after the host has ended.
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) left += e.path().string() + "\n";
    EXPECT_TRUE(left.empty()) << "its own work folder is gone:\n" << left;
    std::string all;
    for (auto& l : host.take_lines()) all += l + "\n";
    EXPECT_EQ(host.exit_code(), 0) << all;
    EXPECT_TRUE(contains(all, "PRINTHOST complete\n")) << all;
    EXPECT_TRUE(contains(all, "PRINTHOST printed testpdf ")) << all;
    // Compares two booleans: the notice must appear under root and must not appear for an ordinary
    // user.
    EXPECT_EQ(contains(all, "printhost: running as root: Chromium's sandbox is off"), ::geteuid() == 0) << all;

    std::string text = cups_.wait_for_pdf_text();
    EXPECT_TRUE(contains(text, "Tank level 42.5 m3")) << text;
    EXPECT_TRUE(contains(text, "Pump 7 running")) << text;
    std::string images;
    // With -list, pdfimages prints a table with one row per embedded image, and the type column of
    // a plain picture reads "image". This shows the picture reached the PDF, which the text check
    // cannot tell.
    ASSERT_EQ(private_cupsd::run({"/usr/bin/pdfimages", "-list", cups_.pdf_path()}, &images), 0);
    EXPECT_TRUE(contains(images, " image ")) << images;
}

TEST_F(PrintTest, PrintHostWithoutADefaultPrinterFailsAtOnce) {
    start_cups(false);
    write_file(out_ + "/page.html", "<html><body>x</body></html>");
    child_process host;
    ASSERT_TRUE(host.start({qvdoc_printer::print_host_program(), out_ + "/page.html"}));
    ASSERT_TRUE(host.wait(std::chrono::steady_clock::now() + 60s));
    std::string left;
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) left += e.path().string() + "\n";
    EXPECT_TRUE(left.empty()) << "its own work folder is gone:\n" << left;
    std::string all;
    for (auto& l : host.take_lines()) all += l + "\n";
    EXPECT_EQ(host.exit_code(), 1);
    EXPECT_TRUE(contains(all, "PRINTHOST failed no default printer")) << all;
    EXPECT_FALSE(contains(all, "PRINTHOST complete")) << all;
}

// ---------------------------------------------------------------- the printer

TEST_F(PrintTest, PrinterPrintsAndClearsOnlyItsOwnTemporaryFiles) {
    start_cups(true);
    // A foreign file beside the printer's folder, to show that cleaning up does not sweep the
    // whole temporary folder.
    write_file(tmp_ + "/trb1234.tmp", "someone else's");
    write_file(out_ + "/r.html", "<html><body>Flow 118.25 l/s</body></html>");
    std::string folder;
    {
        // The printer lives only in this inner scope, so the checks after it see what its
        // destructor leaves.
        qvdoc_printer printer;
        ASSERT_TRUE(printer.create());
        folder = printer.temp_folder();
        ASSERT_FALSE(folder.empty());
        // In the server's own folder, in the temporary folder.
        EXPECT_EQ(fs::path(folder).parent_path(), fs::path(server_temp_folder()));
        EXPECT_EQ(fs::path(folder).parent_path().parent_path(), fs::path(tmp_));
        // The mask drops special bits such as sticky, then the rest must be exactly owner read,
        // write and execute: 0700, with nothing for group or others.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        ASSERT_TRUE(printer.load_document(out_ + "/r.html"));
        ASSERT_TRUE(printer.print_document()) << printer.last_error();
        // A finished print empties the folder but keeps it for the next one; the folder itself
        // goes with the printer.
        EXPECT_TRUE(fs::is_empty(folder));
        EXPECT_TRUE(contains(cups_.wait_for_pdf_text(), "Flow 118.25 l/s"));
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(read_whole_file(tmp_ + "/trb1234.tmp"), "someone else's");
}

// A queue that refuses the job: the rendered page does not stay in the print
// folder until some later print.
TEST_F(PrintTest, AFailedPrintLeavesNoPageBehind) {
    start_cups(true);
    std::string out;
    // The queue stays the default destination but takes no new jobs, so the failure comes at
    // submission, after a printer has been found. CUPS_SERVER directs the command to the private
    // server instead of the machine's own.
    ASSERT_EQ(private_cupsd::run({"/usr/sbin/cupsreject", "testpdf"}, &out, {"CUPS_SERVER=" + cups_.socket()}), 0) << out;
    write_file(out_ + "/r.html", "<html><body>Flow 118.25 l/s</body></html>");
    qvdoc_printer printer;
    ASSERT_TRUE(printer.create());
    // The second round uses the same printer, so a failed print must also leave it able to load
    // again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(printer.load_document(out_ + "/r.html"));
        EXPECT_FALSE(printer.print_document());
        // The message after << is evaluated only when the check fails, so the iterator is
        // dereferenced only when the folder has an entry to name.
        EXPECT_TRUE(fs::is_empty(printer.temp_folder())) << fs::directory_iterator(printer.temp_folder())->path();
    }
}

TEST_F(PrintTest, WaitForBlocksOnTheEventAndDispatchesTheThreadsMessages) {
    fake_host("exit 0\n");
    qvdoc_printer printer;
    ASSERT_TRUE(printer.create());
    // Manual reset and initially unset, so the first wait can only run out its 50 ms and return
    // false.
    HANDLE ev = CreateEvent(nullptr, 1, 0, nullptr);
    EXPECT_FALSE(printer.wait_for(50, ev));

    // The window procedure is a lambda without captures, so the counter has to be static. It is
    // set to zero because a repeated run in the same process would keep the old count.
    static std::atomic<int> seen{0};
    seen = 0;
    HWND w = CreateMessageWindow([](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
        if (m == WM_USER + 7) ++seen;
        return 0;
    }, nullptr);
    // The message is posted after about 50 ms and the event set after about 100 ms. The wait must
    // therefore dispatch the message and carry on, and end only on the event.
    std::thread other([&] {
        std::this_thread::sleep_for(50ms);
        PostMessage(w, WM_USER + 7, 0, 0);
        std::this_thread::sleep_for(50ms);
        SetEvent(ev);
    });
    EXPECT_TRUE(printer.wait_for(INFINITE, ev));
    other.join();
    EXPECT_EQ(seen.load(), 1);
    DestroyWindow(w);
    CloseHandle(ev);
}

// Failures of the print task, each with what it logs; no CUPS server is needed for these.
TEST_F(PrintTest, PrintTaskDocumentFailuresAndTheirMessages) {
    // An empty script body stands for a host path that does not exist. In the row that ends
    // without an answer, "complete" alone is not success: with no "printed" line the print counts
    // as failed.
    struct row {
        const char* name;
        const char* host;    // script body, or null for the real print host
        bool master_exists;
        bool ok;
        const char* logged;  // message expected in the daily log, or null
    } rows[] = {
        {"no print host", "", true, false, "Error loading document for printing: "},
        {"missing master", nullptr, false, false, "Error loading document for printing: "},
        {"host ends without an answer", "echo 'PRINTHOST complete'\nexit 3\n", true, false, "Error printing document: "},
        {"host fails", "echo 'PRINTHOST failed paper jam'\nexit 1\n", true, false, "Error printing document: "},
        {"host prints", "echo 'PRINTHOST complete'\necho 'PRINTHOST printed fake 1'\n", true, true, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The daily logs are kept here, so clearing them lets each row see only its own messages,
        // and lets the successful row expect an empty log.
        for (auto& e : fs::directory_iterator(home_)) fs::remove(e.path());
        if (!r.host)
            unsetenv("PAGEWELL_PRINTHOST");
        else if (!*r.host)
            setenv("PAGEWELL_PRINTHOST", (root_ + "/no-such-host").c_str(), 1);
        else
            fake_host(r.host);
        if (r.master_exists)
            write_file(out_ + "/rep_0001.htm", "<html>x</html>");
        else
            fs::remove(out_ + "/rep_0001.htm");

        qvdoc_task_manager engine;
        // The task is filled in by hand and not added to the engine, so the print step runs on
        // this thread with only the fields it needs.
        rc_ptr<qvdoc_task> task = rc_make<qvdoc_task>();
        task->DstPath = out_ + "/rep.htm";
        qvdoc_printer printer;
        printer.create();
        // This must hold in every row, even where the host cannot be started, and it must log
        // nothing.
        EXPECT_TRUE(probe(engine).print_task_document(printer, task.get())) << "an empty master counts as printed";
        // A bare file name, looked up in the folder of DstPath: here it becomes rep_0001.htm
        // inside out_, the path the log must show.
        task->MasterFile = "rep_0001.htm";
        EXPECT_EQ(probe(engine).print_task_document(printer, task.get()), r.ok) << printer.last_error();
        std::string log = daily_log();
        if (r.logged)
            EXPECT_TRUE(contains(log, std::string(r.logged) + out_ + "/rep_0001.htm")) << log;
        else
            EXPECT_EQ(log, "");
    }
}

// ---------------------------------------------------------------- the print thread

class PrintEngineTest : public PrintTest {
protected:
    void SetUp() override {
        PrintTest::SetUp();
        tmpl_ = root_ + "/report.htm";
        write_file(tmpl_, "<html>IMAGES=1\n</html>\n");
        // The engine keeps working through a pointer to factory_, so the factory must outlive it.
        engine_ = std::make_unique<qvdoc_task_manager>(&factory_);
    }
    void TearDown() override {
        // The engine goes first, while the folders and environment variables its threads may use
        // are still in place.
        engine_.reset();
        PrintTest::TearDown();
    }

    rc_ptr<qvdoc_task> add(std::uint32_t flags) {
        qvdoc_task_settings s;
        s.reset();
        s.Flags = flags;
        s.SrcPath = tmpl_;
        s.DstPath = out_ + "/report.html";
        return engine_->add_task(s);
    }
    // Engine threads change State, so it is read under the engine's lock; the result is a snapshot
    // that may be out of date once the lock is released.
    std::uint32_t state(qvdoc_task* t) {
        CriticalSectionLock g(engine_->lock());
        return t->State;
    }
    // True once a print attempt has ended, successful or not, and no run or print is under way or
    // waiting. LastPrint alone would not do: after the first of two prints it is already set while
    // the second still has TS_PRINT_PENDING.
    bool print_done(qvdoc_task* t) {
        CriticalSectionLock g(engine_->lock());
        return t->LastPrint != 0 && !(t->State & (TS_RUN | TS_GENERATING | TS_PRINTING | TS_PRINT_PENDING));
    }

    // Declaration order matters: factory_ is built from world_, and both come before engine_ so
    // that they are destroyed after it.
    fake_world world_;
    fake_factory factory_{world_};
    std::unique_ptr<qvdoc_task_manager> engine_;
    std::string tmpl_;
};

TEST_F(PrintEngineTest, PrintNowPrintsTheRunsPageEndsTheRequestAndTheMasterBecomesOld) {
    start_cups(true);
    engine_->start();
    rc_ptr<qvdoc_task> t = add(0);  // no TF_PRINT: Print now prints this one run only
    engine_->run_now(t.get(), true);
    ASSERT_TRUE(eventually([&] { return print_done(t.get()); }));
    std::uint32_t seq;
    {
        CriticalSectionLock g(engine_->lock());
        EXPECT_FALSE(t->State & TS_PRINT_FAILED);
        seq = t->SeqNo;
    }
    char page[16];
    // At least four upper-case hex digits: run 26 gives report_001A. The printed text must carry
    // this name, which ties the PDF to this very run.
    std::snprintf(page, sizeof page, "report_%.4X", seq);
    std::string text = cups_.wait_for_pdf_text();
    EXPECT_TRUE(contains(text, std::string("page=") + page)) << text;
    EXPECT_EQ(daily_log(), "");

    // Printed and copied: the run's master is an old file and goes.
    EXPECT_TRUE(eventually([&] { return !fs::exists(out_ + "/" + page + ".html"); }));
    EXPECT_TRUE(fs::exists(out_ + "/report.html"));

    // The next run does not print.
    fs::remove(cups_.pdf_path());
    std::uint32_t last_print;
    {
        CriticalSectionLock g(engine_->lock());
        last_print = t->LastPrint;
    }
    engine_->run_now(t.get(), false);
    ASSERT_TRUE(eventually([&] {
        CriticalSectionLock g(engine_->lock());
        // The changed number shows that the new run has begun, the cleared flags that it has
        // ended. The flags alone could already hold before it started.
        return t->SeqNo != seq && !(t->State & (TS_RUN | TS_GENERATING));
    }));
    // Something that must not happen cannot be waited for, so the test gives the print thread time
    // to do it.
    std::this_thread::sleep_for(1500ms);  // more than one print pass
    EXPECT_FALSE(state(t.get()) & TS_PRINT_PENDING);
    EXPECT_FALSE(fs::exists(cups_.pdf_path()));
    CriticalSectionLock g(engine_->lock());
    EXPECT_EQ(t->LastPrint, last_print);
}

TEST_F(PrintEngineTest, NoDefaultPrinterLogs33105AndEndsTheRequest) {
    start_cups(false);
    engine_->start();
    rc_ptr<qvdoc_task> t = add(TF_PRINT | TF_DELETE_AFTER);
    // Print now is not asked for here; TF_PRINT on the task makes the run request its print.
    engine_->run_now(t.get(), false);
    ASSERT_TRUE(eventually([&] { return print_done(t.get()); }));
    EXPECT_TRUE(state(t.get()) & TS_PRINT_FAILED);
    // Only the folder is compared, because the file name after it carries the run's number.
    EXPECT_TRUE(contains(daily_log(), "Error printing document: " + out_ + "/"));
    // A failed print is not tried again; with nothing else pending the page goes.
    EXPECT_TRUE(eventually([&] {
        CriticalSectionLock g(engine_->lock());
        // An empty folder means that neither the numbered page nor report.html is left.
        return t->MasterFile.empty() && fs::is_empty(out_);
    }));
}

TEST_F(PrintEngineTest, ANewerRunDuringThePrintKeepsItsOwnRequest) {
    // The script's loop leaves page holding its last argument. It records that page at once, then
    // polls for the gate file, so the first print stays open as long as the test needs. The gate
    // is not removed, so the second print passes straight through.
    std::string gate = root_ + "/go", calls = root_ + "/calls";
    // Prints once the gate file exists; records each page it was given.
    fake_host("for a; do page=\"$a\"; done\necho \"$page\" >> '" + calls +
              "'\necho 'PRINTHOST complete'\nwhile [ ! -e '" + gate +
              "' ]; do sleep 0.05; done\necho 'PRINTHOST printed fake 1'\n");
    engine_->start();
    rc_ptr<qvdoc_task> t = add(TF_PRINT);
    engine_->run_now(t.get(), false);
    // Once this flag is seen, the host is held at the gate, and the number read next belongs to
    // the page being printed.
    ASSERT_TRUE(eventually([&] { return (state(t.get()) & TS_PRINTING) != 0; }));
    std::uint32_t first;
    {
        CriticalSectionLock g(engine_->lock());
        first = t->SeqNo;
    }
    engine_->run_now(t.get(), false);
    ASSERT_TRUE(eventually([&] {
        CriticalSectionLock g(engine_->lock());
        // All three parts are needed: a new number, its print request set, and the run finished,
        // so that its page exists before the first print is let go.
        return t->SeqNo != first && (t->State & TS_PRINT_PENDING) && !(t->State & (TS_RUN | TS_GENERATING));
    }));
    // The first print is still open while the second waits, so both flags are set on one task.
    // Ending the first must clear only its own.
    EXPECT_TRUE(state(t.get()) & TS_PRINTING);
    write_file(gate, "");
    // The end of the first print does not satisfy this, because the second run's request is still
    // pending.
    ASSERT_TRUE(eventually([&] { return print_done(t.get()); }));
    EXPECT_FALSE(state(t.get()) & TS_PRINT_FAILED);

    std::uint32_t second;
    {
        CriticalSectionLock g(engine_->lock());
        second = t->SeqNo;
    }
    char names[2][32];
    std::snprintf(names[0], sizeof names[0], "report_%.4X.html", first);
    std::snprintf(names[1], sizeof names[1], "report_%.4X.html", second);
    // The exact text fixes both order and count: runs 1 and 2 must give report_0001.html, then
    // report_0002.html. A lost request would leave one line, a repeated print three.
    EXPECT_EQ(read_whole_file(calls), out_ + "/" + names[0] + "\n" + out_ + "/" + names[1] + "\n");
}

}  // namespace
