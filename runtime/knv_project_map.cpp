/*
 * Wraps the COM project reader. load creates a reader and hands it to attach, which keeps
 * references to the project, its attribute directory and one interface per node. The lookups then
 * turn names or numbers from expression values into an address, and the name calls turn an address
 * back into text. While nothing is loaded the node list is empty, so lookups and name calls fail
 * without reaching the project.
 */
#include "runtime/knv_project_map.h"

#include <cstdio>

namespace {

// Takes ownership of s and frees it, so the caller must not use or free it afterwards.
std::string take_text(BSTR s) {
    std::string t = bstr_to_narrow(s);
    SysFreeString(s);
    return t;
}

// Object numbers go to the runtime as unsigned 16 bits; the channel 65535
// stands for the object itself, so a channel number stops at 65534.
constexpr long max_object = 0xFFFF;
constexpr long max_channel = 0xFFFE;
constexpr long max_attribute = 0xFF;

}  // namespace

knv_project_map::~knv_project_map() { clear(); }

// Gives back each reference the map owns. Pointers handed out by node_interface are borrowed, so
// they must not be used past this call. load_error_ is left as it is.
void knv_project_map::clear() {
    for (IqvProjectNode*& n : nodes_) {
        if (n) n->Release();
        n = nullptr;
    }
    nodes_.clear();
    if (directory_) directory_->Release();
    directory_ = nullptr;
    if (project_) project_->Release();
    project_ = nullptr;
}

bool knv_project_map::load(const char* project_path) {
    clear();
    load_error_.clear();
    // The result is dropped on purpose: text left by an earlier failure must not be reported as
    // the reason for this one.
    com_take_error_text();
    IqvProject* p = nullptr;
    if (FAILED(CoCreateInstance(CLSID_QvProject, nullptr, CLSCTX_INPROC_SERVER, IID_IqvProject, reinterpret_cast<void**>(&p))) || !p) {
        load_error_ = com_take_error_text();
        if (load_error_.empty()) load_error_ = "no project reader";
        return false;
    }
    BSTR path = bstr_from_narrow(project_path ? project_path : "");
    HRESULT hr = p->Load(path);
    SysFreeString(path);
    if (FAILED(hr)) {
        load_error_ = com_take_error_text();
        if (load_error_.empty()) {
            // Without a text from the reader the bare result code is the reason, so E_FAIL reads
            // "error 0x80004005".
            char code[32];
            std::snprintf(code, sizeof code, "error 0x%08X", static_cast<unsigned>(hr));
            load_error_ = code;
        }
        p->Release();
        return false;
    }
    // attach adds the map's own reference, so the one received from creation is released right
    // after.
    attach(p);
    p->Release();
    return true;
}

// The caller keeps its own reference and must hold it during the call, since the map adds a
// separate one.
void knv_project_map::attach(IqvProject* project) {
    clear();
    if (!project) return;
    project->AddRef();
    project_ = project;

    IUnknown* unk = nullptr;
    project_->GetDirectory(7, &unk);
    // Without a directory the map still works, but resolve_channel then accepts attributes only as
    // numbers.
    if (unk) {
        unk->QueryInterface(IID_IqvAttrDirectory, reinterpret_cast<void**>(&directory_));
        unk->Release();
    }
    int count = 0;
    // A count the runtime cannot mean (negative, or more nodes than a node
    // number can address) counts as a failed call.
    if (FAILED(project_->GetNodeCount(&count)) || count < 0 || count > max_nodes) count = 0;
    // Slots start as null and keep their place when a node cannot be fetched, so the index in
    // nodes_ stays the project's node number.
    nodes_.assign(static_cast<std::size_t>(count), nullptr);
    for (int i = 0; i < count; ++i) {
        IUnknown* n = nullptr;
        project_->GetNode(i, &n);
        if (n) {
            n->QueryInterface(IID_IqvProjectNode, reinterpret_cast<void**>(&nodes_[i]));
            n->Release();
        }
    }
}

int knv_project_map::node_count() { return static_cast<int>(nodes_.size()); }

IqvProjectNode* knv_project_map::valid_node(int node) const {
    if (node < 0 || node >= static_cast<int>(nodes_.size())) return nullptr;
    return nodes_[node];
}

IqvProjectNode* knv_project_map::node_interface(int node) { return valid_node(node); }

// A string is looked up as a name, and other values must convert to an integer. Both results pass
// valid_node, so with three nodes the number 3 gives -1, as does a node whose slot is null.
int knv_project_map::find_node(anyval_imp* node) {
    if (!node || !project_) return -1;
    int n = -1;
    if (std::string* name = node->get_string()) {
        BSTR b = bstr_from_narrow(*name);
        HRESULT hr = project_->FindNode(b, &n);
        SysFreeString(b);
        if (FAILED(hr)) return -1;
    } else {
        std::int32_t v;
        if (!node->get_int(v)) return -1;
        n = v;
    }
    return valid_node(n) ? n : -1;
}

// Failure is any negative result, not just -1: a negative number in the value comes back
// unchanged, so callers test for < 0. A number is checked for range only, not for existence. 65536
// is refused because as a WORD it would become object 0.
int knv_project_map::find_object(int node, anyval_imp* object) {
    IqvProjectNode* pn = valid_node(node);
    if (!pn || !object) return -1;
    if (std::string* name = object->get_string()) {
        int o = -1;
        BSTR b = bstr_from_narrow(*name);
        HRESULT hr = pn->FindObject(b, &o);
        SysFreeString(b);
        return FAILED(hr) || o > max_object ? -1 : o;
    }
    std::int32_t v;
    if (!object->get_int(v)) return -1;
    // A number that does not fit the runtime's 16 bits would name another object.
    return v > max_object ? -1 : v;
}

// Works from object to channel to attribute, because each channel lookup needs the object number.
// A null object means object 0, while a null channel or attribute fails. out is written only after
// every step has succeeded, so a failed call leaves it unchanged.
bool knv_project_map::resolve_channel(int node, anyval_imp* object, anyval_imp* channel, anyval_imp* attribute, knv_chan_addr* out) {
    IqvProjectNode* pn = valid_node(node);
    if (!pn || !channel || !out) return false;

    int obj = 0;
    if (object) {
        obj = find_object(node, object);
        if (obj < 0) return false;
    }
    if (obj > max_object) return false;

    int ch = -1;
    if (std::string* name = channel->get_string()) {
        BSTR b = bstr_from_narrow(*name);
        HRESULT hr = pn->FindChannel(b, static_cast<WORD>(obj), &ch);
        SysFreeString(b);
        if (FAILED(hr)) ch = -1;
    } else {
        std::int32_t v;
        if (!channel->get_int(v)) return false;
        ch = v;
    }
    if (ch < 0 || ch > max_channel) return false;

    // This call also tests a channel given as a number, which no lookup has seen so far. Bit 0 of
    // the type later decides whether current values are read as integers.
    BYTE type = 0;
    if (FAILED(pn->GetChannelType(static_cast<WORD>(obj), static_cast<WORD>(ch), &type))) return false;

    if (!attribute) return false;
    int attr = -1;
    if (std::string* name = attribute->get_string()) {
        if (directory_) {
            BSTR b = bstr_from_narrow(*name);
            HRESULT hr = directory_->FindAttr(b, &attr);
            SysFreeString(b);
            if (FAILED(hr)) attr = -1;
        }
    } else {
        std::int32_t v;
        if (!attribute->get_int(v)) return false;
        attr = v;
    }
    if (attr < 0 || attr > max_attribute) return false;

    // The node fits because attach admits at most max_nodes. Object and channel keep their 16 bits
    // but may turn negative: channel 40000 is stored as -25536 and becomes 40000 again when cast
    // to WORD.
    out->node = static_cast<std::int16_t>(node);
    out->object = static_cast<std::int16_t>(static_cast<std::uint16_t>(obj));
    out->channel = static_cast<std::int16_t>(static_cast<std::uint16_t>(ch));
    out->attribute = static_cast<std::uint8_t>(attr);
    out->type = type;
    return true;
}

// Empties out before anything can fail, so a name call that returns false leaves no old text
// behind.
IqvProjectNode* knv_project_map::address_node(const knv_chan_addr* address, std::string& out) const {
    out.clear();
    return address ? valid_node(address->node) : nullptr;
}

// Forms the whole body of a name call: it needs parameters called address and out, and the call
// passed in writes to the local text. The arguments are evaluated after address_node has ruled out
// a null address, so they may dereference it.
#define KNV_NAME_CALL(call)                    \
    IqvProjectNode* pn = address_node(address, out); \
    if (!pn) return false;                     \
    BSTR text = nullptr;                       \
    if (FAILED(pn->call)) {                    \
        SysFreeString(text);                   \
        return false;                          \
    }                                          \
    out = take_text(text);                     \
    return true

// The cast to WORD undoes the signed storage; channel -1 is passed as 65535, the object itself.
bool knv_project_map::channel_name(const knv_chan_addr* address, std::string& out) {
    KNV_NAME_CALL(GetChannelName(static_cast<WORD>(address->object), static_cast<WORD>(address->channel), &text));
}

bool knv_project_map::node_name(const knv_chan_addr* address, std::string& out) { KNV_NAME_CALL(GetName(&text)); }

bool knv_project_map::object_name(const knv_chan_addr* address, std::string& out) {
    KNV_NAME_CALL(GetObjectName(static_cast<WORD>(address->object), &text));
}

bool knv_project_map::channel_code(const knv_chan_addr* address, std::string& out) {
    KNV_NAME_CALL(GetChannelCode(static_cast<WORD>(address->object), static_cast<WORD>(address->channel),
                                 static_cast<BYTE>(address->attribute), &text));
}

bool knv_project_map::channel_unit(const knv_chan_addr* address, std::string& out) {
    KNV_NAME_CALL(GetChannelUnit(static_cast<WORD>(address->object), static_cast<WORD>(address->channel), &text));
}

#undef KNV_NAME_CALL

// Asks the directory of the addressed channel, not directory_, so the name is the one that channel
// gives to the attribute number.
bool knv_project_map::attr_name(const knv_chan_addr* address, std::string& out) {
    IqvProjectNode* pn = address_node(address, out);
    if (!pn) return false;
    IUnknown* unk = nullptr;
    pn->GetChannelObject(static_cast<WORD>(address->object), static_cast<WORD>(address->channel), 0, &unk);
    if (!unk) return false;
    IqvAttrDirectory* dir = nullptr;
    unk->QueryInterface(IID_IqvAttrDirectory, reinterpret_cast<void**>(&dir));
    unk->Release();
    if (!dir) return false;
    BSTR text = nullptr;
    HRESULT hr = dir->GetAttrName(static_cast<BYTE>(address->attribute), &text);
    dir->Release();
    if (FAILED(hr)) {
        SysFreeString(text);
        return false;
    }
    out = take_text(text);
    return true;
}

// The number goes straight to the project without valid_node. An empty host is a valid answer, so
// only the return value tells it from a failure.
bool knv_project_map::host_info(int node, knv_host_info* out) {
    if (!out) return false;
    out->host.clear();
    if (!project_) return false;
    BSTR text = nullptr;
    if (FAILED(project_->GetNodeHost(node, &text))) {
        SysFreeString(text);
        return false;
    }
    out->host = take_text(text);
    return true;
}
