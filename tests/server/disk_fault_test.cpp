// A full or failing disk under a task run, beside a healthy task: every write
// that fails is said in the daily log with its file and the system's reason,
// once for each fault; nothing half-written stays behind, and what failed
// works again once the disk does. Full disks are small tmpfs mounts of the
// test's own (skipped where the test may not mount); EIO comes from the
// failing-call library, linked into this program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/process/process.h"
#include "server/log.h"
#include "server/run_factory.h"
#include "server/task_manager.h"
#include "server/temp_files.h"
#include "tests/support/failing_calls.h"
#include "tests/support/files.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#define NEEDS_MOUNT(disk) \
    if (!(disk).mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << (disk).why()

// The image is a chart of the trend control, drawn without runtime data.
const char* const k_trend =
    "<OBJECT ID=trend CLASSID=\"CLSID:{A362D44C-64B1-45A7-8F02-A04D6C65AFC2}\" WIDTH=200 HEIGHT=100>"
    "<!--$QV ELT DT=3600--></OBJECT>";

class DiskFaultTest : public temp_env_test {
protected:
    void SetUp() override {
        temp_env_test::SetUp();
        out_ = root_ + "/out";
        healthy_out_ = root_ + "/healthy";
        fs::create_directories(out_);
        fs::create_directories(healthy_out_);
        write_page("healthy.htm", "<P>healthy</P>");
        // The program's runtime servers and its trend control.
        install_pagewell_run_factory();
    }
    void TearDown() override {
        failing_calls::clear();
        temp_env_test::TearDown();
    }

    void write_page(const std::string& name, const std::string& body) {
        std::ofstream(root_ + "/" + name, std::ios::binary) << "<HTML><BODY>" << body << "</BODY></HTML>\r\n";
    }
    rc_ptr<qvdoc_task> add(qvdoc_task_manager& engine, const std::string& tmpl, const std::string& dst) {
        qvdoc_task_settings s;
        s.reset();
        s.SrcPath = root_ + "/" + tmpl;
        s.DstPath = dst;
        return engine.add_task(s);
    }
    // The plant task (out/plant.htm) and the healthy one (healthy/healthy.htm).
    void add_tasks(qvdoc_task_manager& engine, const std::string& plant_page = "<P>plant</P>") {
        write_page("plant.htm", plant_page);
        engine.set_clock([this] { return now_; });
        engine.load();
        plant_ = add(engine, "plant.htm", out_ + "/plant.htm");
        healthy_ = add(engine, "healthy.htm", healthy_out_ + "/healthy.htm");
    }
    // One tick that runs both tasks; then the healthy page is there, whole.
    void run_both(qvdoc_task_manager& engine) {
        engine.run_now(plant_.get(), false);
        engine.run_now(healthy_.get(), false);
        tick(engine);
        EXPECT_EQ(healthy_->State & TS_GENERATE_FAILED, 0u);
        EXPECT_NE(read_whole_file(healthy_out_ + "/healthy.htm").find("<P>healthy</P>"), std::string::npos);
    }
    // A tick late enough for housekeeping.
    void tick(qvdoc_task_manager& engine) {
        now_ += 10;
        engine.scheduler_tick();
    }
    // The engine's threads are not started: its fields are read without its lock.
    std::string plant_master() { return out_ + "/" + plant_->MasterFile; }

    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        std::istringstream in(read_daily_logs(home_));
        for (std::string l; std::getline(in, l);) {
            EXPECT_TRUE(!l.empty() && l.back() == '\r') << "a line cut short: " << l;
            if (!l.empty() && l.back() == '\r') l.pop_back();
            out.push_back(l.size() > 9 ? l.substr(9) : l);
        }
        return out;
    }
    void clear_logs() {
        for (const auto& e : fs::directory_iterator(home_))
            if (e.path().filename().string().rfind("pwlog", 0) == 0) fs::remove(e.path());
    }
    // Names in the folder that begin with a dot: temporary files of copies.
    std::vector<std::string> hidden_files(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename().string());
        return names;
    }

    std::string out_, healthy_out_;
    std::uint32_t now_ = 1772366400;
    rc_ptr<qvdoc_task> plant_, healthy_;
};

// Each step of the copy failing in turn: one line with the output path and
// the reason however often the copy is tried, the good copy stays as it
// was, no temporary file stays, and once the disk works again the copy is
// made and said.
TEST_F(DiskFaultTest, AFailedCopyIsSaidOnceAndMadeWhenTheDiskWorksAgain) {
    failing_calls::scope rules;
    struct step {
        const char* call;
        int error;
        const char* reason;
    } steps[] = {
        {"open", ENOSPC, "No space left on device"}, {"write", EIO, "Input/output error"},
        {"fsync", ENOSPC, "No space left on device"}, {"fsync", EIO, "Input/output error"},
        {"close", EIO, "Input/output error"},     {"rename", EIO, "Input/output error"},
    };
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    add_tasks(engine);
    run_both(engine);
    for (const step& s : steps) {
        SCOPED_TRACE(std::string(s.call) + " " + s.reason);
        const std::string good = read_whole_file(out_ + "/plant.htm");
        ASSERT_NE(good.find("<P>plant</P>"), std::string::npos);
        clear_logs();
        ASSERT_TRUE(failing_calls::fail(s.call, "/.plant.htm.tmp", s.error));
        run_both(engine);
        const std::string master = plant_master();
        for (int i = 0; i < 3; ++i) tick(engine);
        EXPECT_GE(failing_calls::failed(s.call), 4);
        EXPECT_EQ(log_lines(), (std::vector<std::string>{"Error copying " + master + " to " + out_ +
                                                          "/plant.htm: " + out_ + "/plant.htm: " + s.reason}));
        EXPECT_EQ(read_whole_file(out_ + "/plant.htm"), good);
        EXPECT_TRUE(hidden_files(out_).empty()) << ::testing::PrintToString(hidden_files(out_));
        EXPECT_TRUE(plant_->State & TS_COPY_PENDING);

        failing_calls::clear();
        tick(engine);
        EXPECT_EQ(log_lines().back(), "Copied " + master + " to " + out_ + "/plant.htm after the earlier failure");
        EXPECT_EQ(read_whole_file(out_ + "/plant.htm"), read_whole_file(master));
        EXPECT_FALSE(plant_->State & TS_COPY_PENDING);
    }
    engine.stop();
}

// A real full disk: the numbered page fits, its copy does not; no line
// repeats while the disk stays full, no temporary file stays, and freed
// space lets the copy through. With no room for the page itself, the run
// fails with the page's path and the reason, the copy stays as it was, and
// the next run with room is whole again.
TEST_F(DiskFaultTest, AFullDiskFailsTheCopyThenThePageAndBothRecover) {
    small_disk disk(out_, 256 * 1024);
    NEEDS_MOUNT(disk);
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    add_tasks(engine);
    run_both(engine);
    const std::string good = read_whole_file(out_ + "/plant.htm");
    ASSERT_NE(good.find("<P>plant</P>"), std::string::npos);

    // A page of about 40 KiB, and room for it but not for its copy as well
    // (the small page before it goes once it is old).
    const std::string body = "<P>" + std::string(40000, 'p') + "</P>";
    write_page("plant.htm", body);
    clear_logs();
    ASSERT_TRUE(disk.fill(44 * 1024));
    run_both(engine);
    const std::string master = plant_master();
    EXPECT_EQ(plant_->State & TS_GENERATE_FAILED, 0u);
    ASSERT_NE(read_whole_file(master).find(body), std::string::npos);
    for (int i = 0; i < 3; ++i) tick(engine);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Error copying " + master + " to " + out_ + "/plant.htm: " + out_ +
                                                      "/plant.htm: No space left on device"}));
    EXPECT_EQ(read_whole_file(out_ + "/plant.htm"), good);
    EXPECT_TRUE(hidden_files(out_).empty()) << ::testing::PrintToString(hidden_files(out_));

    disk.free_space();
    tick(engine);
    EXPECT_EQ(log_lines().back(), "Copied " + master + " to " + out_ + "/plant.htm after the earlier failure");
    const std::string copied = read_whole_file(out_ + "/plant.htm");
    EXPECT_EQ(copied, read_whole_file(master));

    // No room for the next page: its run fails and says why.
    clear_logs();
    ASSERT_TRUE(disk.fill(0));
    run_both(engine);
    EXPECT_TRUE(plant_->State & TS_GENERATE_FAILED);
    char failed[32];
    std::snprintf(failed, sizeof failed, "plant_%.4X.htm", plant_->SeqNo);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Error writing output document: " + out_ + "/" + failed +
                                                      ": No space left on device"}));
    EXPECT_EQ(read_whole_file(out_ + "/plant.htm"), copied);

    disk.free_space();
    run_both(engine);
    EXPECT_EQ(plant_->State & (TS_GENERATE_FAILED | TS_COPY_PENDING), 0u);
    EXPECT_EQ(read_whole_file(out_ + "/plant.htm"), read_whole_file(plant_master()));
    EXPECT_FALSE(fs::exists(out_ + "/" + failed)) << "what was written of the failed page is deleted";
    engine.stop();
}

// A trend image that cannot be made, written or closed: the page shows the
// error text in its place and the run stands, the log names the image and
// the reason, and no file of it stays nor a name that a delivery would miss.
TEST_F(DiskFaultTest, AnImageThatCannotBeWrittenIsSaidAndLeavesNoFile) {
    failing_calls::scope rules;
    struct fault {
        const char* call;
        int error;
        const char* text;  // in the page
        const char* reason;
    } faults[] = {
        {"open", EACCES, "{#ERROR:CREATE_FILE:plant_0002_1.png}", "Permission denied"},
        {"write", EIO, "{#ERROR:PRINT_OBJECT}", "Input/output error"},
        {"close", EIO, "{#ERROR:PRINT_OBJECT}", "Input/output error"},
        {"write", ENOSPC, "{#ERROR:PRINT_OBJECT}", "No space left on device"},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(std::string(f.call) + " " + f.reason);
        fs::remove_all(out_);
        fs::create_directories(out_);
        fs::remove_all(registry_);
        reg_close_hives();
        clear_logs();
        failing_calls::clear();
        ASSERT_TRUE(failing_calls::fail(f.call, "/plant_0002_1.png", f.error));
        pagewell_run_factory factory;
        qvdoc_task_manager engine(&factory);
            add_tasks(engine, std::string("<P>before</P>") + k_trend + "<P>after</P>" + k_trend);
        run_both(engine);
        EXPECT_EQ(failing_calls::failed(f.call), 1);
        EXPECT_EQ(plant_->State & TS_GENERATE_FAILED, 0u);
        const std::string page = read_whole_file(out_ + "/plant_0002.htm");
        EXPECT_NE(page.find(std::string("<P>before</P>") + f.text + "<P>after</P><IMG"), std::string::npos) << page;
        EXPECT_NE(page.find("SRC=\"plant_0002_2.png\""), std::string::npos) << page;
        EXPECT_EQ(log_lines(), (std::vector<std::string>{"Error writing image file: " + out_ + "/plant_0002_1.png: " +
                                                          f.reason}));
        EXPECT_FALSE(fs::exists(out_ + "/plant_0002_1.png"));
        EXPECT_GT(fs::file_size(out_ + "/plant_0002_2.png"), 0u);
        EXPECT_EQ(plant_->CurrentFiles, (qvdoc_string_list{"plant_0002_2.png"}));
        EXPECT_EQ(read_whole_file(out_ + "/plant.htm"), page);
        engine.stop();
        reg_close_hives();
    }
}

// The page's own write failing with EIO at a write or at the close: the run
// fails with the page's full path and the reason; the template's read says
// its reason too.
TEST_F(DiskFaultTest, APageThatCannotBeWrittenOrATemplateThatCannotBeReadNamesPathAndReason) {
    failing_calls::scope rules;
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    add_tasks(engine);
    for (const char* call : {"write", "close"}) {
        SCOPED_TRACE(call);
        clear_logs();
        failing_calls::clear();
        ASSERT_TRUE(failing_calls::fail(call, "/out/plant_", EIO));
        run_both(engine);
        EXPECT_TRUE(plant_->State & TS_GENERATE_FAILED);
        std::uint32_t seq = plant_->SeqNo;
        char name[32];
        std::snprintf(name, sizeof name, "plant_%.4X.htm", seq);
        EXPECT_EQ(log_lines(), (std::vector<std::string>{"Error writing output document: " + out_ + "/" + name +
                                                          ": Input/output error"}));
    }
    failing_calls::clear();
    clear_logs();
    ASSERT_TRUE(failing_calls::fail("open", "/plant.htm", EIO, 1));
    run_both(engine);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Error reading template file: " + root_ +
                                                      "/plant.htm: Input/output error"}));
    engine.stop();
}

// A temporary folder that cannot be used is said with the system's reason,
// not as one open to other users.
TEST_F(DiskFaultTest, AnUnusableTemporaryFolderIsSaidWithItsReason) {
    std::ofstream(root_ + "/file") << "x";
    const std::pair<std::string, std::string> cases[] = {
        {root_ + "/missing", "No such file or directory"},
        {root_ + "/file", "Not a directory"},
    };
    for (const auto& [tmp, reason] : cases) {
        SCOPED_TRACE(tmp);
        clear_logs();
        setenv("TMPDIR", tmp.c_str(), 1);
        server_temp_place place = server_temp_location();
        unsetenv("TMPDIR");
        EXPECT_EQ(place.folder, run_);
        EXPECT_EQ(log_lines(), (std::vector<std::string>{"Temporary folder " + tmp + " cannot be used: " + reason +
                                                          ": temporary files go to " + run_}));
    }
}

// The log on a disk that fills: every line that is there is whole; that the
// log cannot be written is said once on stderr, and again once it can be,
// with the count of lines lost.
TEST_F(DiskFaultTest, LogLinesAreWholeAndAnUnwritableLogIsSaidOnceOnStderr) {
    small_disk disk(home_, 64 * 1024);
    NEEDS_MOUNT(disk);
    const std::string err_file = root_ + "/stderr.txt";
    std::fflush(stderr);
    int saved = ::dup(2);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    ::dup2(err, 2);
    ::close(err);
    // 101 characters of text a line; the disk has 6 KiB left.
    const std::string text = "/t" + std::string(98, 'x') + "/";
    ASSERT_TRUE(disk.fill(6 * 1024));
    for (int i = 0; i < 200; ++i) log_message(IDS_LOG_TEMPLATE_READ, text.c_str());
    disk.free_space();
    log_message(IDS_LOG_TEMPLATE_READ, "/after");
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);

    std::vector<std::string> lines = log_lines();
    ASSERT_GT(lines.size(), 2u);
    EXPECT_LT(lines.size(), 150u) << "the disk was not full";
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i], "Error reading template file: " + text) << i;
    EXPECT_EQ(lines.back(), "Error reading template file: /after");

    std::string log_file;
    for (const auto& e : fs::directory_iterator(home_))
        if (e.path().filename().string().rfind("pwlog", 0) == 0) log_file = e.path().string();
    std::istringstream said(read_whole_file(err_file));
    std::vector<std::string> notices;
    for (std::string l; std::getline(said, l);) notices.push_back(l);
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "Cannot write the daily log " + log_file + ": No space left on device",
                           "The daily log " + log_file + " can be written again; " +
                               std::to_string(200 - (lines.size() - 1)) + " lines were lost"}));
}

// A line that a full disk cut short and that cannot be taken back (its
// truncation fails) does not run into the next one.
TEST_F(DiskFaultTest, ACutLineThatStaysDoesNotRunIntoTheNext) {
    small_disk disk(home_, 64 * 1024);
    NEEDS_MOUNT(disk);
    failing_calls::scope rules;
    ASSERT_TRUE(failing_calls::fail("ftruncate", "/pwlog", EIO));
    // Four lines of 940 bytes fill most of the file's first page of memory;
    // the fifth is cut where the page ends.
    const std::string text = "/" + std::string(899, 'y');
    for (int i = 0; i < 4; ++i) log_message(IDS_LOG_TEMPLATE_READ, text.c_str());
    ASSERT_TRUE(disk.fill(0));
    for (int i = 0; i < 2; ++i) log_message(IDS_LOG_TEMPLATE_READ, text.c_str());
    disk.free_space();
    log_message(IDS_LOG_TEMPLATE_READ, "/after");
    std::string all = read_daily_logs(home_);
    ASSERT_EQ(failing_calls::failed("ftruncate"), 1) << "no write was cut";
    // The cut part stands on a line of its own, then comes the whole line.
    std::size_t after = all.find("Error reading template file: /after\r\n");
    ASSERT_NE(after, std::string::npos) << all;
    ASSERT_GE(after, 11u);
    EXPECT_EQ(all.substr(after - 11, 2), "\r\n") << all.substr(after - 11);
    EXPECT_EQ(all.substr(all.size() - 2), "\r\n");
}

// kill -9 of the real program at the moment a page's file is written, and
// at the copy's rename: its next start deletes what the killed run left, and
// no file of the output folder is in no stored list.
TEST_F(DiskFaultTest, AServerKilledWhileAPageAppearsLeavesNoFileItsNextStartDoesNotKnow) {
    struct moment {
        const char* call;
        const char* path;
    } moments[] = {
        {"write", "/report_0002_1.png"},  // the image (the page is open, empty)
        {"write", "/report_0002.html"},   // the page, after its image
        {"rename", "/.report.html.tmp"},  // the copy, written and synced
    };
    for (const moment& m : moments) {
        SCOPED_TRACE(std::string(m.call) + " " + m.path);
        fs::remove_all(out_);
        fs::create_directories(out_);
        fs::remove_all(registry_);
        write_page("report.htm", std::string("<P>report</P>") + k_trend);
        {
            qvdoc_task_manager engine;
            engine.load();
            qvdoc_task_settings s;
            s.reset();
            s.Flags = TF_SCHEDULED | TF_PERIODIC;
            s.Period = 3;
            s.SrcPath = root_ + "/report.htm";
            s.DstPath = out_ + "/report.html";
            engine.add_task(s);
        }
        reg_close_hives();

        const std::string marker = root_ + "/stalled";
        fs::remove(marker);
        std::vector<std::string> env = failing_calls::preload_env(std::string(m.call) + "," + m.path + ",stall,0," + marker);
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("LSAN_OPTIONS=suppressions=" PAGEWELL_SOURCE_DIR "/tests/ui/lsan.supp");
        child_process program;
        ASSERT_TRUE(program.start({PAGEWELL_PROGRAM}, env)) << program.error();
        auto until = [&](const std::function<bool()>& done) {
            auto end = std::chrono::steady_clock::now() + 60s;
            while (!done()) {
                if (std::chrono::steady_clock::now() > end) return false;
                program.wait(std::chrono::steady_clock::now() + 50ms);
            }
            return true;
        };
        ASSERT_TRUE(until([&] { return fs::exists(marker); })) << read_daily_logs(home_);
        program.kill();
        ASSERT_FALSE(fs::is_empty(out_));

        ASSERT_TRUE(program.start({PAGEWELL_PROGRAM},
                                  {"QT_QPA_PLATFORM=offscreen",
                                   "LSAN_OPTIONS=suppressions=" PAGEWELL_SOURCE_DIR "/tests/ui/lsan.supp"}))
            << program.error();
        EXPECT_TRUE(until([&] {
            return !fs::exists(out_ + "/report_0002.html") && !fs::exists(out_ + "/report_0002_1.png") &&
                   hidden_files(out_).empty();
        })) << ::testing::PrintToString(hidden_files(out_));
        ::kill(program.pid(), SIGTERM);
        ASSERT_TRUE(program.wait(std::chrono::steady_clock::now() + 120s));
        EXPECT_EQ(program.exit_code(), 0);

        qvdoc_task_manager engine;
        engine.load();
        CriticalSectionLock g(engine.lock());
        ASSERT_EQ(engine.tasks().size(), 1u);
        const qvdoc_task& t = *engine.tasks().front();
        std::vector<std::string> listed = t.CurrentFiles;
        for (const auto* l : {&t.PersistFiles, &t.OldFiles}) listed.insert(listed.end(), l->begin(), l->end());
        listed.push_back(t.MasterFile);
        listed.push_back("report.html");
        for (const auto& e : fs::directory_iterator(out_)) {
            std::string name = e.path().filename().string();
            EXPECT_TRUE(std::find(listed.begin(), listed.end(), name) != listed.end()) << name << " is in no list";
        }
        reg_close_hives();
    }
}

}  // namespace
