// The stand-in's event log read through in pages of 128 records, and loading a
// project of 65,525 channels with a walk over all of them; both should grow
// linearly with their size (events or channels per second stay flat).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "monitor/api/qv_interfaces.h"
#include "monitor/monitor.h"
#include "monitor/node_data.h"
#include "platform/com/kernel.h"

namespace {

// Two benchmarks that each write their input to a temporary folder, time the reading of it through
// the COM interfaces and then remove the folder. The event log answers through callbacks, so its
// loop asks for a page, pumps the thread's messages and looks at the count this sink stored to
// decide whether to go on. The project benchmark makes a new project object for each iteration,
// loads the file and asks for the name of each channel in turn. Both report items summed over the
// iterations, but give the fitted growth the size of one.
struct counting_sink final : com_object<IqvEventClient> {
    HRESULT Notify1() override { return S_OK; }
    HRESULT Notify2(int) override { return S_OK; }
    HRESULT Notify3(int) override { return S_OK; }
    HRESULT OnStatus(int) override { return S_OK; }
    HRESULT OnRecords(int, const knv_event_record*, int n, int) override {
        last = n;
        total += n;
        return S_OK;
    }
    int last = 0;
    long total = 0;
};

std::string temp_folder() {
    char tmpl[] = "/tmp/pw-bench-XXXXXX";
    return mkdtemp(tmpl);
}

void BM_EventLogReadAll(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    std::string folder = temp_folder();
    {
        // The inner block closes the stream, which flushes the last lines to disk before the node
        // is pointed at the folder.
        std::ofstream f(folder + "/events.txt");
        for (int i = 1; i <= events; ++i)
            f << i << "\t2026-03-01T08:00:00.000\t1\t" << (i % 1000) << "\tTEMP1\tTI-101\tTemperature high\n";
    }
    qv_register_servers();
    qv_node_data::forget_all();
    qv_set_local_node(folder);
    com_ptr<IqvKNV> knv;
    if (FAILED(CoCreateInstance(CLSID_QvKNV, nullptr, CLSCTX_SERVER, IID_IqvKNV, knv.put_void()))) std::abort();
    auto mgr = com_query<IqvEventManager>(knv.get());
    GUID zero{};
    mgr->Connect(&zero);
    com_ptr<IUnknown> unk;
    mgr->GetEventLog(unk.put());
    auto log = com_query<IqvEventLog>(unk.get());
    auto cpc = com_query<IConnectionPointContainer>(unk.get());
    com_ptr<IConnectionPoint> cp;
    cpc->FindConnectionPoint(IID_IqvEventClient, cp.put());
    auto* sink = new counting_sink;
    DWORD cookie = 0;
    cp->Advise(sink->unknown(), &cookie);
    log->Open(1);
    for (auto _ : state) {
        log->SeekFirst();
        // A page short of 128 ends the pass: 25,000 events take 196 requests, 195 full ones
        // (24,960) and a last one of 40. The test reads what OnRecords stored, so a page has to be
        // delivered by the time the pump returns; otherwise it would judge the page before.
        do {
            log->RequestRecords(128);
            pump_thread_messages();
        } while (sink->last == 128);
    }
    state.SetItemsProcessed(sink->total);
    state.SetComplexityN(events);
    // The sink is disconnected before this function gives up its own reference, and the node is
    // turned away from the folder before the folder is deleted.
    cp->Unadvise(cookie);
    sink->Release();
    log->Open(0);
    mgr->Disconnect();
    qv_set_local_node("");
    qv_node_data::forget_all();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_EventLogReadAll)->Arg(25000)->Arg(200000)->Unit(benchmark::kMillisecond);
// The same at N and 4N, with the fitted growth.
BENCHMARK(BM_EventLogReadAll)
    ->Name("BM_EventLogReadAllGrowth")
    ->Arg(50000)
    ->Arg(200000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

void BM_ProjectLoadAndWalk(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    std::string folder = temp_folder();
    const std::string path = folder + "/big.qvp";
    {
        std::ofstream f(path);
        f << "attribute 0 Value\nnode 0 Plant\nobject 0 Plant\n";
        for (int i = 0; i < channels; ++i) f << "channel " << i << " CH" << i << " type=0 unit=bar\n";
    }
    qv_register_servers();
    BSTR p = bstr_from_narrow(path);
    long walked = 0;
    for (auto _ : state) {
        com_ptr<IqvProject> project;
        if (FAILED(CoCreateInstance(CLSID_QvProject, nullptr, CLSCTX_INPROC_SERVER, IID_IqvProject, project.put_void())))
            std::abort();
        if (FAILED(project->Load(p))) std::abort();
        com_ptr<IUnknown> unk;
        project->GetNode(0, unk.put());
        auto node = com_query<IqvProjectNode>(unk.get());
        int count = 0;
        node->GetChannelCount(0, &count);
        // The index i only finds the channel's number, and the name is then asked for by that
        // number. Numbers run from 0 to channels - 1, so the largest here, 65,524, still fits the
        // 16-bit WORD.
        for (int i = 0; i < count; ++i) {
            int ch = -1;
            node->GetChannel(0, i, &ch);
            // Reset on each pass, so that a call that set no name frees null, which SysFreeString
            // ignores, and not the previous string again.
            BSTR name = nullptr;
            node->GetChannelName(0, static_cast<WORD>(ch), &name);
            SysFreeString(name);
            ++walked;
        }
    }
    SysFreeString(p);
    state.SetItemsProcessed(walked);
    state.SetComplexityN(channels);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ProjectLoadAndWalk)->Arg(8192)->Arg(65525)->Unit(benchmark::kMillisecond);
// A project of N and 4N channels, with the fitted growth.
BENCHMARK(BM_ProjectLoadAndWalk)
    ->Name("BM_ProjectLoadAndWalkGrowth")
    ->Arg(16000)
    ->Arg(64000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace
