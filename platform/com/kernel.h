// Kernel objects the program waits on: events, waits with time-outs, and the
// per-thread message queue with message windows, so a thread can keep its
// messages flowing while it waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/com/com.h"

struct kernel_object;
using HANDLE = kernel_object*;

struct message_window;
using HWND = message_window*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD QS_ALLINPUT = 0x04FF;
constexpr UINT PM_NOREMOVE = 0;
constexpr UINT PM_REMOVE = 1;
constexpr UINT WM_NULL = 0;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// Events (manual or auto reset). Names are not supported: name must be null.
HANDLE CreateEvent(void* security, BOOL manual_reset, BOOL initial_state, const char* name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
BOOL CloseHandle(HANDLE h);

// A signalled auto-reset event is reset by the wait that sees it.
DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
// As WaitForMultipleObjects, and also wakes with WAIT_OBJECT_0 + count while the
// calling thread's message queue holds a message.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds, DWORD wake_mask);

// An event that its holder owns: made with the object, closed with it. The
// engine's workers wait on one instead of sleeping, so a stop reaches them at once.
class kernel_event {
public:
    // manual_reset: a set event stays set until reset; otherwise one waiter takes it.
    explicit kernel_event(bool manual_reset = true, bool initially_set = false)
        : h_(CreateEvent(nullptr, manual_reset, initially_set, nullptr)) {}
    ~kernel_event() { CloseHandle(h_); }
    kernel_event(const kernel_event&) = delete;
    kernel_event& operator=(const kernel_event&) = delete;

    void set() { SetEvent(h_); }
    void reset() { ResetEvent(h_); }
    // Whether a manual-reset event is set, leaving it as it is.
    bool is_set() const { return WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }
    // True when the event was set within the time-out.
    bool wait(DWORD timeout_ms) { return WaitForSingleObject(h_, timeout_ms) == WAIT_OBJECT_0; }
    HANDLE handle() const { return h_; }

private:
    HANDLE h_;
};

// A joinable thread with a stack of the size asked for (the default stack of
// a thread is whatever the process limit says). Joined when destroyed.
class kernel_thread {
public:
    kernel_thread() = default;
    ~kernel_thread() { join(); }
    kernel_thread(const kernel_thread&) = delete;
    kernel_thread& operator=(const kernel_thread&) = delete;

    // Runs body on a new thread; false when the thread cannot be made (or
    // this one still holds a thread).
    bool start(std::function<void()> body, std::size_t stack_size);
    bool joinable() const { return started_; }
    void join();

private:
    unsigned long handle_ = 0;
    bool started_ = false;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

DWORD GetCurrentThreadId();
// A window that only receives messages; it belongs to the calling thread.
HWND CreateMessageWindow(WNDPROC proc, void* user_data);
BOOL DestroyWindow(HWND hwnd);
void* GetWindowUserData(HWND hwnd);
// Queues a message for the window's thread (for a null window: the calling thread).
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// False when the thread has no message queue.
BOOL PostThreadMessage(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
BOOL TranslateMessage(const MSG* msg);
// Calls the window's procedure; a message without a live window is dropped.
LRESULT DispatchMessage(const MSG* msg);
// Gives the calling thread a message queue now (it gets one anyway at its first message call).
void EnsureMessageQueue();

// This computer's name; size holds the buffer's size in and the name's length out.
BOOL GetComputerNameA(char* buffer, DWORD* size);

// Removes and dispatches every queued message of the calling thread; the count dispatched.
int pump_thread_messages();
// Waits for one event in slices of slice_ms while the thread's messages are
// dispatched each time the wait wakes without the event. WAIT_OBJECT_0 when the
// event came, WAIT_TIMEOUT when total_ms passed first (INFINITE: no limit).
DWORD wait_pumping_messages(HANDLE event, DWORD slice_ms, DWORD total_ms);
