// Printing of generated pages the way a browser prints them: the print thread
// hosts the web-browser control in a hidden window of its own, loads the
// task's master file into it and gives the print command without a dialog, to
// the default printer. The control (platform/browser) has the page rendered
// and printed by the print host program.
#pragma once

#include <atomic>
#include <string>

#include "platform/browser/browser.h"
#include "platform/browser/temp_folder.h"

// An event sink on a connection point. The sinks are members of the printer:
// Release never deletes.
class CEventHandler : public IDispatch {
public:
    CEventHandler() = default;
    CEventHandler(const CEventHandler&) = delete;
    CEventHandler& operator=(const CEventHandler&) = delete;

    HRESULT QueryInterface(REFIID riid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID lcid, void** info) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* arg_error) override;
    // Advises this sink on the source's connection point for the interface id
    // (disconnecting first); E_FAIL when any step fails, and nothing is kept.
    virtual HRESULT Connect(IUnknown* source, REFIID riid);
    virtual HRESULT Disconnect();
    virtual ~CEventHandler();

protected:
    std::atomic<ULONG> m_refs{1};
    DWORD m_cookie = 0;
    com_ptr<IConnectionPoint> m_point;
};

// Signals its event on DocumentComplete. The event is made by the printer.
class CBrowserEventHandler : public CEventHandler {
public:
    ~CBrowserEventHandler() override;
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* arg_error) override;
    HANDLE m_hEvent = nullptr;
};

// Signals its event once the print host is done with a printed page.
class CHTMLWindowEventHandler : public CEventHandler {
public:
    ~CHTMLWindowEventHandler() override;
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* arg_error) override;
    HANDLE m_hEvent = nullptr;
};

// The hidden window with the control; it lives on the print thread and only
// that thread touches it.
class qvdoc_printer {
public:
    qvdoc_printer();
    ~qvdoc_printer();
    qvdoc_printer(const qvdoc_printer&) = delete;
    qvdoc_printer& operator=(const qvdoc_printer&) = delete;

    // Makes the hidden window "HTMLPrinter" and, in it, the control.
    bool create();
    void close();
    // Loads a local page; true once the navigation started, whether or not the
    // page completed within the wait.
    bool load_document(const std::string& path);
    // Waits for the event while the thread's messages are dispatched; false
    // after ms milliseconds (INFINITE: no limit) or without a control.
    bool wait_for(DWORD ms, HANDLE event);
    // Prints the loaded page to the default printer.
    bool print_document();

    bool has_control() const { return static_cast<bool>(m_pBrowser); }
    // Why the last load or print failed, as the control tells it.
    std::string last_error() const;
    // The private folder of the print step's temporary files.
    const std::string& temp_folder() const { return m_temp.path(); }

    // The print host program: PAGEWELL_PRINTHOST when set, else "printhost"
    // beside the executable, else the one of the build tree.
    static std::string print_host_program();

    static constexpr const char* k_window_title = "HTMLPrinter";
    static constexpr DWORD k_document_wait_ms = 10000;
    static constexpr DWORD k_print_wait_ms = 10000;
    static constexpr LONG k_navigate_flags = navNoHistory | navNoReadFromCache | navNoWriteToCache;

private:
    static LRESULT window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT ProcessWindowMessage(UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT on_create();

    HWND m_hWnd = nullptr;
    HWND m_hWndHost = nullptr;
    CBrowserEventHandler m_browser_events;
    CHTMLWindowEventHandler m_window_events;
    com_ptr<IWebBrowser2> m_pBrowser;
    private_temp_folder m_temp;
    bool m_temp_recorded = false;  // made in a fallback place
};
