// A whole report page rendered through a node daemon (knv-node on loopback)
// beside the same page rendered in process, by 1, 4 and 16 clients at once.
// Each client is a process of its own that renders the page again and again,
// as concurrent task runs of several servers would; a round is one page of
// every client. The node holds 12 hours of archive (133,920 records) and 600
// events; the page shows current values of five channels, two archive
// windows (25 minutes and 12 hours), values at one time of four channels, two
// event lists, four statistics over 12 hours and a three-pen trend over 12
// hours. Start-up (the clients' processes, their first page, the daemon) is
// not counted.
//
// BM_Page*: pages_per_s of all clients together, the median latency of one
// page, the CPU time of one page in the client processes (client_cpu_ms) and
// in the daemon (daemon_cpu_ms), and for the remote page of_in_process, its
// rate as a fraction of the in-process rate at the same number of clients.
// BM_DaemonCostPerPage: what the daemon spends on one remote page, counted by
// strace: pread, fstat, futex calls and threads created (clone), and its CPU
// time from /proc.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_archive.h"
#include "monitor/api/qv_servers.h"
#include "monitor/monitor.h"
#include "tests/monitor/node/node_daemon.h"
#include "tests/tools/render_lib.h"

namespace {

constexpr std::uint32_t day = 1772323200;       // 2026-03-01T00:00:00Z
constexpr std::uint32_t hours12 = 12 * 3600;
constexpr std::int32_t run_time = day + hours12;

const char* page_template = R"(<html><head>
<!--$QV DOC PRJ='@PROJECT@' -->
<!--$QV VAR NAME=T VALUE=TIME() -->
<!--$QV VAR NAME=TEMP VALUE=CHAN('TEMP', 0, 0, 0) -->
<!--$QV VAR NAME=PRES VALUE=CHAN('PRESSURE', 0, 0, 0) -->
<!--$QV VAR NAME=MODE VALUE=CHAN('MODE', 0, 0, 0) -->
<!--$QV VAR NAME=PRODUCED VALUE=CHAN('PRODUCED', 0, 0, 0) -->
<!--$QV VAR NAME=LEVEL VALUE=CHAN('LEVEL', 0, 0, 0) -->
<!--$QV VAR NAME=W25 VALUE=READVAL(@TEMP, @T - 1500, @T) -->
<!--$QV VAR NAME=W12 VALUE=READVAL(@PRES, @T - 43200, @T) -->
<!--$QV VAR NAME=AT VALUE=READVAL(LIST(@TEMP, @PRES, @MODE, @LEVEL), @T - 3600) -->
<!--$QV VAR NAME=ALL VALUE=EVENTS('Plant') -->
<!--$QV VAR NAME=HOUR VALUE=EVENTS('Plant', EFILTER(@T - 3600)) -->
<title>Page</title></head><body>
<p><!--$QV ELT VALUE=GETVAL(@TEMP) -->0</p>
<p><!--$QV ELT VALUE=GETVAL(@PRES) -->0</p>
<p><!--$QV ELT VALUE=GETVAL(@MODE) -->0</p>
<p><!--$QV ELT VALUE=GETVAL(@PRODUCED) -->0</p>
<p><!--$QV ELT VALUE=GETVAL(@LEVEL) -->0</p>
<p><!--$QV ELT VALUE=SIZE(@W25) -->0</p>
<p><!--$QV ELT VALUE=@W25[SIZE(@W25) - 1] -->0</p>
<p><!--$QV ELT VALUE=SIZE(@W12) -->0</p>
<p><!--$QV ELT VALUE=@W12[0] -->0</p>
<p><!--$QV ELT VALUE=@AT[0] + @AT[1] + @AT[2] + @AT[3] -->0</p>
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
        for (const char* kind : {"local", "remote"}) {
            std::string t = page_template;
            t.replace(t.find("@PROJECT@"), 9, root + "/" + kind + ".qvp");
            std::ofstream(root + "/" + kind + ".html") << t;
        }
        ok = daemon.start_for_client(root, root + "/remote.qvp", "Plant", "bench-token-of-the-remote-pages");
    }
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
double render_page(bool remote, const std::string& out) {
    render_request req;
    req.template_path = setup().root + (remote ? "/remote.html" : "/local.html");
    req.output_folder = out;
    req.base_name = "page";
    req.extension = ".html";
    req.run_time = run_time;
    auto t0 = std::chrono::steady_clock::now();
    render_result r = render_template(req);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r.status == render_written && !r.project_failed && r.failed_nodes.empty() ? took : -1;
}

// Clients in processes of their own, forked before this process ever speaks
// gRPC: each renders a page for every byte it is sent and answers its time.
struct clients {
    struct one {
        pid_t pid = -1;
        int go = -1, done = -1;
    };
    std::vector<one> all;

    clients(int n, bool remote) {
        for (int i = 0; i < n; ++i) {
            int go[2], done[2];
            if (pipe(go) != 0 || pipe(done) != 0) std::abort();
            pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                close(done[0]);
                std::string out = setup().root + "/out-" + (remote ? "r" : "l") + std::to_string(i);
                std::filesystem::create_directories(out);
                qv_register_servers();
                qv_register_trend_control();
                qv_set_local_node(setup().root + "/Plant");
                double first = render_page(remote, out);   // start-up, not counted
                if (write(done[1], &first, sizeof first) != sizeof first) _exit(1);
                char c;
                while (read(go[0], &c, 1) == 1) {
                    double t = render_page(remote, out);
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

std::map<int, double>& in_process_rates() {
    static std::map<int, double> m;
    return m;
}

void pages(benchmark::State& state, bool remote) {
    if (!setup().ok) {
        state.SkipWithError("the node daemon did not start");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    clients c(n, remote);
    if (!c.ok) {
        state.SkipWithError("a page failed");
        return;
    }
    std::vector<double> times;
    // CPU of the clients' processes and of the daemon (all its threads) over the pages timed.
    auto clients_cpu = [&] {
        double t = 0;
        for (auto& one : c.all) t += cpu_seconds(one.pid);
        return t;
    };
    const double client0 = clients_cpu(), daemon0 = remote ? cpu_seconds(setup().daemon.pid) : 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!c.round(times)) {
            state.SkipWithError("a page failed");
            return;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double pages_done = static_cast<double>(std::max<std::size_t>(times.size(), 1));
    state.counters["client_cpu_ms"] = (clients_cpu() - client0) * 1000 / pages_done;
    if (remote) state.counters["daemon_cpu_ms"] = (cpu_seconds(setup().daemon.pid) - daemon0) * 1000 / pages_done;
    double rate = secs > 0 ? static_cast<double>(times.size()) / secs : 0;
    std::sort(times.begin(), times.end());
    state.SetItemsProcessed(static_cast<std::int64_t>(times.size()));
    state.counters["pages_per_s"] = rate;
    state.counters["median_latency_s"] = times.empty() ? 0 : times[times.size() / 2];
    if (!remote)
        in_process_rates()[n] = rate;
    else if (in_process_rates()[n] > 0)
        state.counters["of_in_process"] = rate / in_process_rates()[n];
}

void BM_PageInProcess(benchmark::State& state) { pages(state, false); }
void BM_PageRemote(benchmark::State& state) { pages(state, true); }
// In-process first at each count, so that the ratio has its figure.
BENCHMARK(BM_PageInProcess)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PageRemote)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PageInProcess)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PageRemote)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PageInProcess)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PageRemote)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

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
    if (!s.ok) {
        state.SkipWithError("the node daemon did not start");
        return;
    }
    clients c(1, true);
    if (!c.ok) {
        state.SkipWithError("a page failed");
        return;
    }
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
