// The class registration of the monitor's servers: the project, the node
// service on this computer, and the node services served as remote hosts.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/ascii.h"
#include "core/charset.h"
#include "monitor/monitor.h"
#include "monitor/node/knv_client.h"
#include "monitor/project.h"
#include "monitor/servers.h"

// The node daemon's client: linked into the programs that use it directly (the
// daemon, its tests), else loaded as a module at the first creation on a
// remote host, so that a program that reaches no remote node never loads gRPC.
HRESULT knv_remote_create(std::u16string_view host, REFCLSID clsid, REFIID riid, void** out) __attribute__((weak));

#ifndef PW_KNV_REMOTE_MODULE
#define PW_KNV_REMOTE_MODULE "libpw_knv_remote.so"
#endif

namespace {

using remote_entry = HRESULT (*)(const char16_t* host, std::size_t length, REFCLSID clsid, REFIID riid, void** out);

remote_entry remote_client() {
    static const remote_entry entry = []() -> remote_entry {
        // Lazily: the module's own references are bound and checked here all
        // the same (it is linked with -z now), so a module that does not fit
        // the program fails below; the calls of its libraries among
        // themselves bind at their first use, as in any program, instead of
        // all of their thousands at every start.
        void* module = dlopen(PW_KNV_REMOTE_MODULE, RTLD_LAZY | RTLD_LOCAL);
        if (!module) {
            const char* why = dlerror();
            std::fprintf(stderr, "cannot load the node daemon's client: %s\n", why ? why : "unknown error");
            return nullptr;
        }
        return reinterpret_cast<remote_entry>(dlsym(module, "pw_knv_remote_create"));
    }();
    return entry;
}

HRESULT create_on_host(std::u16string_view host, REFCLSID clsid, REFIID riid, void** out) {
    if (knv_remote_create) return knv_remote_create(host, clsid, riid, out);
    remote_entry entry = remote_client();
    if (!entry) {
        if (out) *out = nullptr;
        return HR_RPC_SERVER_UNAVAILABLE;
    }
    return entry(host.data(), host.size(), clsid, riid, out);
}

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
        if (folder.empty()) return create_on_host(host, clsid, riid, out);
        if (!(clsid == CLSID_QvKNV)) return REGDB_E_CLASSNOTREG;
        return qv_create_node_service(folder, riid, out);
    });
}
