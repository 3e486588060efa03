// The COM-like object layer: result codes, identifiers, IUnknown and its smart
// pointer, BSTR, the VARIANT/SAFEARRAY subset, connection points and the class
// registry behind CoCreateInstance.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using BOOL = int;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// 100 ns units since 1601-01-01 UTC, in two 32-bit halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

constexpr HRESULT hresult_of(std::uint32_t v) noexcept { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hresult_of(0x80004001u);
constexpr HRESULT E_NOINTERFACE = hresult_of(0x80004002u);
constexpr HRESULT E_POINTER = hresult_of(0x80004003u);
constexpr HRESULT E_ABORT = hresult_of(0x80004004u);
constexpr HRESULT E_FAIL = hresult_of(0x80004005u);
constexpr HRESULT E_UNEXPECTED = hresult_of(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = hresult_of(0x80070005u);
constexpr HRESULT E_HANDLE = hresult_of(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = hresult_of(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = hresult_of(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = hresult_of(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = hresult_of(0x80040154u);
constexpr HRESULT CONNECT_E_NOCONNECTION = hresult_of(0x80040200u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = hresult_of(0x80040202u);
constexpr HRESULT CO_S_NOTALLINTERFACES = hresult_of(0x00080012u);
constexpr HRESULT RPC_E_TIMEOUT = hresult_of(0x8001011Fu);
constexpr HRESULT CO_E_CLASSSTRING = hresult_of(0x800401F3u);

constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) noexcept {
    return code == 0 ? S_OK : hresult_of((code & 0xFFFFu) | (7u << 16) | 0x80000000u);
}
// What a creation on a host answers when no server can be reached there.
constexpr HRESULT HR_RPC_SERVER_UNAVAILABLE = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

constexpr bool SUCCEEDED(HRESULT hr) noexcept { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) noexcept { return hr < 0; }

// ---------------------------------------------------------------- identifiers

struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    friend constexpr bool operator==(const GUID& a, const GUID& b) noexcept {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return false;
        return true;
    }
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

namespace com_detail {
constexpr int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace com_detail

// Strict braced form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", exactly 38
// characters, hex digits in either case, nothing before or after.
constexpr bool guid_parse(std::string_view text, GUID& out) noexcept {
    out = GUID{};
    if (text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
    if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
    std::uint8_t bytes[16] = {};
    int b = 0;
    for (std::size_t i = 1; i < 37;) {
        if (text[i] == '-') { ++i; continue; }
        int hi = com_detail::hex_digit(text[i]);
        int lo = com_detail::hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0 || text[i + 1] == '-') return false;
        bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    if (b != 16) return false;
    out.Data1 = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
    out.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    out.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) out.Data4[i] = bytes[8 + i];
    return true;
}

// For identifiers written into the source: a malformed text stops the build.
consteval GUID guid_literal(const char* text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    GUID g;
    if (!guid_parse(std::string_view(text, n), g)) throw "malformed GUID literal";
    return g;
}

// Upper-case braced form.
std::string guid_to_string(const GUID& g);

// The layer's own identifiers: nothing outside this system speaks to its objects.
inline constexpr IID IID_IUnknown = guid_literal("{9BF1E53E-5CE6-4B83-B7F3-D224879CF5CB}");
inline constexpr IID IID_IConnectionPointContainer = guid_literal("{C56EB242-B02B-4A13-9B0B-90DEA2FDA9B4}");
inline constexpr IID IID_IConnectionPoint = guid_literal("{7B6450C7-D59F-4E6B-91A3-15A375381F4B}");

// ---------------------------------------------------------------- IUnknown

struct IUnknown {
    static constexpr const IID& iid = IID_IUnknown;
    virtual HRESULT QueryInterface(REFIID riid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

// Holder of one interface reference.
template <class T>
class com_ptr {
public:
    com_ptr() noexcept = default;
    com_ptr(std::nullptr_t) noexcept {}
    // Shares p (adds a reference).
    explicit com_ptr(T* p) noexcept : p_(p) { if (p_) p_->AddRef(); }
    com_ptr(const com_ptr& o) noexcept : p_(o.p_) { if (p_) p_->AddRef(); }
    com_ptr(com_ptr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~com_ptr() { reset(); }

    com_ptr& operator=(const com_ptr& o) noexcept { assign(o.p_); return *this; }
    com_ptr& operator=(com_ptr&& o) noexcept {
        if (this != &o) { T* old = p_; p_ = o.p_; o.p_ = nullptr; if (old) old->Release(); }
        return *this;
    }
    com_ptr& operator=(std::nullptr_t) noexcept { reset(); return *this; }

    // Takes over a reference that the caller owns.
    void attach(T* p) noexcept { T* old = p_; p_ = p; if (old) old->Release(); }
    T* detach() noexcept { T* p = p_; p_ = nullptr; return p; }
    void assign(T* p) noexcept { if (p) p->AddRef(); T* old = p_; p_ = p; if (old) old->Release(); }
    void reset() noexcept { T* old = p_; p_ = nullptr; if (old) old->Release(); }
    // Out-parameter slot: releases what is held first.
    T** put() noexcept { reset(); return &p_; }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Asks the held object for another interface.
    template <class U>
    HRESULT query(com_ptr<U>& out) const noexcept {
        out.reset();
        if (!p_) return E_POINTER;
        return p_->QueryInterface(U::iid, out.put_void());
    }

private:
    T* p_ = nullptr;
};

// Asks any object for interface U; null on failure.
template <class U, class T>
com_ptr<U> com_query(T* p) noexcept {
    com_ptr<U> out;
    if (p) p->QueryInterface(U::iid, out.put_void());
    return out;
}

// Base of the objects this system implements: one atomic count starting at 1,
// QueryInterface over the listed interfaces (the first one also answers IUnknown).
template <class First, class... Rest>
class com_object : public First, public Rest... {
public:
    com_object() = default;
    com_object(const com_object&) = delete;
    com_object& operator=(const com_object&) = delete;
    virtual ~com_object() = default;

    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (riid == IID_IUnknown) {
            *out = static_cast<IUnknown*>(static_cast<First*>(this));
        } else if (!find_interface<First, Rest...>(riid, out)) {
            *out = query_extra(riid);
            if (!*out) return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }
    IUnknown* unknown() noexcept { return static_cast<IUnknown*>(static_cast<First*>(this)); }

protected:
    // Further interfaces a derived class answers (without adding a reference).
    virtual void* query_extra(REFIID) { return nullptr; }

private:
    template <class I, class... More>
    bool find_interface(REFIID riid, void** out) {
        if (riid == I::iid) { *out = static_cast<I*>(this); return true; }
        if constexpr (sizeof...(More) > 0) return find_interface<More...>(riid, out);
        return false;
    }
    std::atomic<ULONG> refs_{1};
};

// ---------------------------------------------------------------- BSTR

// Length-prefixed UTF-16 with a terminating zero; null is a valid empty string.
using BSTR = OLECHAR*;

BSTR SysAllocString(LPCOLESTR text);
BSTR SysAllocStringLen(LPCOLESTR text, UINT length);
void SysFreeString(BSTR s);
UINT SysStringLen(BSTR s);
UINT SysStringByteLen(BSTR s);
// Number of BSTRs allocated and not yet freed in this process.
long bstr_live_count();

// Conversions with the process's narrow charset.
BSTR bstr_from_narrow(std::string_view text);
BSTR bstr_from_wide(std::u16string_view text);
std::string bstr_to_narrow(BSTR s);
std::u16string_view bstr_view(BSTR s);

// Owns one BSTR: frees it on destruction; put() is the out-parameter slot.
class bstr_holder {
public:
    bstr_holder() noexcept = default;
    explicit bstr_holder(BSTR s) noexcept : s_(s) {}
    ~bstr_holder() { SysFreeString(s_); }
    bstr_holder(const bstr_holder&) = delete;
    bstr_holder& operator=(const bstr_holder&) = delete;
    BSTR* put() noexcept { SysFreeString(s_); s_ = nullptr; return &s_; }
    BSTR get() const noexcept { return s_; }
    BSTR detach() noexcept { BSTR s = s_; s_ = nullptr; return s; }
    std::string narrow() const { return bstr_to_narrow(s_); }

private:
    BSTR s_ = nullptr;
};

// ---------------------------------------------------------------- VARIANT

enum VARENUM : std::uint16_t {
    VT_EMPTY = 0,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_UNKNOWN = 13,
    VT_UI1 = 17,
    VT_ARRAY = 0x2000,
};
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct SAFEARRAY;

struct VARIANT {
    VARTYPE vt;
    union {
        std::int16_t iVal;
        std::int32_t lVal;
        float fltVal;
        double dblVal;
        std::int16_t boolVal;
        std::uint8_t bVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        SAFEARRAY* parray;
    };
};

void VariantInit(VARIANT* v);
// Frees what the variant owns (string, interface reference, array) and empties it.
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

// One-dimensional arrays of the element types above.
struct SAFEARRAY {
    VARTYPE vt;
    LONG lower_bound;
    ULONG count;
    ULONG element_size;
    ULONG locks;
    void* data;
};

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG count);
HRESULT SafeArrayDestroy(SAFEARRAY* a);
HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* a);
HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* out);
HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* out);

// ---------------------------------------------------------------- connection points

struct IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
    static constexpr const IID& iid = IID_IConnectionPoint;
    virtual HRESULT GetConnectionInterface(IID* out) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;

protected:
    ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
    static constexpr const IID& iid = IID_IConnectionPointContainer;
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

// A connection point embedded in its container: its count is the container's,
// so the point never outlives the object whose events it carries.
class com_connection_point final : public IConnectionPoint {
public:
    com_connection_point(IConnectionPointContainer* owner, const IID& sink_iid) : owner_(owner), sink_iid_(sink_iid) {}
    ~com_connection_point() { unadvise_all(); }
    com_connection_point(const com_connection_point&) = delete;
    com_connection_point& operator=(const com_connection_point&) = delete;

    HRESULT QueryInterface(REFIID riid, void** out) override;
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }
    HRESULT GetConnectionInterface(IID* out) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;

    const IID& sink_iid() const noexcept { return sink_iid_; }
    // The advised sinks (each asked for the sink interface), each with a reference the caller releases.
    std::vector<IUnknown*> sinks();
    std::size_t sink_count();
    void unadvise_all();

private:
    IConnectionPointContainer* owner_;
    IID sink_iid_;
    std::vector<std::pair<DWORD, IUnknown*>> sinks_;
    DWORD next_cookie_ = 1;
    std::mutex lock_;
};

// ---------------------------------------------------------------- creation

enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_SERVER = 0x15,
};

struct COSERVERINFO {
    DWORD dwReserved1;
    LPCOLESTR pwszName;
    void* pAuthInfo;
    DWORD dwReserved2;
};

struct MULTI_QI {
    const IID* pIID;
    IUnknown* pItf;
    HRESULT hr;
};

// Makes a new object of a class and answers it asked for riid.
using com_class_factory = std::function<HRESULT(REFIID riid, void** out)>;
// Makes an object of a class on a named host.
using com_remote_factory = std::function<HRESULT(std::u16string_view host, REFCLSID clsid, REFIID riid, void** out)>;

// The class registry (process-wide).
void com_register_class(REFCLSID clsid, com_class_factory factory);
void com_unregister_class(REFCLSID clsid);
// Remote creation; an empty function restores the default, which answers as
// an unreachable RPC server does.
void com_set_remote_factory(com_remote_factory factory);

HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD model);
void CoUninitialize();
HRESULT OleInitialize(void* reserved);
void OleUninitialize();

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** out);
HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server, DWORD count, MULTI_QI* results);

void* CoTaskMemAlloc(std::size_t size);
void CoTaskMemFree(void* p);

// Runs a call on another thread's apartment: it is posted to that thread's
// message queue and runs when that thread dispatches its messages. False when
// the thread has no message queue.
bool com_post_to_apartment(DWORD thread_id, std::function<void()> call);
