/*
 * Drives the Windows-style events, message queues, apartment calls and computer name from one or
 * two threads. Messages and posted calls run only when the owning thread pumps, so the tests pump
 * on their own thread while others post or signal. Waits that must succeed have limits of a second
 * or more, while those meant to time out are kept to 50 ms or less. The window procedure reports
 * through two globals, which the test sets before it creates the window.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/com/kernel.h"

TEST(Events, ManualAndAutoReset) {
    // The second argument selects manual reset and the third the starting state: manual starts
    // unset, automatic starts set.
    HANDLE manual = CreateEvent(nullptr, 1, 0, nullptr);
    HANDLE automatic = CreateEvent(nullptr, 0, 1, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    SetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0) << "manual reset stays set";
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 10), WAIT_TIMEOUT) << "auto reset is consumed by the wait";

    HANDLE both[2] = {automatic, manual};
    // The earlier wait used up the automatic event, so only index 1 is set. Waiting for any
    // therefore succeeds, and waiting for all times out until the thread sets the other one.
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, 1, 10), WAIT_TIMEOUT);
    std::thread t([&] { SetEvent(automatic); });
    EXPECT_EQ(WaitForMultipleObjects(2, both, 1, 5000), WAIT_OBJECT_0);
    t.join();
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    HANDLE null_handle = nullptr;
    EXPECT_EQ(WaitForSingleObject(null_handle, 0), WAIT_FAILED);
    CloseHandle(manual);
    CloseHandle(automatic);
}

namespace {
std::atomic<int> g_dispatched{0};
HANDLE g_done = nullptr;
LRESULT counting_proc(HWND, UINT message, WPARAM w, LPARAM) {
    // Adds the message's parameter, so a lost or repeated message changes the total of 5.
    if (message == WM_USER + 1) g_dispatched += static_cast<int>(w);
    if (message == WM_USER + 2) SetEvent(g_done);
    return 0;
}
}  // namespace

TEST(Events, OwnedEventWakesAWaiterOnAnotherThread) {
    // The first flag means manual reset and the second initially set: stop stays set until it is
    // reset, while token can be taken once.
    kernel_event stop{true, false}, token{false, true};
    EXPECT_FALSE(stop.is_set());
    EXPECT_FALSE(stop.wait(10));
    std::thread t([&] { stop.set(); });
    EXPECT_TRUE(stop.wait(5000));
    t.join();
    EXPECT_TRUE(stop.is_set());
    EXPECT_TRUE(stop.is_set()) << "asking does not reset it";
    stop.reset();
    EXPECT_FALSE(stop.is_set());
    EXPECT_TRUE(token.wait(0));
    EXPECT_FALSE(token.wait(10)) << "one waiter takes an auto-reset event";
}

TEST(MessageQueue, WindowMessagesReachTheOwningThread) {
    g_dispatched = 0;
    g_done = CreateEvent(nullptr, 1, 0, nullptr);
    HWND w = CreateMessageWindow(counting_proc, &g_dispatched);
    EXPECT_EQ(GetWindowUserData(w), &g_dispatched);
    DWORD me = GetCurrentThreadId();
    std::thread poster([&] {
        PostMessage(w, WM_USER + 1, 5, 0);
        PostThreadMessage(me, WM_USER + 9, 0, 0);  // no window: dropped by dispatch
        // Posted last, and messages are dispatched in the order of posting, so the count is
        // complete by the time g_done is set.
        PostMessage(w, WM_USER + 2, 0, 0);
    });
    // The event is set only by a dispatched message, so the wait must pump.
    EXPECT_EQ(wait_pumping_messages(g_done, 1000, 10000), WAIT_OBJECT_0);
    poster.join();
    EXPECT_EQ(g_dispatched.load(), 5);
    pump_thread_messages();
    DestroyWindow(w);
    EXPECT_EQ(PostMessage(w, WM_USER + 1, 1, 0), 0) << "a destroyed window takes no message";
    CloseHandle(g_done);
}

TEST(MessageQueue, MsgWaitWakesOnInputAndTimesOut) {
    HANDLE e = CreateEvent(nullptr, 1, 0, nullptr);
    EnsureMessageQueue();
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
    // With one handle, index 0 would mean the event, and the count itself, 1, means that a message
    // has arrived.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, 0, 1000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    MSG m;
    // The message has to be taken out of the queue, or the next wait would not be a clean test of
    // the time limit.
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, 0, 20, QS_ALLINPUT), WAIT_TIMEOUT);
    // The overall limit ends a wait whose event never comes.
    EXPECT_EQ(wait_pumping_messages(e, 10, 50), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(Apartment, CallsRunWhenTheThreadPumps) {
    EXPECT_FALSE(com_post_to_apartment(0x7FFFFFF0u, [] {})) << "no such thread";
    EnsureMessageQueue();
    int ran = 0;
    ASSERT_TRUE(com_post_to_apartment(GetCurrentThreadId(), [&] { ++ran; }));
    // Posting only queues the call, even to the calling thread itself; it runs inside the pump
    // below.
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(pump_thread_messages(), 1);
    EXPECT_EQ(ran, 1);

    // Calls still queued when their thread ends are dropped, not leaked.
    std::atomic<DWORD> id{0};
    // ready holds back the post until the thread has a queue and has stored its id. posted keeps
    // the thread alive, without pumping, until the call is in its queue.
    HANDLE ready = CreateEvent(nullptr, 1, 0, nullptr), posted = CreateEvent(nullptr, 1, 0, nullptr);
    std::thread t([&] {
        EnsureMessageQueue();
        id = GetCurrentThreadId();
        SetEvent(ready);
        WaitForSingleObject(posted, INFINITE);
    });
    WaitForSingleObject(ready, INFINITE);
    auto big = std::make_shared<std::vector<int>>(1000);
    // The queued closure holds a second reference to the vector. A use count of 1 after the join
    // shows that the closure was destroyed with the thread's queue.
    EXPECT_TRUE(com_post_to_apartment(id, [big] { (void)big; }));
    SetEvent(posted);
    t.join();
    EXPECT_EQ(big.use_count(), 1);
    CloseHandle(ready);
    CloseHandle(posted);
}

TEST(ComputerName, FitsOrSaysHowMuchRoomItNeeds) {
    char buf[256];
    DWORD size = sizeof buf;
    ASSERT_TRUE(GetComputerNameA(buf, &size));
    EXPECT_EQ(size, std::strlen(buf));
    EXPECT_GT(size, 0u);
    char tiny[1];
    DWORD small = 1;
    EXPECT_FALSE(GetComputerNameA(tiny, &small));
    // On success the size excludes the terminator, on failure it includes it: a name of 4
    // characters reports 4, then asks for 5.
    EXPECT_EQ(small, size + 1);
}
