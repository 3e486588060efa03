/*
 * Provides the COM basics used in this program: counted strings, VARIANT values, one-dimensional
 * arrays, connection points, and creation of objects by class id. Strings, variants and arrays own
 * what they hold, so copying duplicates strings and arrays and adds a reference to interfaces, and
 * clearing undoes this. Classes are created through factories kept in a process-wide registry
 * under one lock; factories are copied out and called without it. Connection points keep to the
 * same habit: sinks are queried and released outside their lock. Initialisation counts and error
 * texts are per thread.
 */
#include "platform/com/com.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/charset.h"

std::string guid_to_string(const GUID& g) {
    // The text has 38 characters (32 hex digits, 4 hyphens, 2 braces), 39 with the terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1), unsigned(g.Data2),
                  unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buf;
}

// ---------------------------------------------------------------- BSTR

namespace {
std::atomic<long> g_bstr_live{0};
// The byte length sits in the 4 bytes before the characters.
constexpr std::size_t bstr_prefix = sizeof(std::uint32_t);
}  // namespace

// Memory is laid out as a 4-byte length, the characters and a terminator; the caller gets the
// address of the characters. Three characters take 4 + 6 + 2 = 12 bytes, with 6 as the stored
// length. Null text gives zeroed characters for the caller to fill.
BSTR SysAllocStringLen(LPCOLESTR text, UINT length) {
    // The byte count must fit the 32-bit prefix.
    if (length > (std::numeric_limits<std::uint32_t>::max() - 8) / sizeof(OLECHAR)) return nullptr;
    std::size_t bytes = std::size_t(length) * sizeof(OLECHAR);
    auto* mem = static_cast<unsigned char*>(std::malloc(bstr_prefix + bytes + sizeof(OLECHAR)));
    if (!mem) return nullptr;
    std::uint32_t prefix = static_cast<std::uint32_t>(bytes);
    std::memcpy(mem, &prefix, bstr_prefix);
    auto* s = reinterpret_cast<OLECHAR*>(mem + bstr_prefix);
    if (text)
        std::memcpy(s, text, bytes);
    else
        std::memset(s, 0, bytes);
    s[length] = 0;
    g_bstr_live.fetch_add(1, std::memory_order_relaxed);
    return s;
}

BSTR SysAllocString(LPCOLESTR text) {
    if (!text) return nullptr;
    UINT n = 0;
    while (text[n]) ++n;
    return SysAllocStringLen(text, n);
}

// Steps back over the length to the address malloc returned, so s must come from the allocators
// above.
void SysFreeString(BSTR s) {
    if (!s) return;
    g_bstr_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(reinterpret_cast<unsigned char*>(s) - bstr_prefix);
}

UINT SysStringByteLen(BSTR s) {
    if (!s) return 0;
    std::uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<unsigned char*>(s) - bstr_prefix, bstr_prefix);
    return prefix;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(OLECHAR); }

long bstr_live_count() { return g_bstr_live.load(std::memory_order_relaxed); }

// An empty view gives an allocated empty string, not null.
BSTR bstr_from_wide(std::u16string_view text) {
    if (text.size() > std::numeric_limits<UINT>::max()) return nullptr;
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

BSTR bstr_from_narrow(std::string_view text) { return bstr_from_wide(narrow_to_wide(text)); }

// Takes the stored length and not the first zero, so embedded zeros are kept. The view points into
// s and must not be used after s is freed.
std::u16string_view bstr_view(BSTR s) { return s ? std::u16string_view(s, SysStringLen(s)) : std::u16string_view(); }

std::string bstr_to_narrow(BSTR s) { return wide_to_narrow(bstr_view(s)); }

// ---------------------------------------------------------------- VARIANT

void VariantInit(VARIANT* v) {
    if (!v) return;
    // Overwrites without releasing, so a variant that owns something goes through VariantClear.
    std::memset(static_cast<void*>(v), 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_POINTER;
    // VT_ARRAY is a bit on top of the element type, so it is tested first: VT_ARRAY | VT_BSTR
    // holds parray, not bstrVal.
    if (v->vt & VT_ARRAY) {
        SafeArrayDestroy(v->parray);
    } else if (v->vt == VT_BSTR) {
        SysFreeString(v->bstrVal);
    } else if (v->vt == VT_UNKNOWN) {
        if (v->punkVal) v->punkVal->Release();
    }
    VariantInit(v);
    return S_OK;
}

namespace {
// 0 marks a type that cannot be an array element here; SafeArrayCreateVector then returns null.
ULONG element_size_of(VARTYPE vt) {
    switch (vt) {
    case VT_I2: case VT_BOOL: return 2;
    case VT_I4: case VT_R4: return 4;
    case VT_R8: return 8;
    case VT_UI1: return 1;
    case VT_BSTR: return sizeof(BSTR);
    case VT_UNKNOWN: return sizeof(IUnknown*);
    case VT_EMPTY: default: return 0;
    }
}

// The new array starts zeroed, so when a string copy fails midway SafeArrayDestroy can free it:
// the slots not reached are null.
SAFEARRAY* copy_array(const SAFEARRAY* a) {
    SAFEARRAY* c = SafeArrayCreateVector(a->vt, a->lower_bound, a->count);
    if (!c) return nullptr;
    if (a->vt == VT_BSTR) {
        auto* from = static_cast<BSTR*>(a->data);
        auto* to = static_cast<BSTR*>(c->data);
        for (ULONG i = 0; i < a->count; ++i) {
            if (from[i] && !(to[i] = bstr_from_wide(bstr_view(from[i])))) { SafeArrayDestroy(c); return nullptr; }
        }
    } else if (a->vt == VT_UNKNOWN) {
        auto* from = static_cast<IUnknown**>(a->data);
        auto* to = static_cast<IUnknown**>(c->data);
        for (ULONG i = 0; i < a->count; ++i)
            if ((to[i] = from[i])) to[i]->AddRef();
    } else if (a->count) {
        std::memcpy(c->data, a->data, std::size_t(a->count) * a->element_size);
    }
    return c;
}
}  // namespace

// Everything that can fail happens on tmp, so dest is unchanged when memory runs out.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_POINTER;
    if (dest == src) return S_OK;
    VARIANT tmp = *src;
    if (src->vt & VT_ARRAY) {
        if (src->parray && !(tmp.parray = copy_array(src->parray))) return E_OUTOFMEMORY;
    } else if (src->vt == VT_BSTR) {
        if (src->bstrVal && !(tmp.bstrVal = bstr_from_wide(bstr_view(src->bstrVal)))) return E_OUTOFMEMORY;
    } else if (src->vt == VT_UNKNOWN) {
        if (tmp.punkVal) tmp.punkVal->AddRef();
    }
    // dest is cleared only after the new value has its own copy or reference; if both hold the
    // same object, its count cannot fall to zero in between.
    VariantClear(dest);
    *dest = tmp;
    return S_OK;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG count) {
    ULONG size = element_size_of(vt);
    if (size == 0) return nullptr;
    // Keeps the byte size within 32 bits: for 8-byte elements at most 536,870,911 of them.
    if (count > std::numeric_limits<std::uint32_t>::max() / size) return nullptr;
    auto* a = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
    if (!a) return nullptr;
    a->vt = vt;
    a->lower_bound = lower_bound;
    a->count = count;
    a->element_size = size;
    // An empty array still gets one element's worth of memory, so null here means out of memory.
    a->data = std::calloc(count ? count : 1, size);
    if (!a->data) { std::free(a); return nullptr; }
    return a;
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
    if (!a) return S_OK;
    // Someone still has the data pointer from SafeArrayAccessData; each such call needs its
    // SafeArrayUnaccessData before the array can go.
    if (a->locks) return hresult_of(0x8002000Du);  // the array is locked
    if (a->vt == VT_BSTR) {
        auto* p = static_cast<BSTR*>(a->data);
        for (ULONG i = 0; i < a->count; ++i) SysFreeString(p[i]);
    } else if (a->vt == VT_UNKNOWN) {
        auto* p = static_cast<IUnknown**>(a->data);
        for (ULONG i = 0; i < a->count; ++i)
            if (p[i]) p[i]->Release();
    }
    std::free(a->data);
    std::free(a);
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
    if (!a || !data) return E_INVALIDARG;
    ++a->locks;
    *data = a->data;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) {
    if (!a || a->locks == 0) return E_UNEXPECTED;
    --a->locks;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* out) {
    if (!a || !out || dim != 1) return E_INVALIDARG;
    *out = a->lower_bound;
    return S_OK;
}

// Bounds are inclusive: lower bound 5 with 3 elements gives 7, and an empty array from 0 gives -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* out) {
    if (!a || !out || dim != 1) return E_INVALIDARG;
    *out = static_cast<LONG>(static_cast<std::int64_t>(a->lower_bound) + a->count - 1);
    return S_OK;
}

// ---------------------------------------------------------------- connection points

HRESULT com_connection_point::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *out = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT com_connection_point::GetConnectionInterface(IID* out) {
    if (!out) return E_POINTER;
    *out = sink_iid_;
    return S_OK;
}

HRESULT com_connection_point::GetConnectionPointContainer(IConnectionPointContainer** out) {
    if (!out) return E_POINTER;
    *out = owner_;
    owner_->AddRef();
    return S_OK;
}

// The sink is queried before the lock is taken, so its code does not run under it. The reference
// from that query is the one sinks_ keeps until Unadvise or unadvise_all.
HRESULT com_connection_point::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    void* typed = nullptr;
    if (FAILED(sink->QueryInterface(sink_iid_, &typed)) || !typed) return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> g(lock_);
    DWORD c = next_cookie_++;
    sinks_.emplace_back(c, static_cast<IUnknown*>(typed));
    *cookie = c;
    return S_OK;
}

// The entry leaves the list under the lock, but Release waits until after it: the last release may
// run a sink's destructor, which could call back into this point.
HRESULT com_connection_point::Unadvise(DWORD cookie) {
    IUnknown* gone = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
            if (it->first == cookie) {
                gone = it->second;
                sinks_.erase(it);
                break;
            }
        }
    }
    if (!gone) return CONNECT_E_NOCONNECTION;
    gone->Release();
    return S_OK;
}

// The caller must release each returned pointer. Until then an Unadvise on another thread cannot
// destroy the sink.
std::vector<IUnknown*> com_connection_point::sinks() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<IUnknown*> out;
    out.reserve(sinks_.size());
    for (auto& s : sinks_) {
        s.second->AddRef();
        out.push_back(s.second);
    }
    return out;
}

std::size_t com_connection_point::sink_count() {
    std::lock_guard<std::mutex> g(lock_);
    return sinks_.size();
}

void com_connection_point::unadvise_all() {
    std::vector<std::pair<DWORD, IUnknown*>> gone;
    {
        std::lock_guard<std::mutex> g(lock_);
        gone.swap(sinks_);
    }
    for (auto& s : gone) s.second->Release();
}

// ---------------------------------------------------------------- creation

namespace {
struct class_registry {
    std::mutex lock;
    std::vector<std::pair<CLSID, com_class_factory>> classes;
    com_remote_factory remote;
};

class_registry& registry() {
    // Lives for the whole process, so creation works from static destructors too.
    static class_registry* r = new class_registry;
    return *r;
}

// Returns a copy, or an empty function for an unknown class. The factory then runs without the
// lock, so it may create or register other classes itself.
com_class_factory find_factory(REFCLSID clsid) {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto& c : r.classes)
        if (c.first == clsid) return c.second;
    return {};
}

thread_local int t_com_init = 0;
}  // namespace

// A second registration of a class id replaces the first.
void com_register_class(REFCLSID clsid, com_class_factory factory) {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto& c : r.classes) {
        if (c.first == clsid) {
            c.second = std::move(factory);
            return;
        }
    }
    r.classes.emplace_back(clsid, std::move(factory));
}

void com_unregister_class(REFCLSID clsid) {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto it = r.classes.begin(); it != r.classes.end(); ++it) {
        if (it->first == clsid) {
            r.classes.erase(it);
            return;
        }
    }
}

namespace {
thread_local std::string t_error_text;
}  // namespace

void com_set_error_text(std::string text) { t_error_text = std::move(text); }

std::string com_take_error_text() {
    std::string t = std::move(t_error_text);
    // A moved-from string has unspecified content, so it is cleared: the text can be taken once.
    t_error_text.clear();
    return t;
}

void com_set_remote_factory(com_remote_factory factory) {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.remote = std::move(factory);
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, 2); }
// Just counts nested calls: the first on a thread gives S_OK, further ones S_FALSE. OleInitialize
// ends up here too and shares the count.
HRESULT CoInitializeEx(void*, DWORD) { return t_com_init++ == 0 ? S_OK : S_FALSE; }
void CoUninitialize() {
    if (t_com_init > 0) --t_com_init;
}
HRESULT OleInitialize(void* reserved) { return CoInitialize(reserved); }
void OleUninitialize() { CoUninitialize(); }

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if ((context & CLSCTX_SERVER) == 0 && (context & CLSCTX_INPROC_HANDLER) == 0) return E_INVALIDARG;
    com_class_factory f = find_factory(clsid);
    if (!f) return REGDB_E_CLASSNOTREG;
    HRESULT hr = f(riid, out);
    // Callers may rely on a null pointer after failure, whatever the factory wrote.
    if (FAILED(hr)) *out = nullptr;
    return hr;
}

// Creates the object once as IUnknown and then asks it for each listed interface. With 3 asked for
// and 2 found the result is CO_S_NOTALLINTERFACES; with none it is E_NOINTERFACE, and each entry
// has its own hr.
HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server, DWORD count, MULTI_QI* results) {
    if (!results || count == 0) return E_INVALIDARG;
    for (DWORD i = 0; i < count; ++i) {
        results[i].pItf = nullptr;
        results[i].hr = E_NOINTERFACE;
    }
    auto fail_all = [&](HRESULT hr) {
        for (DWORD i = 0; i < count; ++i) results[i].hr = hr;
        return hr;
    };
    for (DWORD i = 0; i < count; ++i)
        if (!results[i].pIID) return fail_all(E_INVALIDARG);
    if (outer) return fail_all(CLASS_E_NOAGGREGATION);

    IUnknown* unk = nullptr;
    HRESULT hr;
    if (server && server->pwszName && server->pwszName[0]) {
        std::u16string_view host(server->pwszName);
        com_remote_factory remote;
        {
            auto& r = registry();
            std::lock_guard<std::mutex> g(r.lock);
            remote = r.remote;
        }
        hr = remote ? remote(host, clsid, IID_IUnknown, reinterpret_cast<void**>(&unk)) : HR_RPC_SERVER_UNAVAILABLE;
    } else {
        // A context of 0 would be refused by CoCreateInstance, so it is turned into CLSCTX_SERVER.
        hr = CoCreateInstance(clsid, nullptr, context ? context : DWORD(CLSCTX_SERVER), IID_IUnknown, reinterpret_cast<void**>(&unk));
    }
    if (FAILED(hr) || !unk) {
        if (unk) unk->Release();
        return fail_all(FAILED(hr) ? hr : E_NOINTERFACE);
    }
    DWORD got = 0;
    for (DWORD i = 0; i < count; ++i) {
        void* p = nullptr;
        results[i].hr = unk->QueryInterface(*results[i].pIID, &p);
        if (SUCCEEDED(results[i].hr) && p) {
            results[i].pItf = static_cast<IUnknown*>(p);
            ++got;
        } else {
            results[i].pItf = nullptr;
            if (SUCCEEDED(results[i].hr)) results[i].hr = E_NOINTERFACE;
        }
    }
    // The interfaces handed out hold their own references; without any, the object goes away here.
    unk->Release();
    if (got == count) return S_OK;
    return got ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
}

// malloc(0) may return null, so asking for 1 byte keeps null for out of memory.
void* CoTaskMemAlloc(std::size_t size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(void* p) { std::free(p); }
