// The browser control over stand-in print hosts (shell scripts that answer as
// the real one does): its events, its answers and its limits.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/browser/browser.h"
#include "platform/browser/temp_folder.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Lives on the test's stack, so the reference counts are constants and nothing deletes it. The
// counters are atomic, so an event raised on another thread is counted correctly too.
class counting_sink final : public IDispatch {
public:
    HRESULT QueryInterface(REFIID riid, void** out) override {
        // The event interfaces' own ids are refused, so Advise must be content with a sink that
        // answers only as IDispatch or IUnknown.
        if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
        *out = static_cast<IDispatch*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id == DISPID_DOCUMENTCOMPLETE) ++completes;
        if (id == DISPID_HTMLWINDOWEVENTS2_ONAFTERPRINT) ++after_prints;
        return S_OK;
    }
    std::atomic<int> completes{0}, after_prints{0};
};

// Uses EXPECT and not ASSERT because a fatal assertion can only return from a void function. The
// cookie may be ignored: the sinks here stay connected until the browser goes.
DWORD advise(IUnknown* source, REFIID riid, IDispatch* sink) {
    com_ptr<IConnectionPointContainer> c = com_query<IConnectionPointContainer>(source);
    com_ptr<IConnectionPoint> point;
    EXPECT_EQ(c->FindConnectionPoint(riid, point.put()), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
    return cookie;
}

// The variant owns the string, so VariantClear frees it, and only after Navigate2 has returned.
HRESULT navigate(IWebBrowser2* browser, const std::string& url) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = bstr_from_narrow(url);
    HRESULT hr = browser->Navigate2(&v, nullptr, nullptr, nullptr, nullptr);
    VariantClear(&v);
    return hr;
}

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.create("pw-browser-test-"));
        page_ = dir_.path() + "/page.html";
        std::ofstream(page_) << "<html>x</html>";
    }

    // Each script first writes its own process id to the file "pid", which later shows whether a
    // host was started and whether it has ended. A second call overwrites host.sh, so only one
    // body exists at a time.
    std::string script(const std::string& body) {
        std::string path = dir_.path() + "/host.sh";
        std::ofstream(path) << "#!/bin/sh\necho $$ > '" << dir_.path() << "/pid'\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // Gives null when the window or its control cannot be made, so callers assert on the result.
    // The window is kept in host_, and TearDown destroys it even when an assertion ends the test
    // early.
    com_ptr<IWebBrowser2> make(const std::string& program, DWORD load_ms = 10000, DWORD answer_ms = 30000) {
        browser_host_options o;
        o.program = program;
        o.temp_folder = dir_.path();
        o.load_timeout_ms = load_ms;
        o.answer_timeout_ms = answer_ms;
        host_ = browser_create_host_window(nullptr, k_web_browser_clsid_text, o);
        com_ptr<IUnknown> unk;
        if (!host_ || FAILED(browser_host_get_control(host_, unk.put()))) return nullptr;
        return com_query<IWebBrowser2>(unk.get());
    }
    void TearDown() override {
        if (host_) browser_destroy_host_window(host_);
    }

    private_temp_folder dir_;
    std::string page_;
    HWND host_ = nullptr;
};

TEST_F(BrowserTest, EventsAndAnswersFollowThePrintHost) {
    // Each body plays one way a host can end. In "hangs", exec puts sleep in the shell's place
    // under the same process id, so the pid file names the very process that must be killed; its
    // 60 seconds far exceed the 300 ms answer limit.
    struct row {
        const char* name;
        const char* body;
        DWORD load_ms, answer_ms;
        HRESULT exec;
        // An empty reason is found at position 0 of any text, so the "printed" row accepts
        // whatever the last error holds.
        const char* reason;  // part of the failure's reason
    } rows[] = {
        {"printed", "echo 'PRINTHOST complete'\necho 'Chromium noise'\necho 'PRINTHOST printed q 4'\n", 10000, 30000,
         S_OK, ""},
        {"no printer", "echo 'printhost: destination none'\necho 'PRINTHOST failed no default printer'\nexit 1\n",
         10000, 30000, E_FAIL, "no default printer\nprinthost: destination none"},
        {"dies", "echo 'PRINTHOST complete'\nexit 3\n", 10000, 30000, E_FAIL, "ended without an answer"},
        {"hangs", "echo 'PRINTHOST complete'\nexec sleep 60\n", 100, 300, E_FAIL, "did not answer in time"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        com_ptr<IWebBrowser2> browser = make(script(r.body), r.load_ms, r.answer_ms);
        ASSERT_TRUE(browser);
        counting_sink events, window_events;
        advise(browser.get(), DIID_DWebBrowserEvents2, &events);
        // The browser's sink is already connected, so a completion raised by this refused print
        // would spoil the count of 1 expected below.
        EXPECT_EQ(browser->ExecWB(OLECMDID_PRINT, OLECMDEXECOPT_DONTPROMPTUSER, nullptr, nullptr), E_FAIL)
            << "nothing loaded yet";

        // The window is reached through the document, which exists only after a navigation, so the
        // second sink can connect only between loading and printing.
        ASSERT_EQ(navigate(browser.get(), "file://" + page_), S_OK);
        com_ptr<IDispatch> doc;
        ASSERT_EQ(browser->get_Document(doc.put()), S_OK);
        com_ptr<IHTMLDocument2> html = com_query<IHTMLDocument2>(doc.get());
        ASSERT_TRUE(html);
        com_ptr<IHTMLWindow2> window;
        ASSERT_EQ(html->get_parentWindow(window.put()), S_OK);
        advise(window.get(), DIID_HTMLWindowEvents2, &window_events);

        EXPECT_EQ(browser->ExecWB(OLECMDID_PRINT, OLECMDEXECOPT_DONTPROMPTUSER, nullptr, nullptr), r.exec);
        EXPECT_NE(browser_last_error(browser.get()).find(r.reason), std::string::npos) << browser_last_error(browser.get());
        // The host has been ended and reaped within the limits.
        HANDLE never = CreateEvent(nullptr, 1, 0, nullptr);
        // The event is never set, so each wait is a pause of 50 ms: at most 200 * 50 ms = 10 s,
        // ending early once the after-print event has come.
        for (int i = 0; i < 200 && window_events.after_prints == 0; ++i) WaitForSingleObject(never, 50);
        CloseHandle(never);
        // The "no printer" host never says "complete", yet one completion is expected there as
        // well, so it cannot hang on that line. The after-print event is likewise due once after a
        // failed print.
        EXPECT_EQ(events.completes.load(), 1);
        EXPECT_EQ(window_events.after_prints.load(), 1);
        pid_t pid = 0;
        std::ifstream(dir_.path() + "/pid") >> pid;
        ASSERT_GT(pid, 0);
        // Signal 0 only asks whether the process exists. An ended child that nobody has waited for
        // would still be found, so ESRCH shows that it was reaped as well.
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
        browser.reset();
        // Every row makes its own window, so this one goes now, while the sinks are still in
        // scope. The null tells TearDown that nothing is left to destroy.
        browser_destroy_host_window(host_);
        host_ = nullptr;
    }
}

TEST_F(BrowserTest, RefusesWhatItCannotLoad) {
    // Only the class id is wrong here, and only the program's path in the next call, so each
    // refusal has a single cause.
    EXPECT_EQ(browser_create_host_window(nullptr, "{00000000-0000-0000-0000-000000000000}",
                                         browser_host_options{script("exit 0\n"), dir_.path()}),
              nullptr);
    EXPECT_EQ(browser_create_host_window(nullptr, k_web_browser_clsid_text,
                                         browser_host_options{dir_.path() + "/none", dir_.path()}),
              nullptr);
    // This host would print successfully, so the failures below come from the browser's own
    // checks.
    com_ptr<IWebBrowser2> browser = make(script("echo 'PRINTHOST complete'\necho 'PRINTHOST printed q 1'\n"));
    ASSERT_TRUE(browser);
    com_ptr<IDispatch> doc;
    EXPECT_EQ(browser->get_Document(doc.put()), E_FAIL);
    EXPECT_EQ(navigate(browser.get(), "http://127.0.0.1/page.html"), E_INVALIDARG);
    EXPECT_EQ(navigate(browser.get(), "file://" + dir_.path() + "/missing.html"), E_FAIL);
    EXPECT_NE(browser_last_error(browser.get()).find("cannot read"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_.path() + "/pid")) << "no host was started";
}

TEST(PrivateTempFolder, IsPrivateAndClearsOnlyItsOwnContents) {
    // Declared outside the block, so it outlives the private folder and can show that its file
    // survived both clear and the destructor.
    temp_folder outside_folder;
    const fs::path outside = outside_folder.path();
    std::ofstream(outside / "keep.tmp") << "k";
    std::string path;
    {
        private_temp_folder f;
        ASSERT_TRUE(f.create("pw-tf-"));
        path = f.path();
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
        fs::create_directories(path + "/sub/deeper");
        std::ofstream(path + "/a.pdf") << "a";
        // A link to a folder is the trap: clearing must remove the link itself and not follow it
        // to keep.tmp.
        fs::create_directory_symlink(outside, path + "/link");
        f.clear();
        EXPECT_TRUE(fs::exists(path));
        EXPECT_TRUE(fs::is_empty(path));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(outside / "keep.tmp"));
}

}  // namespace
