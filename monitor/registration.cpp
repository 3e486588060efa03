// The class registration of the monitor's servers: the project, the node
// service on this computer, and the node services served as remote hosts.
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/ascii.h"
#include "core/charset.h"
#include "monitor/monitor.h"
#include "monitor/node/knv_client.h"
#include "monitor/project.h"
#include "monitor/servers.h"

namespace {

struct monitor_settings {
    std::mutex lock;
    std::string local_node;
    bool local_from_env = false;
    std::map<std::string, std::string> hosts;
};

monitor_settings& settings() {
    static auto* s = new monitor_settings;
    return *s;
}

}  // namespace

void qv_set_local_node(const std::string& folder) {
    auto& s = settings();
    std::lock_guard<std::mutex> g(s.lock);
    s.local_node = folder;
    s.local_from_env = true;
}

std::string qv_local_node() {
    auto& s = settings();
    std::lock_guard<std::mutex> g(s.lock);
    return s.local_node;
}

void qv_serve_host(const std::string& host, const std::string& folder) {
    auto& s = settings();
    std::lock_guard<std::mutex> g(s.lock);
    if (folder.empty())
        s.hosts.erase(host);
    else
        s.hosts[host] = folder;
}

void qv_stop_serving_hosts() {
    auto& s = settings();
    std::lock_guard<std::mutex> g(s.lock);
    s.hosts.clear();
}

void qv_register_servers() {
    {
        auto& s = settings();
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.local_from_env) {
            if (const char* env = std::getenv("PAGEWELL_KNV_NODE")) s.local_node = env;
            s.local_from_env = true;
        }
    }
    com_register_class(CLSID_QvProject, [](REFIID riid, void** out) {
        IqvProject* p = qv_new_project();
        HRESULT hr = p->QueryInterface(riid, out);
        p->Release();
        return hr;
    });
    com_register_class(CLSID_QvKNV, [](REFIID riid, void** out) { return qv_create_node_service(qv_local_node(), riid, out); });
    com_set_remote_factory([](std::u16string_view host, REFCLSID clsid, REFIID riid, void** out) -> HRESULT {
        std::string folder;
        {
            auto& s = settings();
            std::lock_guard<std::mutex> g(s.lock);
            std::string h = wide_to_narrow(host);
            for (auto& e : s.hosts)
                if (ascii_equal_nocase(e.first, h)) folder = e.second;
        }
        // A host not served in this process is reached through its node daemon.
        if (folder.empty()) return knv_remote_create(host, clsid, riid, out);
        if (!(clsid == CLSID_QvKNV)) return REGDB_E_CLASSNOTREG;
        return qv_create_node_service(folder, riid, out);
    });
}
