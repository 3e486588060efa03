// The web-browser control as we provide it: a COM-like object that loads a
// local page and prints it, behind the interfaces a host of the control uses
// (navigate, print command, document and its window, event connection points).
// Pages are loaded and printed by the print host program (tools/printhost) in a
// process of its own; its answers arrive as the control's events. Events are
// delivered on the print host's reader thread: a sink must be thread-safe
// (setting an event is).
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/com/kernel.h"

using DISPID = LONG;
using LCID = DWORD;

struct DISPPARAMS {
    VARIANT* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};
struct EXCEPINFO;

inline constexpr IID IID_IDispatch = guid_literal("{7FE8F300-07B7-4C23-913B-EB5E589E4FB2}");
inline constexpr IID IID_IWebBrowser2 = guid_literal("{58A34A93-93FC-4E54-8F24-F56FCB4E512F}");
inline constexpr IID IID_IHTMLDocument2 = guid_literal("{6491C95F-9019-4DF1-8623-4A2C721C3104}");
inline constexpr IID IID_IHTMLWindow2 = guid_literal("{B556D528-C853-4B6B-9F0C-97B6A7DF937B}");
// Event interfaces (dispatch interfaces the sinks implement).
inline constexpr IID DIID_DWebBrowserEvents2 = guid_literal("{A2461B5D-1338-4CF1-B455-094BC984BD1D}");
inline constexpr IID DIID_HTMLWindowEvents2 = guid_literal("{C8213C93-C0D9-4A96-BF23-D053183E9F97}");
// The control's class id, in its braced text form the host window is given.
inline constexpr const char* k_web_browser_clsid_text = "{47CE8F6B-CCF6-4FD9-81FB-09609EA72ACB}";

// DWebBrowserEvents2
constexpr DISPID DISPID_DOCUMENTCOMPLETE = 259;
// HTMLWindowEvents2: after a print command, once the print host has finished
// with the page (it has ended, so its files are closed).
constexpr DISPID DISPID_HTMLWINDOWEVENTS2_ONAFTERPRINT = 1025;

// Navigate2 flags.
enum : LONG { navNoHistory = 0x2, navNoReadFromCache = 0x4, navNoWriteToCache = 0x8 };

enum OLECMDID : LONG { OLECMDID_PRINT = 6 };
enum OLECMDEXECOPT : LONG { OLECMDEXECOPT_DODEFAULT = 0, OLECMDEXECOPT_PROMPTUSER = 1, OLECMDEXECOPT_DONTPROMPTUSER = 2 };

struct IDispatch : IUnknown {
    static constexpr const IID& iid = IID_IDispatch;
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, void** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* exception, UINT* arg_error) = 0;

protected:
    ~IDispatch() = default;
};

struct IHTMLWindow2 : IDispatch {
    static constexpr const IID& iid = IID_IHTMLWindow2;

protected:
    ~IHTMLWindow2() = default;
};

struct IHTMLDocument2 : IDispatch {
    static constexpr const IID& iid = IID_IHTMLDocument2;
    virtual HRESULT get_parentWindow(IHTMLWindow2** out) = 0;

protected:
    ~IHTMLDocument2() = default;
};

struct IWebBrowser2 : IDispatch {
    static constexpr const IID& iid = IID_IWebBrowser2;
    // url: a BSTR "file://PATH" of a local page; flags: VT_I4 (nav... bits) or null.
    // Fails at once when the page cannot be read or the print host cannot start.
    virtual HRESULT Navigate2(VARIANT* url, VARIANT* flags, VARIANT* target, VARIANT* post_data, VARIANT* headers) = 0;
    // OLECMDID_PRINT: prints the loaded page to the default printer; returns once
    // the print host has answered (S_OK: the printer accepted the job).
    virtual HRESULT ExecWB(OLECMDID command, OLECMDEXECOPT option, VARIANT* in, VARIANT* out) = 0;
    // The page of the last navigation; E_FAIL before the first.
    virtual HRESULT get_Document(IDispatch** out) = 0;

protected:
    ~IWebBrowser2() = default;
};

// What the control needs to know: the print host program and the private
// folder its files go to (the caller clears and removes that folder).
struct browser_host_options {
    std::string program;
    std::string temp_folder;
    // The print host prints what has loaded when the page is not complete by then.
    DWORD load_timeout_ms = 10000;
    // After that, how long it may take to render and hand the job to CUPS
    // before it is ended and the print counts as failed (a 10,000-row table,
    // 264 pages, takes about 7 s).
    DWORD answer_timeout_ms = 60000;
};

// The host window of the control: a child of parent (a window of the calling
// thread) that creates the control named by its class id text. Null when the
// class is not the web-browser control or the control cannot be made (no print
// host program, no folder).
HWND browser_create_host_window(HWND parent, const char* clsid_text, const browser_host_options& options);
// The control of a host window, with a reference for the caller.
HRESULT browser_host_get_control(HWND host, IUnknown** out);
// Destroys the host window and lets go of its reference to the control.
BOOL browser_destroy_host_window(HWND host);
// Why the last operation of a control failed (the print host's reason, or ours).
std::string browser_last_error(IUnknown* control);
