// Report pages rendered through a node daemon (knv-node on loopback) beside
// the same pages rendered in process, by 1, 4 and 16 clients at once. Each
// client is a process of its own that renders the page again and again, as
// concurrent task runs of several servers would; a round is one page of every
// client. The node holds 12 hours of archive (three channels every second and
// one every 10 s: 133,920 records) and 600 events. Three pages:
//
// - the page (BM_Page*): current values of five channels, two archive
//   windows (25 minutes and 12 hours), values at one time of four channels,
//   two event lists, four statistics over 12 hours and a three-pen trend
//   over 12 hours;
// - the trend page (BM_TrendPage*), a plant page as operators build one
//   around a trend: current values of five channels, two archive windows,
//   five statistics, the event list and a 600x300 trend of TEMP, LEVEL and
//   MODE over the 12 hours (their merged numbers against their own order:
//   the span holds 90,720 records);
// - the trend alone (BM_TrendAlone*): that trend and nothing else.
//
// Start-up (the clients' processes, their first page, the daemon) is not
// counted, except by BM_TrendPageProcesses, which renders the trend page or
// the trend alone by whole `render` processes started at once, one page
// each, start-up and all.
//
// Every page benchmark ends with one round traced by strace (not timed):
// read_kb, the bytes of archive reads (pread64) a page, of the clients'
// processes in process and of the daemon through it; sent_kb, the bytes the
// daemon sent (sendmsg) a page. The trend pages give their span beside them
// (span_records, span_kb: its records in the compact wire form, in messages
// of 32,768 records), and the remote ones reads_of_in_process (read_kb as a
// multiple of the in-process page's at the same count) and sent_of_span.
//
// PAGEWELL_BENCH_BUILD=DIR runs DIR's knv-node as the daemon and DIR's
// `render` for BM_TrendPageProcesses (another build, set beside this one's
// pages; the forked clients are this build's).
//
// BM_Page*, BM_TrendPage*: pages_per_s of all clients together, the median
// latency of one page, the CPU time of one page in the client processes
// (client_cpu_ms) and in the daemon (daemon_cpu_ms), and for the remote page
// of_in_process, its rate as a fraction of the in-process rate at the same
// number of clients. BM_TrendPageReads: the reads the trend page makes of
// the node (current values, archive pages, events, the trend's merged read),
// made in process as the page makes them, its CPU time (reads_cpu_ms); the
// remote trend pages give daemon_of_reads, the daemon's CPU per page as a
// multiple of it.
// BM_DaemonCostPerPage: what the daemon spends on one remote page, counted by
// strace: pread, fstat, futex calls and threads created (clone), and its CPU
// time from /proc.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_archive.h"
#include "monitor/api/qv_servers.h"
#include "monitor/monitor.h"
#include "monitor/node/knv_wire.h"
#include "runtime/knv_alarm_log.h"
#include "runtime/knv_values.h"
#include "runtime/multi_knv_archive.h"
#include "tests/monitor/node/node_daemon.h"
#include "tests/tools/render_lib.h"

namespace {

constexpr std::uint32_t day = 1772323200;       // 2026-03-01T00:00:00Z
constexpr std::uint32_t hours12 = 12 * 3600;
constexpr std::int32_t run_time = day + hours12;

// What both pages begin with: the project, the run's time, five channels
// and two archive windows; and their first paragraphs.
const std::string page_head =
    "<html><head>\n"
    "<!--$QV DOC PRJ='@PROJECT@' -->\n"
    "<!--$QV VAR NAME=T VALUE=TIME() -->\n"
    "<!--$QV VAR NAME=TEMP VALUE=CHAN('TEMP', 0, 0, 0) -->\n"
    "<!--$QV VAR NAME=PRES VALUE=CHAN('PRESSURE', 0, 0, 0) -->\n"
    "<!--$QV VAR NAME=MODE VALUE=CHAN('MODE', 0, 0, 0) -->\n"
    "<!--$QV VAR NAME=PRODUCED VALUE=CHAN('PRODUCED', 0, 0, 0) -->\n"
    "<!--$QV VAR NAME=LEVEL VALUE=CHAN('LEVEL', 0, 0, 0) -->\n"
    "<!--$QV VAR NAME=W25 VALUE=READVAL(@TEMP, @T - 1500, @T) -->\n"
    "<!--$QV VAR NAME=W12 VALUE=READVAL(@PRES, @T - 43200, @T) -->\n";
const std::string page_values =
    "<p><!--$QV ELT VALUE=GETVAL(@TEMP) -->0</p>\n"
    "<p><!--$QV ELT VALUE=GETVAL(@PRES) -->0</p>\n"
    "<p><!--$QV ELT VALUE=GETVAL(@MODE) -->0</p>\n"
    "<p><!--$QV ELT VALUE=GETVAL(@PRODUCED) -->0</p>\n"
    "<p><!--$QV ELT VALUE=GETVAL(@LEVEL) -->0</p>\n"
    "<p><!--$QV ELT VALUE=SIZE(@W25) -->0</p>\n"
    "<p><!--$QV ELT VALUE=@W25[SIZE(@W25) - 1] -->0</p>\n"
    "<p><!--$QV ELT VALUE=SIZE(@W12) -->0</p>\n"
    "<p><!--$QV ELT VALUE=@W12[0] -->0</p>\n";

const std::string page_template = page_head + R"(<!--$QV VAR NAME=AT VALUE=READVAL(LIST(@TEMP, @PRES, @MODE, @LEVEL), @T - 3600) -->
<!--$QV VAR NAME=ALL VALUE=EVENTS('Plant') -->
<!--$QV VAR NAME=HOUR VALUE=EVENTS('Plant', EFILTER(@T - 3600)) -->
<title>Page</title></head><body>
)" + page_values + R"(<p><!--$QV ELT VALUE=@AT[0] + @AT[1] + @AT[2] + @AT[3] -->0</p>
<p><!--$QV ELT VALUE=SIZE(@ALL) -->0</p>
<p><!--$QV ELT VALUE=@ALL[0] -->0</p>
<p><!--$QV ELT VALUE=SIZE(@HOUR) -->0</p>
<p><!--$QV ELT VALUE=AVG(RNSTAT(@TEMP, @T - 43200, @T)) -->0</p>
<p><!--$QV ELT VALUE=MAX(RNSTAT(@PRES, @T - 43200, @T)) -->0</p>
<p><!--$QV ELT VALUE=MIN(RNSTAT(@MODE, @T - 43200, @T)) -->0</p>
<p><!--$QV ELT VALUE=AVG(RNSTAT(@LEVEL, @T - 43200, @T)) -->0</p>
<p><object id="trend" classid="CLSID:{A362D44C-64B1-45A7-8F02-A04D6C65AFC2}" width="720" height="320"><!--$QV ELT DT=43200 TMARKS=6 VMARKS=5 CHANNEL=LIST(@TEMP, @PRES, @LEVEL) COLOR=LIST('red', 'blue', 'green') MINVAL=0 MAXVAL=LIST(100, 10, 100) --></object></p>
</body></html>
)";

// The trend page: its reads are those of BM_TrendPageReads.
const std::string trend_template = page_head + R"(<!--$QV VAR NAME=ALL VALUE=EVENTS('Plant') -->
<title>Trend</title></head><body>
)" + page_values + R"(<p><!--$QV ELT VALUE=AVG(RNSTAT(@TEMP, @T - 43200, @T)) -->0</p>
<p><!--$QV ELT VALUE=MAX(RNSTAT(@PRES, @T - 43200, @T)) -->0</p>
<p><!--$QV ELT VALUE=MIN(RNSTAT(@MODE, @T - 43200, @T)) -->0</p>
<p><!--$QV ELT VALUE=AVG(RNSTAT(@LEVEL, @T - 43200, @T)) -->0</p>
<p><!--$QV ELT VALUE=MAX(RNSTAT(@TEMP, @T - 3600, @T)) -->0</p>
<p><!--$QV ELT VALUE=SIZE(@ALL) -->0</p>
<p><!--$QV ELT VALUE=@ALL[0] -->0</p>
<p><!--$QV ELT VALUE=@ALL[SIZE(@ALL) - 1] -->0</p>
<p><!--$QV ELT TREND --></p>
</body></html>
)";

// The trend of the trend page and of the trend alone.
const std::string trend_object =
    R"(<object id="trend" classid="CLSID:{A362D44C-64B1-45A7-8F02-A04D6C65AFC2}" width="600" height="300"><!--$QV ELT DT=43200 )"
    R"(TMARKS=6 VMARKS=5 CHANNEL=LIST(@TEMP, @LEVEL, @MODE) COLOR=LIST('red', 'green', 'blue') MINVAL=0 MAXVAL=LIST(100, 100, 10) --></object>)";

const std::string alone_template = R"(<html><head>
<!--$QV DOC PRJ='@PROJECT@' -->
<!--$QV VAR NAME=TEMP VALUE=CHAN('TEMP', 0, 0, 0) -->
<!--$QV VAR NAME=MODE VALUE=CHAN('MODE', 0, 0, 0) -->
<!--$QV VAR NAME=LEVEL VALUE=CHAN('LEVEL', 0, 0, 0) -->
<title>Trend</title></head><body>
<p><!--$QV ELT TREND --></p>
</body></html>
)";

enum class page_kind { page, trend, alone };

// The trend's channels and their merged order, as the trend reads them.
constexpr std::uint16_t trend_channels[] = {1, 5, 3};
// The shorter span of the growth benchmark (the trend's is 12 hours).
constexpr std::uint32_t hours3 = 3 * 3600;

struct page_setup {
    std::string root;
    node_daemon daemon;
    bool ok = false;

    page_setup() {
        char tmpl[] = "/tmp/pw-bench-page-XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/Plant");
        std::ofstream(root + "/Plant/node.txt") << "time 2026-03-01T12:00:00\nvalue 1 0 f 61.5\nvalue 2 0 f 4.25\n"
                                                   "value 3 0 i 2\nvalue 4 0 i 1200\nvalue 5 0 f 47\n";
        // Channels 1, 2 and 5 every second, channel 3 every ten: 133,920 records.
        std::vector<knv_arc_record> recs;
        for (std::uint32_t s = 0; s < hours12; ++s)
            for (std::uint16_t c : {1, 2, 3, 5}) {
                if (c == 3 && s % 10) continue;
                knv_arc_record r{};
                r.seconds = day + s;
                r.channel = c;
                float v = static_cast<float>((s * c) % 1000) / 10.0f;
                std::memcpy(r.value, &v, 4);
                recs.push_back(r);
            }
        write_bench_archive(root + "/Plant/archive.bin", recs.size(), [&](std::uint64_t i) { return recs[i]; });
        std::ofstream ev(root + "/Plant/events.txt");
        for (int i = 0; i < 600; ++i) {
            std::uint32_t t = 36 + 72 * static_cast<std::uint32_t>(i);
            char line[160];
            std::snprintf(line, sizeof line, "%d\t2026-03-01T%02u:%02u:%02u.000\t%d\t%d\tTEMP\tTI-001\tEvent number %d\n", i + 1,
                          t / 3600, t / 60 % 60, t % 60, 1 + i % 3, 100 * (i % 9), i);
            ev << line;
        }
        ev.close();
        const char* body = "attribute 0 Value\n";
        const char* chans = "object 0 Plant\nchannel 1 TEMP type=0\nchannel 2 PRESSURE type=0\nchannel 3 MODE type=1\n"
                            "channel 4 PRODUCED type=1\nchannel 5 LEVEL type=0\n";
        std::ofstream(root + "/local.qvp") << body << "node 0 Plant\n" << chans;
        std::ofstream(root + "/remote.qvp") << body << "node 0 Plant host=127.0.0.1\n" << chans;
        for (const char* kind : {"local", "remote"})
            for (page_kind page : {page_kind::page, page_kind::trend, page_kind::alone}) {
                std::string t = page == page_kind::page ? page_template : page == page_kind::trend ? trend_template : alone_template;
                t.replace(t.find("@PROJECT@"), 9, root + "/" + kind + ".qvp");
                if (std::size_t at = t.find("<!--$QV ELT TREND -->"); at != std::string::npos) t.replace(at, 21, trend_object);
                std::ofstream(template_path(page, std::string(kind) == "remote")) << t;
            }
        // Its calls are counted by strace.
        daemon.own_user_namespace = true;
        // The trend's span at both lengths: its records, and their bytes in
        // the compact form in messages of 32,768 records.
        for (std::uint32_t span : {hours12, hours3}) {
            std::vector<knv_arc_record> in;
            for (const knv_arc_record& r : recs)
                if (r.seconds >= run_time - span && std::find(std::begin(trend_channels), std::end(trend_channels), r.channel) !=
                                                         std::end(trend_channels))
                    in.push_back(r);
            span_figures& f = spans[span];
            f.records = static_cast<double>(in.size());
            for (std::size_t at = 0; at < in.size(); at += 32768) {
                const int n = static_cast<int>(std::min<std::size_t>(32768, in.size() - at));
                f.compact_bytes += static_cast<double>(knv_page_entry(in.data() + at, n, 0, 0, true).size());
            }
        }
        if (const char* other = std::getenv("PAGEWELL_BENCH_BUILD")) {
            daemon.program = std::string(other) + "/monitor/node/knv-node";
            render_program = std::string(other) + "/tests/tools/render";
        }
        ok = daemon.start_for_client(root, root + "/remote.qvp", "Plant", "bench-token-of-the-remote-pages");
    }
    std::string template_path(page_kind page, bool remote) const {
        return root + (remote ? "/remote" : "/local") +
               (page == page_kind::page ? ".html" : page == page_kind::trend ? "-trend.html" : "-alone.html");
    }
    struct span_figures {
        double records = 0, compact_bytes = 0;
    };
    std::map<std::uint32_t, span_figures> spans;
    std::string render_program = RENDER_PATH;
    ~page_setup() {
        daemon.stop();
        std::filesystem::remove_all(root);
    }
};

page_setup& setup() {
    static page_setup s;
    return s;
}

// One page, as a task run writes it; its time in seconds, or -1 when it failed.
double render_page(page_kind page, bool remote, const std::string& out) {
    render_request req;
    req.template_path = setup().template_path(page, remote);
    req.output_folder = out;
    req.base_name = "page";
    req.extension = ".html";
    req.run_time = run_time;
    auto t0 = std::chrono::steady_clock::now();
    render_result r = render_template(req);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r.status == render_written && !r.project_failed && r.failed_nodes.empty() ? took : -1;
}

// The trend's read of span seconds up to the run's time: its pens' channels
// through the merging adapter in pages of 1,024, as the trend control reads
// them; false when a read failed or the span's records did not all come.
bool trend_read(IBwRegArchive* archive, IqvChBrowser* browser, IqvKNV* knv, std::uint32_t span) {
    multi_knv_archive* merged = multi_knv_archive::create();
    if (!merged) return false;
    std::uint16_t pens[std::size(trend_channels)];
    int k = 0;
    for (std::uint16_t c : trend_channels) pens[k++] = static_cast<std::uint16_t>(merged->add_channel(archive, browser, knv, c));
    std::uint8_t attribute = 0;
    knv_arc_channel_list chl{k, pens};
    knv_arc_attr_list atl{1, &attribute, 64, 0};
    knv_arc_key key{}, to{};
    key.seconds = run_time - span;
    to.seconds = run_time;
    to.channel = 0xFFFF;
    to.flags = knv_arc_attr_mask;
    std::vector<knv_arc_record> page(1024);
    long records = 0;
    for (;;) {
        int n = 0, status = 0;
        knv_arc_key from = key, end = to;
        if (FAILED(merged->ReadRecords(&from, &end, 0, &chl, &atl, 1024, &n, page.data(), &status)) || status != 0) break;
        records += n;
        if (n < 1024 || !next_archive_key(page[1023], key)) break;
    }
    merged->Release();
    return static_cast<double>(records) == setup().spans[span].records;
}

// The reads of one trend page, made of the node's in-process servers as the
// page makes them: current values one at a time, the archive windows and the
// statistics in pages of 1,024 records of one channel, the event log in
// pages of 128 events, and the trend's read of its three channels merged.
// Its time in seconds, or -1 when a read failed or gave other than it should.
double trend_page_reads() {
    auto t0 = std::chrono::steady_clock::now();
    com_ptr<IqvKNV> knv;
    if (FAILED(qv_create_node_service(setup().root + "/Plant", IID_IqvKNV, knv.put_void())) || !knv) return -1;
    com_ptr<IqvChBrowser> browser;
    knv.query(browser);
    com_ptr<IUnknown> unknown;
    knv->GetArchive(unknown.put());
    com_ptr<IBwRegArchive> archive = com_query<IBwRegArchive>(unknown.get());
    if (!archive) return -1;
    for (std::uint16_t c : {1, 2, 3, 4, 5}) {
        std::uint8_t status = 0;
        knv_value_request r{c, 0, 0, {0, 0, 0, 0}, 0, &status};
        DWORD seconds = 0;
        WORD ms = 0;
        if (knv->ReadCurrent(1, &r, &seconds, &ms) != 0) return -1;
    }
    std::vector<knv_arc_record> page(1024);
    // Pages of one channel from `from` seconds before the run's time to it; the records read.
    auto read_channel = [&](std::uint16_t channel, std::uint32_t from) -> long {
        std::uint8_t attribute = 0;
        knv_arc_channel_list chans{1, &channel};
        knv_arc_attr_list attrs{1, &attribute, 64, 0};
        knv_arc_key start{}, end{};
        start.seconds = run_time - from;
        end.seconds = run_time;
        long records = 0;
        for (;;) {
            int n = 0, status = 2;
            if (FAILED(archive->ReadRecords(&start, &end, 0, &chans, &attrs, 1024, &n, page.data(), &status)) || status != 0)
                return -1;
            records += n;
            if (n < 1024 || !next_archive_key(page[static_cast<std::size_t>(n - 1)], start)) return records;
        }
    };
    // The two windows, then the five statistics.
    const long expected[] = {1500, 43200, 43200, 43200, 4320, 43200, 3600};
    const std::pair<std::uint16_t, std::uint32_t> reads[] = {{1, 1500}, {2, hours12}, {1, hours12}, {2, hours12},
                                                             {3, hours12}, {5, hours12}, {1, 3600}};
    for (std::size_t i = 0; i < std::size(reads); ++i)
        if (read_channel(reads[i].first, reads[i].second) != expected[i]) return -1;
    knv_runtime_alarm_log* log = knv_runtime_alarm_log::create();
    if (!log || !log->attach(knv.get())) return -1;
    log->restart();
    log->set_filter(0, 0, nullptr);
    std::vector<knv_event_record> events(128);
    int got = 0;
    for (int r; (r = log->read(128, events.data())) > 0;) got += r;
    delete log;
    if (got != 600) return -1;
    if (!trend_read(archive.get(), browser.get(), knv.get(), hours12)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The trend's read alone through the daemon over span seconds (a connection
// and its session, then the span): its time in seconds, or -1.
double remote_trend_read(std::uint32_t span) {
    auto t0 = std::chrono::steady_clock::now();
    COSERVERINFO server{0, u"127.0.0.1", nullptr, 0};
    MULTI_QI qi{&IID_IqvKNV, nullptr, S_OK};
    if (FAILED(CoCreateInstanceEx(CLSID_QvKNV, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &qi)) || !qi.pItf) return -1;
    com_ptr<IqvKNV> knv;
    knv.attach(static_cast<IqvKNV*>(qi.pItf));
    com_ptr<IqvChBrowser> browser;
    knv.query(browser);
    com_ptr<IUnknown> unknown;
    knv->GetArchive(unknown.put());
    com_ptr<IBwRegArchive> archive = com_query<IBwRegArchive>(unknown.get());
    if (!archive || !trend_read(archive.get(), browser.get(), knv.get(), span)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Clients in processes of their own, forked before this process ever speaks
// gRPC (or starts a thread): each makes its page (made by make(i) in the
// client) for every byte it is sent and answers its time.
struct clients {
    using page_fn = std::function<double()>;
    struct one {
        pid_t pid = -1;
        int go = -1, done = -1;
    };
    std::vector<one> all;

    clients(int n, const std::function<page_fn(int)>& make) {
        for (int i = 0; i < n; ++i) {
            int go[2], done[2];
            if (pipe(go) != 0 || pipe(done) != 0) std::abort();
            pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                close(done[0]);
                qv_register_servers();
                qv_register_trend_control();
                qv_set_local_node(setup().root + "/Plant");
                page_fn page = make(i);
                double first = page();   // start-up, not counted
                if (write(done[1], &first, sizeof first) != sizeof first) _exit(1);
                char c;
                while (read(go[0], &c, 1) == 1) {
                    double t = page();
                    if (write(done[1], &t, sizeof t) != sizeof t) break;
                }
                _exit(0);
            }
            close(go[0]);
            close(done[1]);
            all.push_back({pid, go[1], done[0]});
        }
        std::vector<double> first;
        ok = collect(first) && std::all_of(first.begin(), first.end(), [](double t) { return t >= 0; });
    }
    // What clients that render a page make.
    static std::function<page_fn(int)> renders(page_kind kind, bool remote) {
        return [kind, remote](int i) -> page_fn {
            std::string out = setup().root + "/out-" + (remote ? "r" : "l") + std::to_string(i);
            std::filesystem::create_directories(out);
            return [kind, remote, out] { return render_page(kind, remote, out); };
        };
    }
    std::vector<pid_t> pids() const {
        std::vector<pid_t> v;
        for (const one& c : all) v.push_back(c.pid);
        return v;
    }
    ~clients() {
        for (auto& c : all) {
            close(c.go);
            close(c.done);
        }
        for (auto& c : all) waitpid(c.pid, nullptr, 0);
    }
    // One page of every client; false when one failed.
    bool round(std::vector<double>& times) {
        for (auto& c : all)
            if (write(c.go, "g", 1) != 1) return false;
        return collect(times);
    }
    bool collect(std::vector<double>& times) {
        for (auto& c : all) {
            double t = -1;
            if (read(c.done, &t, sizeof t) != sizeof t || t < 0) return false;
            times.push_back(t);
        }
        return true;
    }
    bool ok = false;
};

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream s(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string x; s >> x;) f.push_back(x);
    if (f.size() < 13) return 0;
    return static_cast<double>(std::atol(f[11].c_str()) + std::atol(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A page at a number of clients, rendered by clients that stay or by whole processes.
struct page_key {
    page_kind kind;
    int n;
    bool processes;
    auto operator<=>(const page_key&) const = default;
};
// What the in-process pages gave, for the remote pages' ratios: their rate
// and the bytes of archive reads of one page.
struct in_process_figures {
    double rate = 0, read_bytes = 0;
};
in_process_figures& in_process(const page_key& key) {
    static std::map<page_key, in_process_figures> m;
    return m[key];
}

// What strace counted of some processes: bytes read by pread64 and sent by sendmsg.
struct syscall_bytes {
    double read = 0, sent = 0;
    bool ok = false;
};

// The sums of an strace -o file's pread64 and sendmsg lines (a call that
// another thread's line cut in two ends on its "resumed" line).
syscall_bytes strace_bytes(const std::string& file) {
    syscall_bytes b;
    std::ifstream in(file);
    b.ok = static_cast<bool>(in);
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.rfind(" = ");
        if (eq == std::string::npos) continue;
        const double n = std::atof(line.c_str() + eq + 3);
        if (n <= 0) continue;
        if (line.find("pread64") != std::string::npos)
            b.read += n;
        else if (line.find("sendmsg") != std::string::npos)
            b.sent += n;
    }
    return b;
}

// strace's command line for those two calls, into file, before the rest.
std::vector<std::string> strace_command(const std::string& file) {
    return {"strace", "-f", "-qq", "-s", "0", "-e", "trace=pread64,sendmsg", "-o", file};
}

[[noreturn]] void exec_command(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// work, with strace attached to pids and their threads meanwhile: what they read and sent.
syscall_bytes traced(const std::vector<pid_t>& pids, const std::function<bool()>& work) {
    const std::string file = setup().root + "/bytes.txt";
    std::filesystem::remove(file);
    pid_t tracer = fork();
    if (tracer == 0) {
        std::vector<std::string> args = strace_command(file);
        for (pid_t p : pids) {
            args.push_back("-p");
            args.push_back(std::to_string(p));
        }
        exec_command(std::move(args));
    }
    // strace says nothing when it is attached: give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool ok = work();
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    syscall_bytes b = strace_bytes(file);
    b.ok = b.ok && ok;
    return b;
}

// The bytes of one page beside its span: read_kb, and for the remote page
// sent_kb and the ratios to the in-process page and to the span.
void report_bytes(benchmark::State& state, const page_key& key, bool remote, const syscall_bytes& b, double pages,
                  std::uint32_t span = hours12) {
    if (!b.ok || pages <= 0) {
        state.SetLabel("no strace counts");
        return;
    }
    const double read = b.read / pages, sent = b.sent / pages;
    state.counters["read_kb"] = read / 1024;
    const page_setup::span_figures& f = setup().spans[span];
    if (key.kind != page_kind::page) {
        state.counters["span_records"] = f.records;
        state.counters["span_kb"] = f.compact_bytes / 1024;
    }
    if (!remote) {
        in_process(key).read_bytes = read;
        return;
    }
    state.counters["sent_kb"] = sent / 1024;
    if (key.kind != page_kind::page && f.compact_bytes > 0) state.counters["sent_of_span"] = sent / f.compact_bytes;
    if (double local = in_process(key).read_bytes; local > 0) state.counters["reads_of_in_process"] = read / local;
}

// The rate of pages, and for the remote page its fraction of the in-process rate.
void report_rate(benchmark::State& state, const page_key& key, bool remote, double rate) {
    state.counters["pages_per_s"] = rate;
    if (!remote)
        in_process(key).rate = rate;
    else if (double local = in_process(key).rate; local > 0)
        state.counters["of_in_process"] = rate / local;
}
// CPU of the trend page's reads in process, for daemon_of_reads.
double& trend_reads_cpu_ms() {
    static double ms = 0;
    return ms;
}

// n clients that make their page (make(i)), once the daemon is up and their
// first pages are made; null (the benchmark told why) when either failed.
std::unique_ptr<clients> start_clients(benchmark::State& state, int n, const std::function<clients::page_fn(int)>& make) {
    if (!setup().ok) {
        state.SkipWithError("the node daemon did not start");
        return nullptr;
    }
    auto c = std::make_unique<clients>(n, make);
    if (!c->ok) {
        state.SkipWithError("a page failed");
        return nullptr;
    }
    return c;
}

// A round of pages for each of the benchmark's iterations; false (the
// benchmark told) when a page failed.
bool rounds(benchmark::State& state, clients& c, std::vector<double>& times) {
    for (auto _ : state) {
        if (!c.round(times)) {
            state.SkipWithError("a page failed");
            return false;
        }
    }
    return true;
}

// Rounds of c's pages until the benchmark has enough: the counters of pages().
void measure(benchmark::State& state, clients& c, page_kind kind, bool remote, int n) {
    std::vector<double> times;
    // CPU of the clients' processes and of the daemon (all its threads) over the pages timed.
    auto clients_cpu = [&] {
        double t = 0;
        for (auto& one : c.all) t += cpu_seconds(one.pid);
        return t;
    };
    const double client0 = clients_cpu(), daemon0 = remote ? cpu_seconds(setup().daemon.pid) : 0;
    auto t0 = std::chrono::steady_clock::now();
    if (!rounds(state, c, times)) return;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double pages_done = static_cast<double>(std::max<std::size_t>(times.size(), 1));
    state.counters["client_cpu_ms"] = (clients_cpu() - client0) * 1000 / pages_done;
    if (remote) {
        const double daemon_ms = (cpu_seconds(setup().daemon.pid) - daemon0) * 1000 / pages_done;
        state.counters["daemon_cpu_ms"] = daemon_ms;
        if (kind == page_kind::trend && trend_reads_cpu_ms() > 0)
            state.counters["daemon_of_reads"] = daemon_ms / trend_reads_cpu_ms();
    }
    double rate = secs > 0 ? static_cast<double>(times.size()) / secs : 0;
    std::sort(times.begin(), times.end());
    state.SetItemsProcessed(static_cast<std::int64_t>(times.size()));
    state.counters["median_latency_s"] = times.empty() ? 0 : times[times.size() / 2];
    const page_key key{kind, n, false};
    report_rate(state, key, remote, rate);
    // One round more, traced: the clients' reads in process, the daemon's through it.
    std::vector<double> traced_times;
    const syscall_bytes b =
        traced(remote ? std::vector<pid_t>{setup().daemon.pid} : c.pids(), [&] { return c.round(traced_times); });
    report_bytes(state, key, remote, b, n);
}

void pages(benchmark::State& state, page_kind kind, bool remote) {
    const int n = static_cast<int>(state.range(0));
    if (auto c = start_clients(state, n, clients::renders(kind, remote))) measure(state, *c, kind, remote, n);
}

// NameInProcess and NameRemote at 1, 4 and 16 clients; in-process first at
// each count, so that the ratio has its figure.
bool register_pages(const std::string& name, page_kind kind) {
    for (int n : {1, 4, 16})
        for (bool remote : {false, true})
            benchmark::RegisterBenchmark((name + (remote ? "Remote" : "InProcess")).c_str(),
                                         [kind, remote](benchmark::State& state) { pages(state, kind, remote); })
                ->Arg(n)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(3);
    return true;
}
const bool page_benchmarks = register_pages("BM_Page", page_kind::page);

void BM_TrendPageReads(benchmark::State& state) {
    auto c = start_clients(state, 1, [](int) -> clients::page_fn { return trend_page_reads; });
    if (!c) return;
    std::vector<double> times;
    const double cpu0 = cpu_seconds(c->all[0].pid);
    if (!rounds(state, *c, times)) return;
    const double ms = (cpu_seconds(c->all[0].pid) - cpu0) * 1000 / static_cast<double>(std::max<std::size_t>(times.size(), 1));
    trend_reads_cpu_ms() = ms;
    state.counters["reads_cpu_ms"] = ms;
}
BENCHMARK(BM_TrendPageReads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
const bool trend_page_benchmarks = register_pages("BM_TrendPage", page_kind::trend);
const bool trend_alone_benchmarks = register_pages("BM_TrendAlone", page_kind::alone);

// n whole `render` processes of the page started at once, each under the
// command before it (strace's, or none), and waited for; false when one failed.
// times gets the time of each from its start to its end.
bool render_processes(page_kind kind, bool remote, int n, std::vector<double>& times,
                      const std::function<std::vector<std::string>(int)>& before = {}) {
    const std::string out = setup().root + "/out-processes";
    std::filesystem::create_directories(out);
    const std::string page = setup().template_path(kind, remote);
    const std::string node = setup().root + "/Plant";
    const std::string when = std::to_string(run_time);
    std::map<pid_t, std::chrono::steady_clock::time_point> started;
    for (int i = 0; i < n; ++i) {
        std::vector<std::string> args = before ? before(i) : std::vector<std::string>{};
        for (const std::string& a : {setup().render_program, std::string("--time"), when, page, out, "page" + std::to_string(i),
                                     std::string(".html")})
            args.push_back(a);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
            setenv("PAGEWELL_KNV_NODE", node.c_str(), 1);
            exec_command(std::move(args));
        }
        started[pid] = std::chrono::steady_clock::now();
    }
    bool failed = false;
    for (int i = 0; i < n; ++i) {
        int st = 0;
        pid_t pid = wait(&st);
        if (pid < 0) return false;
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started[pid]).count());
        failed |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    }
    return !failed;
}

// The trend page (page 1) or the trend alone (page 0) by n whole `render`
// processes started at once, one page each (remote: through the daemon):
// pages_per_s, the median time of one process from its start to its end,
// the CPU of one process (client_cpu_ms), the daemon's CPU per page, and
// of_in_process. Then a round traced by strace: in process each render
// under strace of its own, through the daemon the daemon.
void BM_TrendPageProcesses(benchmark::State& state) {
    if (!setup().ok) {
        state.SkipWithError("the node daemon did not start");
        return;
    }
    const page_kind kind = state.range(0) ? page_kind::trend : page_kind::alone;
    const int n = static_cast<int>(state.range(1));
    const bool remote = state.range(2) != 0;
    std::vector<double> times;
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const double daemon0 = remote ? cpu_seconds(setup().daemon.pid) : 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!render_processes(kind, remote, n, times)) {
            state.SkipWithError("a render failed");
            return;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    getrusage(RUSAGE_CHILDREN, &after);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    const double client = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
    const double pages_done = static_cast<double>(std::max<std::size_t>(times.size(), 1));
    state.counters["client_cpu_ms"] = client * 1000 / pages_done;
    if (remote) state.counters["daemon_cpu_ms"] = (cpu_seconds(setup().daemon.pid) - daemon0) * 1000 / pages_done;
    std::sort(times.begin(), times.end());
    state.counters["median_latency_s"] = times.empty() ? 0 : times[times.size() / 2];
    const page_key key{kind, n, true};
    report_rate(state, key, remote, secs > 0 ? static_cast<double>(times.size()) / secs : 0);

    std::vector<double> traced_times;
    syscall_bytes b;
    if (remote) {
        b = traced({setup().daemon.pid}, [&] { return render_processes(kind, remote, n, traced_times); });
    } else {
        auto file = [](int i) { return setup().root + "/bytes-" + std::to_string(i) + ".txt"; };
        b.ok = render_processes(kind, remote, n, traced_times, [&](int i) { return strace_command(file(i)); });
        for (int i = 0; i < n && b.ok; ++i) {
            syscall_bytes one = strace_bytes(file(i));
            b.ok = one.ok;
            b.read += one.read;
        }
    }
    report_bytes(state, key, remote, b, n);
}
BENCHMARK(BM_TrendPageProcesses)
    ->ArgNames({"page", "renders", "remote"})
    ->ArgsProduct({{0, 1}, {1, 4, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

// The trend's read alone through the daemon over 3 and 12 hours (N and 4N
// records in its span), by one client: its time with its growth, and the
// daemon's read and sent bytes of a record of the span.
void BM_TrendReadRemoteGrowth(benchmark::State& state) {
    const auto span = static_cast<std::uint32_t>(state.range(0));
    auto c = start_clients(state, 1, [span](int) -> clients::page_fn { return [span] { return remote_trend_read(span); }; });
    if (!c) return;
    std::vector<double> times;
    if (!rounds(state, *c, times)) return;
    const double records = setup().spans[span].records;
    state.SetComplexityN(static_cast<std::int64_t>(records));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::int64_t>(records)));
    std::vector<double> traced_times;
    const syscall_bytes b = traced({setup().daemon.pid}, [&] { return c->round(traced_times); });
    if (!b.ok || records <= 0) return;
    state.counters["read_per_record"] = b.read / records;
    state.counters["sent_per_record"] = b.sent / records;
}
BENCHMARK(BM_TrendReadRemoteGrowth)
    ->Arg(hours3)
    ->Arg(hours12)
    ->Complexity()
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

// The calls of an strace -c summary by name.
std::map<std::string, long> strace_calls(const std::string& file) {
    std::map<std::string, long> calls;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::vector<std::string> w;
        for (std::string x; s >> x;) w.push_back(x);
        // % time, seconds, usecs/call, calls, [errors,] syscall
        if (w.size() < 5 || w[0].find('.') == std::string::npos) continue;
        long n = std::atol(w[3].c_str());
        calls[w.back()] += n;
    }
    return calls;
}

void BM_DaemonCostPerPage(benchmark::State& state) {
    auto& s = setup();
    auto started = start_clients(state, 1, clients::renders(page_kind::page, true));
    if (!started) return;
    clients& c = *started;
    const std::string out = s.root + "/strace.txt";
    std::map<std::string, long> calls;
    double cpu = 0;
    long pages = 0;
    for (auto _ : state) {
        std::vector<double> times;
        // CPU of an untraced page; calls of a traced one.
        double cpu0 = cpu_seconds(s.daemon.pid);
        bool ok = c.round(times);
        cpu += cpu_seconds(s.daemon.pid) - cpu0;
        pid_t tracer = fork();
        if (tracer == 0) {
            std::string pid = std::to_string(s.daemon.pid);
            execlp("strace", "strace", "-f", "-c", "-o", out.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // strace says nothing when it is attached: give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ok = c.round(times) && ok;
        kill(tracer, SIGINT);
        waitpid(tracer, nullptr, 0);
        if (!ok) {
            state.SkipWithError("a page failed");
            return;
        }
        for (auto& [name, n] : strace_calls(out)) calls[name] += n;
        ++pages;
    }
    auto per = [&](std::initializer_list<const char*> names) {
        long n = 0;
        for (const char* name : names) n += calls[name];
        return static_cast<double>(n) / static_cast<double>(pages);
    };
    state.counters["pread"] = per({"pread64"});
    state.counters["fstat"] = per({"fstat", "newfstatat", "statx"});
    state.counters["futex"] = per({"futex"});
    state.counters["threads_created"] = per({"clone", "clone3"});
    state.counters["daemon_cpu_s"] = cpu / static_cast<double>(pages);
}
BENCHMARK(BM_DaemonCostPerPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
