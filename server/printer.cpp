/*
 * Prints a local page through a browser control hosted in a window that is never shown. create
 * makes the window, the temporary folder and the control, and connects a sink to the control's
 * events. load_document then navigates and waits for completion, and print_document gives the
 * print command and waits for the after-print event. Both waits run in wait_for, which dispatches
 * the thread's messages until a sink's Invoke sets the event handle. Without a successful create,
 * loading and printing return false; close takes down what create made.
 */
#include "server/printer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "server/temp_files.h"

namespace {

constexpr UINT WM_CREATE = 0x0001;

}  // namespace

// ---------------------------------------------------------------- event sinks

CEventHandler::~CEventHandler() { Disconnect(); }

// Answers for IUnknown and IDispatch alone; another id, an event interface's included, gets
// E_NOINTERFACE and a null pointer. The pointer given out carries its own reference, as COM
// requires, so the caller has to release it.
HRESULT CEventHandler::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG CEventHandler::AddRef() { return m_refs.fetch_add(1) + 1; }

// Counts down but stops at zero. The exchange succeeds only while the count is still n, and a
// failed one reloads n, so threads releasing together each take off one and a surplus call cannot
// wrap the unsigned count: from 1 the result is 0, and from 0 it is 0 again.
ULONG CEventHandler::Release() {
    ULONG n = m_refs.load();
    while (n != 0 && !m_refs.compare_exchange_weak(n, n - 1)) {
    }
    return n == 0 ? 0 : n - 1;
}

HRESULT CEventHandler::GetTypeInfoCount(UINT*) { return E_NOTIMPL; }
HRESULT CEventHandler::GetTypeInfo(UINT, LCID, void**) { return E_NOTIMPL; }
HRESULT CEventHandler::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
HRESULT CEventHandler::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) { return S_OK; }

HRESULT CEventHandler::Connect(IUnknown* source, REFIID riid) {
    Disconnect();
    if (!source) return E_FAIL;
    com_ptr<IConnectionPointContainer> container = com_query<IConnectionPointContainer>(source);
    if (!container) return E_FAIL;
    com_ptr<IConnectionPoint> point;
    if (FAILED(container->FindConnectionPoint(riid, point.put())) || !point) return E_FAIL;
    DWORD cookie = 0;
    // A cookie of 0 counts as a failure because Disconnect reads 0 as not connected. The members
    // are set only after this step, so a failed Connect leaves the sink disconnected.
    if (FAILED(point->Advise(static_cast<IDispatch*>(this), &cookie)) || cookie == 0) return E_FAIL;
    m_point = std::move(point);
    m_cookie = cookie;
    return S_OK;
}

// May be called repeatedly: the cookie returns to 0, so a second call does nothing. Connect, close
// and the destructors rely on that.
HRESULT CEventHandler::Disconnect() {
    if (m_cookie && m_point) {
        m_point->Unadvise(m_cookie);
        m_cookie = 0;
        m_point.reset();
    }
    return S_OK;
}

CBrowserEventHandler::~CBrowserEventHandler() {
    // Has to come before CloseHandle, so that no event arrives over the connection to set a closed
    // handle. The base destructor disconnects too, but only after this body has run.
    Disconnect();
    if (m_hEvent) CloseHandle(m_hEvent);
}

HRESULT CBrowserEventHandler::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    if (id == DISPID_DOCUMENTCOMPLETE && m_hEvent) SetEvent(m_hEvent);
    return S_OK;
}

CHTMLWindowEventHandler::~CHTMLWindowEventHandler() {
    Disconnect();
    if (m_hEvent) CloseHandle(m_hEvent);
}

HRESULT CHTMLWindowEventHandler::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    if (id == DISPID_HTMLWINDOWEVENTS2_ONAFTERPRINT && m_hEvent) SetEvent(m_hEvent);
    return S_OK;
}

// ---------------------------------------------------------------- the printer

qvdoc_printer::qvdoc_printer() {
    // Both events are manual-reset and start unset. A signal therefore stays until ResetEvent, so
    // one that comes before the wait begins is not lost, but each load or print has to reset its
    // event first.
    m_browser_events.m_hEvent = CreateEvent(nullptr, 1, 0, nullptr);
    m_window_events.m_hEvent = CreateEvent(nullptr, 1, 0, nullptr);
}

qvdoc_printer::~qvdoc_printer() { close(); }

std::string qvdoc_printer::print_host_program() {
    // The setting is taken as it stands, without a test that the file exists; an empty value
    // counts as unset.
    if (const char* p = std::getenv("PAGEWELL_PRINTHOST"); p && *p) return p;
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::filesystem::path beside = exe.parent_path() / "printhost";
        if (std::filesystem::is_regular_file(beside, ec)) return beside.string();
    }
#ifdef PAGEWELL_PRINTHOST_BUILD_PATH
    return PAGEWELL_PRINTHOST_BUILD_PATH;
#else
    return std::string();
#endif
}

LRESULT qvdoc_printer::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = static_cast<qvdoc_printer*>(GetWindowUserData(hwnd));
    return self ? self->ProcessWindowMessage(message, wparam, lparam) : 0;
}

LRESULT qvdoc_printer::ProcessWindowMessage(UINT message, WPARAM, LPARAM) {
    if (message == WM_CREATE) return on_create();
    return 0;
}

bool qvdoc_printer::create() {
    if (m_hWnd) return true;
    // A window that is never shown: it exists only to host the control.
    m_hWnd = CreateMessageWindow(window_proc, this);
    if (!m_hWnd) return false;
    // The create step is called directly so that its -1 is seen here. Clearing m_hWnd afterwards
    // keeps a later create from taking the failed window for a finished one.
    if (ProcessWindowMessage(WM_CREATE, 0, 0) == -1) {
        DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
        return false;
    }
    return true;
}

LRESULT qvdoc_printer::on_create() {
    // The print step's files go to a folder of its own, so clearing them
    // touches nothing that others made.
    if (m_temp.path().empty()) {
        server_temp_place place = server_temp_location();
        if (place.folder.empty() || !m_temp.create("pagewell-print-", place.folder)) return -1;
        // Elsewhere than in the private folder, the next start finds it by its record.
        if (place.fallback && !record_fallback_file(m_temp.path())) {
            // Without a record no later start would find the folder if this process died, so it is
            // given up at once.
            m_temp.remove();
            return -1;
        }
        m_temp_recorded = place.fallback;
    }
    browser_host_options options;
    options.program = print_host_program();
    options.temp_folder = m_temp.path();
    options.load_timeout_ms = k_document_wait_ms;
    m_hWndHost = browser_create_host_window(m_hWnd, k_web_browser_clsid_text, options);
    if (!m_hWndHost) return -1;
    com_ptr<IUnknown> control;
    if (FAILED(browser_host_get_control(m_hWndHost, control.put())) || !control) return -1;
    // The sink is connected before m_pBrowser is set, so a printer that reports a control also
    // receives its completion events.
    if (FAILED(m_browser_events.Connect(control.get(), DIID_DWebBrowserEvents2))) return -1;
    com_ptr<IWebBrowser2> browser = com_query<IWebBrowser2>(control.get());
    if (!browser) {
        m_browser_events.Disconnect();
        return -1;
    }
    m_pBrowser = std::move(browser);
    return 0;
}

void qvdoc_printer::close() {
    // The sinks let go first, so that no event reaches them while the control is taken down; the
    // temporary folder goes last, after the host window that was told to use it.
    m_browser_events.Disconnect();
    m_window_events.Disconnect();
    m_pBrowser.reset();
    if (m_hWndHost && browser_destroy_host_window(m_hWndHost)) m_hWndHost = nullptr;
    if (m_hWnd) {
        DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
    }
    if (m_temp_recorded) forget_fallback_file(m_temp.path());
    m_temp_recorded = false;
    m_temp.remove();
}

std::string qvdoc_printer::last_error() const {
    return m_pBrowser ? browser_last_error(m_pBrowser.get()) : std::string("no browser control");
}

bool qvdoc_printer::load_document(const std::string& path) {
    if (!m_pBrowser) return false;
    std::string url = "file://" + path;
    VARIANT target;
    VariantInit(&target);
    target.vt = VT_BSTR;
    target.bstrVal = bstr_from_narrow(url);
    VARIANT flags;
    VariantInit(&flags);
    flags.vt = VT_I4;
    flags.lVal = k_navigate_flags;
    // Reset before navigating: a completion left from an earlier page would end the wait at once,
    // and a reset after Navigate2 could wipe out this page's own signal.
    ResetEvent(m_browser_events.m_hEvent);
    HRESULT hr = m_pBrowser->Navigate2(&target, &flags, nullptr, nullptr, nullptr);
    VariantClear(&target);
    if (FAILED(hr)) return false;
    // A page that is not complete in time is printed as far as it came.
    wait_for(k_document_wait_ms, m_browser_events.m_hEvent);
    return true;
}

// Blocks on the event and the thread's message queue together: no spinning.
bool qvdoc_printer::wait_for(DWORD ms, HANDLE event) {
    if (!m_pBrowser || !event) return false;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    for (;;) {
        DWORD left = INFINITE;
        if (ms != INFINITE) {
            // The time left is worked out anew on each pass, so that a stream of messages cannot
            // stretch the limit: with ms 10000 and 2500 passed, the next wait gets 7500. Once the
            // time is up it is 0, which still polls the event once.
            auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
            left = passed >= static_cast<long long>(ms) ? 0 : static_cast<DWORD>(ms - passed);
        }
        DWORD r = MsgWaitForMultipleObjects(1, &event, 0, left, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) return true;
        // This result means that messages are waiting, not that the event is set. They are
        // dispatched and the wait goes on, since the sinks' events may depend on them.
        if (r == WAIT_OBJECT_0 + 1) {
            pump_thread_messages();
            continue;
        }
        return false;
    }
}

bool qvdoc_printer::print_document() {
    if (!m_pBrowser) return false;
    com_ptr<IDispatch> document;
    if (FAILED(m_pBrowser->get_Document(document.put())) || !document) return false;
    com_ptr<IHTMLDocument2> html = com_query<IHTMLDocument2>(document.get());
    if (!html) return false;
    com_ptr<IHTMLWindow2> window;
    if (FAILED(html->get_parentWindow(window.put())) || !window) return false;
    com_ptr<IUnknown> window_unknown = com_query<IUnknown>(window.get());
    if (!window_unknown) return false;

    m_window_events.Connect(window_unknown.get(), DIID_HTMLWindowEvents2);
    ResetEvent(m_window_events.m_hEvent);
    HRESULT hr = m_pBrowser->ExecWB(OLECMDID_PRINT, OLECMDEXECOPT_DONTPROMPTUSER, nullptr, nullptr);
    // Waits only if the command was accepted. The method's result is the command's, so a wait that
    // runs out does not turn it into a failure.
    if (SUCCEEDED(hr)) wait_for(k_print_wait_ms, m_window_events.m_hEvent);
    m_window_events.Disconnect();
    // Only the print step's own temporary files, after a failed print too:
    // the rendered page must not wait there for the next print.
    m_temp.clear();
    return SUCCEEDED(hr);
}
