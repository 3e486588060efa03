// The loaded runtime project: names and numbers of nodes, objects, channels
// and attributes, and the host each node runs on, all asked of the runtime's
// project reader.
#pragma once

#include <string>
#include <vector>

#include "core/anyval.h"
#include "monitor/api/qv_interfaces.h"
#include "runtime/knv_values.h"

// Holder of one runtime interface pointer (null or one owned reference).
template <class T = IqvKNV>
class knv_com_ptr {
public:
    knv_com_ptr() = default;
    ~knv_com_ptr() { release(); }
    knv_com_ptr(const knv_com_ptr&) = delete;
    knv_com_ptr& operator=(const knv_com_ptr&) = delete;

    // Creation on this computer.
    HRESULT create_instance(REFCLSID clsid, DWORD context, IUnknown* outer) {
        release();
        return CoCreateInstance(clsid, outer, context, T::iid, reinterpret_cast<void**>(&p_));
    }
    // Creation on the computer the server information names; the held
    // pointer is the one interface asked for, null when that part failed.
    HRESULT create_remote(REFCLSID clsid, COSERVERINFO* server, DWORD context, IUnknown* outer) {
        release();
        MULTI_QI qi{&T::iid, nullptr, S_OK};
        HRESULT hr = CoCreateInstanceEx(clsid, outer, context, server, 1, &qi);
        if (SUCCEEDED(qi.hr) && qi.pItf)
            p_ = static_cast<T*>(qi.pItf);
        else if (qi.pItf)
            qi.pItf->Release();
        return hr;
    }
    void release() {
        T* old = p_;
        p_ = nullptr;
        if (old) old->Release();
    }
    void assign(T* p) {
        if (p) p->AddRef();
        release();
        p_ = p;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Names and numbers of the runtime's channels.
class knv_channel_map {
public:
    virtual int node_count() = 0;
    virtual int find_node(anyval_imp* node) = 0;
    virtual int find_object(int node, anyval_imp* object) = 0;
    virtual bool resolve_channel(int node, anyval_imp* object, anyval_imp* channel, anyval_imp* attribute, knv_chan_addr* out) = 0;
    virtual bool channel_name(const knv_chan_addr* address, std::string& out) = 0;
    virtual bool node_name(const knv_chan_addr* address, std::string& out) = 0;
    virtual bool object_name(const knv_chan_addr* address, std::string& out) = 0;
    virtual bool attr_name(const knv_chan_addr* address, std::string& out) = 0;
    virtual bool channel_code(const knv_chan_addr* address, std::string& out) = 0;
    virtual bool channel_unit(const knv_chan_addr* address, std::string& out) = 0;
    // The node's project interface; the map keeps the reference.
    virtual IqvProjectNode* node_interface(int node) = 0;

protected:
    ~knv_channel_map() = default;
};

struct knv_host_info {
    std::string host;   // empty: this computer
};

class knv_host_map {
public:
    virtual bool host_info(int node, knv_host_info* out) = 0;

protected:
    ~knv_host_map() = default;
};

class knv_project_map final : public knv_channel_map, public knv_host_map {
public:
    knv_project_map() = default;
    ~knv_project_map();
    knv_project_map(const knv_project_map&) = delete;
    knv_project_map& operator=(const knv_project_map&) = delete;

    // Has the runtime's project reader load the file; false leaves the map empty
    // and load_error with the reader's reason ("line N: why").
    bool load(const char* project_path);
    const std::string& load_error() const { return load_error_; }
    void attach(IqvProject* project);
    void clear();
    bool is_loaded() const { return project_ != nullptr; }

    int node_count() override;
    int find_node(anyval_imp* node) override;
    int find_object(int node, anyval_imp* object) override;
    bool resolve_channel(int node, anyval_imp* object, anyval_imp* channel, anyval_imp* attribute, knv_chan_addr* out) override;
    bool channel_name(const knv_chan_addr* address, std::string& out) override;
    bool node_name(const knv_chan_addr* address, std::string& out) override;
    bool object_name(const knv_chan_addr* address, std::string& out) override;
    bool attr_name(const knv_chan_addr* address, std::string& out) override;
    bool channel_code(const knv_chan_addr* address, std::string& out) override;
    bool channel_unit(const knv_chan_addr* address, std::string& out) override;
    IqvProjectNode* node_interface(int node) override;

    bool host_info(int node, knv_host_info* out) override;

    // Node numbers travel as signed 16 bits, so a project holds at most this many.
    static constexpr int max_nodes = 32768;

private:
    std::string load_error_;
    IqvProjectNode* valid_node(int node) const;
    IqvProjectNode* address_node(const knv_chan_addr* address, std::string& out) const;

    IqvProject* project_ = nullptr;            // owned reference
    IqvAttrDirectory* directory_ = nullptr;    // owned reference
    std::vector<IqvProjectNode*> nodes_;       // one owned reference each, or null
};
