/*
 * Loads and prints a local page by running the print host program, and presents that run as a
 * web-browser control with events. Navigate2 starts one host_session: a child process plus a
 * reader thread that turns the process's output lines into events and a stored result. ExecWB does
 * not send the process anything; it waits for the answered event and reports the result. Each
 * session's mutex guards its result and the two flags that decide which thread fires the
 * after-print event. A table maps host windows to their controls and holds one reference to each
 * until its window is destroyed.
 */
#include "platform/browser/browser.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process/process.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Its exit after the answer.
constexpr auto k_exit_limit = std::chrono::seconds(10);
// The reader looks at its cancel flag this often while it waits for output.
constexpr auto k_reader_slice = std::chrono::milliseconds(200);
// Log lines of the print host kept for a failure's reason.
constexpr std::size_t k_kept_log_lines = 8;

// The three dispatch slots the control's objects do not use.
template <class Base>
class dispatch_stubs : public Base {
public:
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return E_NOTIMPL;
    }
    HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
};

// Calls every advised dispatch sink of a point (sinks are advised as IDispatch).
void fire_event(com_connection_point& point, DISPID id) {
    // sinks() returns a copy of the list with a reference on each entry, so a sink may unadvise
    // while it is being called; the Release below gives that reference back.
    for (IUnknown* unk : point.sinks()) {
        // Both event points are built with IID_IDispatch, so Advise stored what the sink returned
        // for that interface, and the cast holds.
        auto* sink = static_cast<IDispatch*>(unk);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        sink->Invoke(id, IID_IUnknown, 0, 0, &none, nullptr, nullptr, nullptr);
        sink->Release();
    }
}

class html_window final : public com_object<dispatch_stubs<IHTMLWindow2>, IConnectionPointContainer> {
public:
    // Dispatch interfaces' sinks are asked for IDispatch.
    html_window() : events_(this, IID_IDispatch) {}
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (riid != DIID_HTMLWindowEvents2) return CONNECT_E_NOCONNECTION;
        events_.AddRef();
        *out = &events_;
        return S_OK;
    }
    void fire(DISPID id) { fire_event(events_, id); }

protected:
    void* query_extra(REFIID riid) override {
        return riid == IID_IDispatch ? static_cast<IDispatch*>(static_cast<IHTMLWindow2*>(this)) : nullptr;
    }

private:
    com_connection_point events_;
};

class html_document final : public com_object<dispatch_stubs<IHTMLDocument2>> {
public:
    explicit html_document(html_window* window) : window_(window) {}
    HRESULT get_parentWindow(IHTMLWindow2** out) override {
        if (!out) return E_POINTER;
        *out = window_.get();
        if (!*out) return E_FAIL;
        (*out)->AddRef();
        return S_OK;
    }

protected:
    void* query_extra(REFIID riid) override {
        return riid == IID_IDispatch ? static_cast<IDispatch*>(static_cast<IHTMLDocument2*>(this)) : nullptr;
    }

private:
    com_ptr<html_window> window_;
};

// One run of the print host for one page: its process, owned by the reader
// thread, and the answer it gave.
struct host_session {
    child_process process;
    std::thread reader;
    std::atomic<bool> cancel{false};
    // Manual reset: once set it stays set, so a second ExecWB on the same page returns the stored
    // result without waiting.
    HANDLE answered = CreateEvent(nullptr, 1, 0, nullptr);
    com_ptr<html_window> window;
    com_ptr<html_document> document;

    std::mutex m;  // guards what follows
    bool printed = false;
    bool commanded = false;  // the print command was given
    bool ended = false;      // the print host has ended
    std::string reason;
    std::vector<std::string> log;

    // The join must come before the handle is closed: the reader still signals the event and uses
    // the process until it returns. It looks at cancel between its read slices.
    ~host_session() {
        cancel = true;
        if (reader.joinable()) reader.join();
        CloseHandle(answered);
    }
};

class web_browser final : public com_object<dispatch_stubs<IWebBrowser2>, IConnectionPointContainer> {
public:
    explicit web_browser(browser_host_options options) : options_(std::move(options)), events_(this, IID_IDispatch) {}
    ~web_browser() override { end_session(); }

    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (riid != DIID_DWebBrowserEvents2) return CONNECT_E_NOCONNECTION;
        events_.AddRef();
        *out = &events_;
        return S_OK;
    }

    // The url checks come before end_session, so a refused url leaves the current page in place,
    // while a failed start leaves no page. Replacing a page blocks until the old session's reader
    // has finished.
    HRESULT Navigate2(VARIANT* url, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override {
        if (!url || url->vt != VT_BSTR) return E_INVALIDARG;
        std::string text = bstr_to_narrow(url->bstrVal);
        static constexpr std::string_view scheme = "file://";
        if (text.compare(0, scheme.size(), scheme) != 0) return fail(E_INVALIDARG, "only local pages are loaded: " + text);
        std::string path = text.substr(scheme.size());
        if (path.empty() || ::access(path.c_str(), R_OK) != 0) return fail(E_FAIL, "cannot read " + path);
        end_session();

        auto s = std::make_unique<host_session>();
        s->window.attach(new html_window);
        s->document.attach(new html_document(s->window.get()));
        std::vector<std::string> argv = {options_.program, "--load-timeout", std::to_string(options_.load_timeout_ms),
                                         "--work", options_.temp_folder, "--", path};
        if (!s->process.start(argv)) return fail(E_FAIL, "cannot start the print host: " + s->process.error());
        session_ = std::move(s);
        // The reader gets a plain pointer, because session_ is already null while reset() runs the
        // destructor that waits for it.
        host_session* raw = session_.get();
        try {
            raw->reader = std::thread([this, raw] { read_answers(*raw); });
        } catch (const std::system_error&) {
            session_.reset();
            return fail(E_FAIL, "cannot start the print host's reader");
        }
        return S_OK;
    }

    HRESULT ExecWB(OLECMDID command, OLECMDEXECOPT, VARIANT*, VARIANT*) override {
        if (command != OLECMDID_PRINT) return E_NOTIMPL;
        if (!session_) return fail(E_FAIL, "no page is loaded");
        host_session& s = *session_;
        bool ended;
        {
            std::lock_guard<std::mutex> g(s.m);
            // Setting commanded and reading ended under one lock splits the work: if the process
            // has ended, this thread fires the after-print event below; otherwise the reader finds
            // commanded set when it ends and fires it there.
            s.commanded = true;
            ended = s.ended;
        }
        // The reader answers within its own limits; the thread's messages keep flowing meanwhile.
        wait_pumping_messages(s.answered, 1000, INFINITE);
        // A print host that ended before the command was given cannot tell its window any more.
        if (ended) s.window->fire(DISPID_HTMLWINDOWEVENTS2_ONAFTERPRINT);
        std::lock_guard<std::mutex> g(s.m);
        if (s.printed) return S_OK;
        std::string reason = s.reason;
        for (const auto& l : s.log) reason += "\n" + l;
        set_error(reason);
        return E_FAIL;
    }

    HRESULT get_Document(IDispatch** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!session_) return E_FAIL;
        *out = static_cast<IDispatch*>(static_cast<IHTMLDocument2*>(session_->document.get()));
        (*out)->AddRef();
        return S_OK;
    }

    std::string last_error() {
        std::lock_guard<std::mutex> g(error_m_);
        return error_;
    }

protected:
    void* query_extra(REFIID riid) override {
        return riid == IID_IDispatch ? static_cast<IDispatch*>(static_cast<IWebBrowser2*>(this)) : nullptr;
    }

private:
    HRESULT fail(HRESULT hr, const std::string& why) {
        set_error(why);
        return hr;
    }
    void set_error(const std::string& why) {
        std::lock_guard<std::mutex> g(error_m_);
        error_ = why;
    }

    void end_session() { session_.reset(); }

    // The reader thread: the only user of the session's process. It turns the
    // print host's lines into the control's events and ends the process within
    // its limits, so nobody waits on a print host for ever.
    void read_answers(host_session& s) {
        // final means the process gave its answer, eof that it closed its output without one;
        // either earns it time to exit by itself.
        bool loaded = false, final = false, eof = false;
        std::string reason;
        // One deadline covers loading and printing together: with the default options 10,000 ms +
        // 60,000 ms, so 70 seconds from here.
        auto limit = clock_type::now() + std::chrono::milliseconds(options_.load_timeout_ms) +
                     std::chrono::milliseconds(options_.answer_timeout_ms);
        std::string line;
        while (!final) {
            // Waits in slices of 200 ms so that cancel is noticed soon, with the last slice cut at
            // the deadline.
            auto slice = std::min(limit, clock_type::now() + k_reader_slice);
            // Above 0 is a line and 0 the end of the output; below 0 no line came, and the checks
            // further down tell an error, a cancel and the deadline apart.
            int rc = s.process.read_line(line, slice);
            if (rc > 0) {
                if (line == "PRINTHOST complete") {
                    if (!loaded) fire_event(events_, DISPID_DOCUMENTCOMPLETE);
                    loaded = true;
                } else if (line.rfind("PRINTHOST printed", 0) == 0) {
                    final = true;
                    std::lock_guard<std::mutex> g(s.m);
                    s.printed = true;
                } else if (line.rfind("PRINTHOST failed", 0) == 0) {
                    final = true;
                    // "PRINTHOST failed" has 16 characters, so 17 also skips the space: "PRINTHOST
                    // failed no paper" gives "no paper". With nothing after it the general text is
                    // used.
                    reason = line.size() > 17 ? line.substr(17) : "the print host failed";
                } else if (line.rfind("printhost: ", 0) == 0) {
                    std::lock_guard<std::mutex> g(s.m);
                    // A ninth line pushes out the oldest, so a failure shows the last 8.
                    if (s.log.size() == k_kept_log_lines) s.log.erase(s.log.begin());
                    s.log.push_back(line);
                }
                continue;
            }
            if (rc == 0) {
                eof = true;
                reason = "the print host ended without an answer";
                break;
            }
            if (!s.process.error().empty()) {
                reason = "cannot read the print host's output: " + s.process.error();
                break;
            }
            if (s.cancel) {
                reason = "cancelled";
                break;
            }
            if (clock_type::now() >= limit) {
                reason = "the print host did not answer in time";
                break;
            }
        }
        {
            std::lock_guard<std::mutex> g(s.m);
            if (!s.printed) s.reason = reason;
        }
        // A navigation that ends without a page still completes, as a failed load does.
        if (!loaded) fire_event(events_, DISPID_DOCUMENTCOMPLETE);
        // Set only after the result is stored, as ExecWB reads it as soon as it wakes.
        SetEvent(s.answered);

        // A host that answered (or closed its output) gets its time to end; one
        // that ran out of time is ended now.
        auto exit_limit = clock_type::now() + ((final || eof) ? k_exit_limit : std::chrono::seconds(0));
        // Lasts up to 10 s after an answer or the end of output; after a timeout or read error the
        // limit is already reached, so the loop is skipped. cancel cuts the wait short.
        while (!s.cancel && clock_type::now() < exit_limit) {
            if (s.process.wait(std::min(exit_limit, clock_type::now() + k_reader_slice))) break;
        }
        s.process.kill();
        s.process.take_lines();
        bool commanded;
        {
            std::lock_guard<std::mutex> g(s.m);
            // Counterpart of the exchange in ExecWB: ended is set and commanded read under the
            // same lock. This comes after kill(), since sinks take the after-print event to mean
            // that the process is gone.
            s.ended = true;
            commanded = s.commanded;
        }
        if (commanded) s.window->fire(DISPID_HTMLWINDOWEVENTS2_ONAFTERPRINT);
    }

    browser_host_options options_;
    com_connection_point events_;
    std::unique_ptr<host_session> session_;
    std::mutex error_m_;
    std::string error_;
};

struct host_window_rec {
    com_ptr<IUnknown> control;
};

std::mutex g_hosts_m;
// Callers hold g_hosts_m. The map is never destroyed, so a window can still be closed during
// process exit.
std::map<HWND, host_window_rec>& hosts() {
    static auto* m = new std::map<HWND, host_window_rec>;
    return *m;
}

LRESULT host_window_proc(HWND, UINT, WPARAM, LPARAM) { return 0; }

}  // namespace

// Checks that the program can be executed before making anything, so a missing print host shows up
// here as null and not at the first navigation. The parent argument is not used.
HWND browser_create_host_window(HWND, const char* clsid_text, const browser_host_options& options) {
    if (!clsid_text || std::string_view(clsid_text) != k_web_browser_clsid_text) return nullptr;
    if (options.program.empty() || ::access(options.program.c_str(), X_OK) != 0) return nullptr;
    if (options.temp_folder.empty()) return nullptr;
    HWND host = CreateMessageWindow(host_window_proc, nullptr);
    if (!host) return nullptr;
    auto* control = new web_browser(options);
    std::lock_guard<std::mutex> g(g_hosts_m);
    // attach takes over the creating reference, so the table holds the one reference the control
    // starts with.
    hosts()[host].control.attach(control->unknown());
    return host;
}

HRESULT browser_host_get_control(HWND host, IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The lookup and the AddRef share the lock, so a destroy on another thread cannot release the
    // control between them.
    std::lock_guard<std::mutex> g(g_hosts_m);
    auto it = hosts().find(host);
    if (it == hosts().end() || !it->second.control) return E_FAIL;
    *out = it->second.control.get();
    (*out)->AddRef();
    return S_OK;
}

BOOL browser_destroy_host_window(HWND host) {
    com_ptr<IUnknown> control;
    {
        std::lock_guard<std::mutex> g(g_hosts_m);
        auto it = hosts().find(host);
        if (it == hosts().end()) return 0;
        // Moved out so that the release happens after the lock is dropped: it may run the
        // control's destructor, which waits for the reader thread. A caller that got the control
        // from browser_host_get_control keeps it alive past this.
        control = std::move(it->second.control);
        hosts().erase(it);
    }
    DestroyWindow(host);
    return 1;
}

std::string browser_last_error(IUnknown* control) {
    com_ptr<IWebBrowser2> browser = com_query<IWebBrowser2>(control);
    if (!browser) return std::string();
    // The cast is unchecked, so control must be one that this code made.
    return static_cast<web_browser*>(browser.get())->last_error();
}
