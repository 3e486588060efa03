// knv-probe: loads a runtime project through the runtime's project reader and
// prints its nodes and channels, then the current values and the event log of
// every node that can be reached.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "monitor/api/qv_servers.h"
#include "runtime/knv_alarm_log.h"
#include "runtime/knv_project_map.h"

namespace {

// Splits t, in seconds since 1970, into whole seconds for the calendar fields and a remainder
// rounded to milliseconds. For example, 1.25 gives "1970-01-01 00:00:01.250 UTC".
std::string time_text(double t) {
    std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, static_cast<int>((t - static_cast<double>(s)) * 1000 + 0.5) % 1000);
    return buf;
}

// The caller must have checked that the map has an interface for this node, because pn is used
// below without a test. Names and channels come from the project, values and events from the
// running node service, so a node that cannot be reached still gets its channel list.
void print_node(knv_project_map& map, int node) {
    knv_host_info host;
    map.host_info(node, &host);
    knv_chan_addr a{static_cast<std::int16_t>(node), 0, -1, 0, 0};
    std::string name;
    map.node_name(&a, name);
    std::printf("node %d %s on %s\n", node, name.c_str(), host.host.empty() ? "this computer" : host.host.c_str());
    IqvProjectNode* pn = map.node_interface(node);

    knv_com_ptr<IqvKNV> knv;
    HRESULT hr;
    if (host.host.empty()) {
        hr = knv.create_instance(CLSID_QvKNV, CLSCTX_SERVER, nullptr);
    } else {
        // The server record only points at this string, so it is freed after create_remote has
        // returned.
        BSTR h = bstr_from_narrow(host.host);
        COSERVERINFO server{0, h, nullptr, 0};
        hr = knv.create_remote(CLSID_QvKNV, &server, CLSCTX_REMOTE_SERVER, nullptr);
        SysFreeString(h);
    }
    // An unreached node does not end the function here: knv stays null, and the loops below leave
    // out the values.
    if (!knv) {
        std::string why = com_take_error_text();
        std::printf("  node service not reached (0x%08X)%s%s\n", static_cast<unsigned>(hr), why.empty() ? "" : ": ",
                    why.c_str());
    } else {
        // A node that serves without its archive says why.
        IUnknown* archive = nullptr;
        if (FAILED(knv->GetArchive(&archive))) std::printf("  %s\n", com_take_error_text().c_str());
        if (archive) archive->Release();
    }

    // Object numbers need not be contiguous, so the whole 16-bit range is tried and numbers
    // without channels are passed over.
    for (int object = 0; object < 65536; ++object) {
        int count = 0;
        if (FAILED(pn->GetChannelCount(static_cast<WORD>(object), &count)) || count <= 0) continue;
        // The address holds signed 16-bit numbers, so object 40000 is stored as -25536, the same
        // 16 bits.
        a.object = static_cast<std::int16_t>(object);
        // The address is shared by all lookups. The channel loop leaves its last channel in it, so
        // the channel goes back to -1 before the next object is named.
        a.channel = -1;
        std::string oname;
        map.object_name(&a, oname);
        std::printf("  object %d %s\n", object, oname.c_str());
        for (int i = 0; i < count; ++i) {
            int ch = -1;
            if (FAILED(pn->GetChannel(static_cast<WORD>(object), i, &ch)) || ch < 0) continue;
            a.channel = static_cast<std::int16_t>(ch);
            BYTE type = 0;
            pn->GetChannelType(static_cast<WORD>(object), static_cast<WORD>(ch), &type);
            a.type = type;
            std::string cname, unit, code;
            map.channel_name(&a, cname);
            map.channel_unit(&a, unit);
            map.channel_code(&a, code);
            std::printf("    channel %d %s [%s] %s", ch, cname.c_str(), unit.c_str(), code.c_str());
            if (knv) {
                std::uint8_t status = 0;
                knv_value_request req{static_cast<std::uint16_t>(ch), 0, 0, {}, 0, &status};
                DWORD s = 0;
                WORD ms = 0;
                // Only a result of exactly 0 prints a value; any other code, even a success code,
                // leaves the line without one.
                if (knv->ReadCurrent(1, &req, &s, &ms) == 0) {
                    rc_ptr<knv_chan_ref> ref = rc_ptr<knv_chan_ref>::adopt(knv_chan_ref::create(a));
                    rc_ptr<knv_data_value_imp> v = rc_ptr<knv_data_value_imp>::adopt(knv_data_value_imp::create());
                    v->set_from_current(ref.get(), s, ms, req.value);
                    std::string text;
                    v->to_text(text);
                    // The mask keeps the millisecond bits of ms alone. With s = 100 and 250 left
                    // after the mask, the time is 100.25.
                    std::printf(" = %s at %s", text.c_str(), time_text(s + (ms & knv_ms_mask) / 1000.0).c_str());
                }
            }
            std::printf("\n");
        }
    }
    if (!knv) return;
    // The log is a plain owned pointer, so each way out from here on has to delete it.
    knv_runtime_alarm_log* log = knv_runtime_alarm_log::create();
    if (!log || !log->attach(knv.get())) {
        std::printf("  no event log\n");
        delete log;
        return;
    }
    log->restart();
    std::vector<knv_event_record> page(128);
    int total = 0;
    // Reads pages until one comes back empty. The count asked for must not exceed the size of
    // page. A failed read ends the loop too, and the events printed so far are still totalled.
    for (;;) {
        int n = log->read(128, page.data());
        if (n < 0) {
            std::printf("  event log read failed\n");
            break;
        }
        if (n == 0) break;
        for (int i = 0; i < n; ++i) {
            knv_time t;
            // Stays 0 when the file time does not convert, and the event is then shown at the
            // start of 1970.
            double secs = 0;
            if (filetime_to_time(&page[i].time, &t)) knv_time_to_seconds(&t, &secs);
            std::printf("  event %u %s type %u severity %d %s: %s\n", page[i].id, time_text(secs).c_str(), page[i].type,
                        page[i].severity, knv_event_field_text(page[i].channel, 42).c_str(),
                        knv_event_field_text(page[i].text, 48).c_str());
        }
        total += n;
    }
    std::printf("  %d events\n", total);
    delete log;
}

}  // namespace

// Exit codes: 2 for a wrong argument count, 1 for a project that does not load, 0 otherwise, even
// when no node service was reached.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: knv-probe PROJECT-FILE\n(the node on this computer is the folder PAGEWELL_KNV_NODE names)\n");
        return 2;
    }
    CoInitialize(nullptr);
    qv_register_servers();
    knv_project_map map;
    if (!map.load(argv[1])) {
        std::fprintf(stderr, "knv-probe: the project %s cannot be loaded: %s\n", argv[1], map.load_error().c_str());
        return 1;
    }
    for (int node = 0; node < map.node_count(); ++node)
        if (map.node_interface(node)) print_node(map, node);
    // The map hands out COM interfaces and its destructor runs only when main returns, so it is
    // emptied while COM is still initialised.
    map.clear();
    CoUninitialize();
    return 0;
}
