/*
 * Provides events, per-thread message queues, message windows and threads within one process, on
 * top of the standard library and pthreads. Queues, windows and event states share the mutex in
 * kstate(), and the helpers ending in _locked expect it to be held. Waits loop in wait_impl until
 * a handle is signalled, a message is queued or time runs out. A posted message lands in the queue
 * of the thread that owns its window; that thread takes it with PeekMessage and runs the window
 * procedure through DispatchMessage. Other threads can post to a thread by id only once it has a
 * queue.
 */
#include "platform/com/kernel.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

struct kernel_object {
    bool manual_reset = false;
    bool signalled = false;
};

namespace {

// The lParam of this message owns a heap-allocated std::function, so whoever takes the message off
// a queue must either run it or discard it, exactly once.
constexpr UINT WM_APARTMENT_CALL = WM_APP + 0x3FF0;

struct thread_queue {
    DWORD thread = 0;
    std::deque<MSG> messages;
    HWND apartment = nullptr;
};

struct window_rec {
    DWORD thread;
    WNDPROC proc;
    void* user;
};

// One lock and one condition for every kernel wait: a set event or a posted
// message wakes every waiter, which then checks its own condition.
struct kernel_state {
    std::mutex lock;
    std::condition_variable changed;
    std::unordered_map<DWORD, thread_queue*> queues;
    std::unordered_map<HWND, window_rec> windows;
    // Starts at 1 so that no window handle is null; a null hwnd marks a thread message.
    std::uintptr_t next_window = 1;
};

kernel_state& kstate() {
    // Never destroyed, so thread-exit destructors can still take the lock while statics are being
    // torn down.
    static kernel_state* k = new kernel_state;
    return *k;
}

std::atomic<DWORD> g_next_thread_id{1};

LRESULT apartment_proc(HWND, UINT message, WPARAM, LPARAM lparam) {
    if (message == WM_APARTMENT_CALL) {
        auto* call = reinterpret_cast<std::function<void()>*>(lparam);
        (*call)();
        delete call;
    }
    return 0;
}

void discard_message(const MSG& m, HWND apartment) {
    // The window is compared as well as the number: another window may use the same message
    // number, and its lParam must not be deleted as a function.
    if (m.message == WM_APARTMENT_CALL && m.hwnd == apartment && apartment)
        delete reinterpret_cast<std::function<void()>*>(m.lParam);
}

// The calling thread's queue: made on first use, dropped with the thread.
struct thread_queue_owner {
    thread_queue* q = nullptr;
    ~thread_queue_owner() {
        if (!q) return;
        auto& k = kstate();
        std::deque<MSG> left;
        HWND apt;
        {
            std::lock_guard<std::mutex> g(k.lock);
            // Once the queue is out of the map no poster can find it, which is what allows it to
            // be deleted after the lock is released.
            k.queues.erase(q->thread);
            for (auto it = k.windows.begin(); it != k.windows.end();) {
                if (it->second.thread == q->thread)
                    it = k.windows.erase(it);
                else
                    ++it;
            }
            // The messages are moved out and discarded after unlocking, because destroying a
            // callable destroys its captures, and their destructors may call back into functions
            // that take this non-recursive lock.
            left.swap(q->messages);
            apt = q->apartment;
        }
        for (auto& m : left) discard_message(m, apt);
        delete q;
    }
};

thread_local DWORD t_thread_id = 0;
thread_local thread_queue_owner t_queue;

// Caller holds the kernel lock.
thread_queue* my_queue_locked(kernel_state& k) {
    if (!t_queue.q) {
        t_queue.q = new thread_queue;
        t_queue.q->thread = GetCurrentThreadId();
        k.queues[t_queue.q->thread] = t_queue.q;
    }
    return t_queue.q;
}

HWND new_window_locked(kernel_state& k, DWORD thread, WNDPROC proc, void* user) {
    HWND h = reinterpret_cast<HWND>(k.next_window++);
    k.windows[h] = window_rec{thread, proc, user};
    return h;
}

bool post_locked(kernel_state& k, thread_queue* q, const MSG& m) {
    if (!q) return false;
    q->messages.push_back(m);
    k.changed.notify_all();
    return true;
}

// Caller holds the lock. True when the wait is satisfied; consumes auto-reset events.
bool check_handles(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD& which) {
    if (wait_all) {
        // Two passes, so nothing is consumed unless every handle is signalled. With one of two
        // auto-reset events set, the wait fails and that event stays set.
        for (DWORD i = 0; i < count; ++i)
            if (!handles[i]->signalled) return false;
        for (DWORD i = 0; i < count; ++i)
            if (!handles[i]->manual_reset) handles[i]->signalled = false;
        which = WAIT_OBJECT_0;
        // With no handles the loops pass trivially; answering false leaves such a wait to messages
        // or the timeout.
        return count > 0;
    }
    // The lowest signalled index wins and only that event is consumed. If handles 1 and 2 are set,
    // the result is WAIT_OBJECT_0 + 1 and handle 2 stays set.
    for (DWORD i = 0; i < count; ++i) {
        if (handles[i]->signalled) {
            if (!handles[i]->manual_reset) handles[i]->signalled = false;
            which = WAIT_OBJECT_0 + i;
            return true;
        }
    }
    return false;
}

DWORD wait_impl(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds, bool messages) {
    if (count && !handles) return WAIT_FAILED;
    for (DWORD i = 0; i < count; ++i)
        if (!handles[i]) return WAIT_FAILED;
    auto& k = kstate();
    std::unique_lock<std::mutex> lk(k.lock);
    // Creates the queue before sleeping, so that other threads can post to this one and wake it.
    thread_queue* q = messages ? my_queue_locked(k) : nullptr;
    // Fixed once, since every event or post wakes every waiter; a timeout restarted on each wake
    // could stretch without end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        DWORD which;
        if (check_handles(count, handles, wait_all, which)) return which;
        // Handles are checked first, so a signalled event is reported even when messages are also
        // queued.
        if (q && !q->messages.empty()) return WAIT_OBJECT_0 + count;
        if (milliseconds == 0) return WAIT_TIMEOUT;
        if (milliseconds == INFINITE) {
            k.changed.wait(lk);
        } else if (k.changed.wait_until(lk, deadline) == std::cv_status::timeout) {
            // The state may have changed between the timeout and regaining the lock, so it is
            // checked once more before giving up.
            if (check_handles(count, handles, wait_all, which)) return which;
            if (q && !q->messages.empty()) return WAIT_OBJECT_0 + count;
            return WAIT_TIMEOUT;
        }
    }
}

}  // namespace

HANDLE CreateEvent(void*, BOOL manual_reset, BOOL initial_state, const char* name) {
    if (name) return nullptr;
    auto* e = new kernel_object;
    e->manual_reset = manual_reset != 0;
    e->signalled = initial_state != 0;
    return e;
}

BOOL SetEvent(HANDLE h) {
    if (!h) return 0;
    auto& k = kstate();
    std::lock_guard<std::mutex> g(k.lock);
    // Signals are not counted: setting an auto-reset event twice before a wait releases only one
    // wait.
    h->signalled = true;
    k.changed.notify_all();
    return 1;
}

BOOL ResetEvent(HANDLE h) {
    if (!h) return 0;
    auto& k = kstate();
    std::lock_guard<std::mutex> g(k.lock);
    h->signalled = false;
    return 1;
}

BOOL CloseHandle(HANDLE h) {
    if (!h) return 0;
    // Handles carry no reference count, so the caller must make sure that no thread still waits on
    // this one or will use it later.
    delete h;
    return 1;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) { return wait_impl(1, &h, 0, milliseconds, false); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
    return wait_impl(count, handles, wait_all, milliseconds, false);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds, DWORD wake_mask) {
    return wait_impl(count, handles, wait_all, milliseconds, wake_mask != 0);
}

DWORD GetCurrentThreadId() {
    if (!t_thread_id) t_thread_id = g_next_thread_id.fetch_add(1);
    return t_thread_id;
}

// A thread calls this before handing out its id, because PostThreadMessage and
// com_post_to_apartment fail for a thread without a queue.
void EnsureMessageQueue() {
    auto& k = kstate();
    std::lock_guard<std::mutex> g(k.lock);
    my_queue_locked(k);
}

HWND CreateMessageWindow(WNDPROC proc, void* user_data) {
    if (!proc) return nullptr;
    auto& k = kstate();
    std::lock_guard<std::mutex> g(k.lock);
    thread_queue* q = my_queue_locked(k);
    return new_window_locked(k, q->thread, proc, user_data);
}

BOOL DestroyWindow(HWND hwnd) {
    auto& k = kstate();
    std::lock_guard<std::mutex> g(k.lock);
    // Messages already queued for the window stay there; DispatchMessage drops them when it no
    // longer finds the handle.
    return k.windows.erase(hwnd) ? 1 : 0;
}

void* GetWindowUserData(HWND hwnd) {
    auto& k = kstate();
    std::lock_guard<std::mutex> g(k.lock);
    auto it = k.windows.find(hwnd);
    return it == k.windows.end() ? nullptr : it->second.user;
}

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto& k = kstate();
    std::lock_guard<std::mutex> g(k.lock);
    thread_queue* q;
    if (!hwnd) {
        q = my_queue_locked(k);
    } else {
        auto it = k.windows.find(hwnd);
        if (it == k.windows.end()) return 0;
        auto qi = k.queues.find(it->second.thread);
        q = qi == k.queues.end() ? nullptr : qi->second;
    }
    return post_locked(k, q, MSG{hwnd, message, wparam, lparam}) ? 1 : 0;
}

BOOL PostThreadMessage(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
    auto& k = kstate();
    std::lock_guard<std::mutex> g(k.lock);
    auto qi = k.queues.find(thread_id);
    if (qi == k.queues.end()) return 0;
    return post_locked(k, qi->second, MSG{nullptr, message, wparam, lparam}) ? 1 : 0;
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
    if (!msg) return 0;
    auto& k = kstate();
    std::lock_guard<std::mutex> g(k.lock);
    thread_queue* q = my_queue_locked(k);
    // A 0 to 0 range means no filter, and a null hwnd matches messages for windows and thread
    // messages alike.
    bool all = filter_min == 0 && filter_max == 0;
    for (auto it = q->messages.begin(); it != q->messages.end(); ++it) {
        if (hwnd && it->hwnd != hwnd) continue;
        if (!all && (it->message < filter_min || it->message > filter_max)) continue;
        *msg = *it;
        if (remove & PM_REMOVE) q->messages.erase(it);
        return 1;
    }
    return 0;
}

BOOL TranslateMessage(const MSG*) { return 0; }

LRESULT DispatchMessage(const MSG* msg) {
    if (!msg || !msg->hwnd) return 0;
    WNDPROC proc;
    {
        auto& k = kstate();
        std::lock_guard<std::mutex> g(k.lock);
        auto it = k.windows.find(msg->hwnd);
        if (it == k.windows.end()) {
            discard_message(*msg, t_queue.q ? t_queue.q->apartment : nullptr);
            return 0;
        }
        // Copied out so that the procedure runs unlocked; it may post messages or create windows,
        // which would deadlock under the lock.
        proc = it->second.proc;
    }
    return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

int pump_thread_messages() {
    MSG m;
    int n = 0;
    // Messages posted by the handlers during the loop are handled too, so it ends only when the
    // queue is found empty.
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessage(&m);
        ++n;
    }
    return n;
}

// Waits in slices of at most slice_ms, running messages between them. With a slice of 100 and a
// total of 250 and nothing arriving, it waits 100, 100 and 50, then makes a final check with no
// wait and returns WAIT_TIMEOUT. A total of 0 still checks the event and pumps once.
DWORD wait_pumping_messages(HANDLE event, DWORD slice_ms, DWORD total_ms) {
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    for (;;) {
        DWORD wait_ms = slice_ms;
        bool over = false;
        if (total_ms != INFINITE) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
            over = elapsed >= static_cast<long long>(total_ms);
            if (over)
                wait_ms = 0;
            else if (static_cast<long long>(total_ms) - elapsed < wait_ms)
                wait_ms = static_cast<DWORD>(total_ms - elapsed);
        }
        DWORD r = MsgWaitForMultipleObjects(1, &event, 0, wait_ms, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0;
        if (r == WAIT_FAILED) return WAIT_FAILED;
        if (r == WAIT_OBJECT_0 + 1) pump_thread_messages();
        if (over) return WAIT_TIMEOUT;
    }
}

bool com_post_to_apartment(DWORD thread_id, std::function<void()> call) {
    auto& k = kstate();
    std::lock_guard<std::mutex> g(k.lock);
    auto qi = k.queues.find(thread_id);
    if (qi == k.queues.end()) return false;
    thread_queue* q = qi->second;
    // The posting thread creates the window on first use, but it is registered to the target
    // thread, so the call runs there.
    if (!q->apartment) q->apartment = new_window_locked(k, q->thread, apartment_proc, nullptr);
    auto* heap = new std::function<void()>(std::move(call));
    return post_locked(k, q, MSG{q->apartment, WM_APARTMENT_CALL, 0, reinterpret_cast<LPARAM>(heap)});
}

BOOL GetComputerNameA(char* buffer, DWORD* size) {
    if (!buffer || !size) return 0;
    // One byte less is passed below, so the zeroed array stays terminated even if the name is cut.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return 0;
    std::size_t n = std::strlen(name);
    // On failure *size becomes the room needed with the terminator, on success the length without
    // it. For a four-letter name, a size of 4 fails and returns 5, while 5 succeeds and returns 4.
    if (n + 1 > *size) {
        *size = static_cast<DWORD>(n + 1);
        return 0;
    }
    std::memcpy(buffer, name, n + 1);
    *size = static_cast<DWORD>(n);
    return 1;
}

namespace {
void* run_thread_body(void* arg) {
    // Takes ownership of the callable from start() and frees it when the body ends.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}
}  // namespace

bool kernel_thread::start(std::function<void()> body, std::size_t stack_size) {
    if (started_) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, stack_size) == 0;
    auto* arg = new (std::nothrow) std::function<void()>(std::move(body));
    pthread_t t;
    ok = ok && arg && pthread_create(&t, &attr, run_thread_body, arg) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) {
        // The new thread owns the callable only if pthread_create succeeded; on any other path it
        // is freed here.
        delete arg;
        return false;
    }
    // Stops the build where a pthread_t would lose bits in handle_.
    static_assert(sizeof(pthread_t) <= sizeof(unsigned long));
    handle_ = static_cast<unsigned long>(t);
    started_ = true;
    return true;
}

void kernel_thread::join() {
    if (!started_) return;
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    // Makes a second join a no-op and lets start() be used again.
    started_ = false;
}
