/*
 * Checks the reference counting of rc_object and rc_ptr, the reuse of released memory blocks, and
 * the critical section. The probe types count their destructions in one shared counter, which the
 * tests using it set to zero first, so a leak or a double release shows up as a wrong number. Some
 * tests release on other threads and join them before reading the results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/critical_section.h"
#include "core/rc.h"

namespace {
// Atomic because destructors also run on the threads the tests start.
std::atomic<int> g_destroyed{0};

struct probe : rc_object {
    ~probe() override { ++g_destroyed; }
    rc_ptr<probe> child;
};

TEST(RcPtr, CountsAndDestroysOnce) {
    g_destroyed = 0;
    probe* raw = rc_new<probe>();
    EXPECT_EQ(raw->ref_count(), 1);
    {
        rc_ptr<probe> a;
        // attach takes over the reference that rc_new made, so the count stays 1; assign adds its
        // own. Leaving the scope drops all three, and raw dangles afterwards.
        a.attach(raw);
        EXPECT_EQ(raw->ref_count(), 1);
        rc_ptr<probe> b(a);
        EXPECT_EQ(raw->ref_count(), 2);
        rc_ptr<probe> c;
        c.assign(raw);
        EXPECT_EQ(raw->ref_count(), 3);
    }
    EXPECT_EQ(g_destroyed, 1);
}

TEST(RcPtr, SelfAssignKeepsSoleReference) {
    g_destroyed = 0;
    rc_ptr<probe> a = rc_make<probe>();
    // Releasing the old object before counting the new one would destroy it here, as both are the
    // same.
    a.assign(a.get());
    EXPECT_EQ(a->ref_count(), 1);
    a = a;
    EXPECT_EQ(a->ref_count(), 1);
    EXPECT_EQ(g_destroyed, 0);
    rc_ptr<probe> empty;
    empty.reset();
    empty = nullptr;
    EXPECT_FALSE(empty);
}

TEST(RcPtr, AssignObjectReachableOnlyThroughOld) {
    g_destroyed = 0;
    rc_ptr<probe> head = rc_make<probe>();
    head->child = rc_make<probe>();
    probe* inner = head->child.get();
    // The source pointer lies inside the object being released, so the inner probe must be counted
    // before the old head goes and takes its child along.
    head = head->child;  // the old head holds the only other reference
    EXPECT_EQ(head.get(), inner);
    EXPECT_EQ(inner->ref_count(), 1);
    EXPECT_EQ(g_destroyed, 1);
    head.reset();
    EXPECT_EQ(g_destroyed, 2);
}

TEST(RcPtr, LastReleaseRacingFromTwoThreads) {
    // One round may miss the overlap, hence many; both threads spin on the flag so that their
    // releases fall close together.
    for (int round = 0; round < 2000; ++round) {
        g_destroyed = 0;
        rc_ptr<probe> a = rc_make<probe>();
        rc_ptr<probe> b = a;
        std::atomic<bool> go{false};
        std::thread t1([&] { while (!go) {} a.reset(); });
        std::thread t2([&] { while (!go) {} b.reset(); });
        go = true;
        t1.join();
        t2.join();
        ASSERT_EQ(g_destroyed, 1);
    }
}

// Objects of several sizes made on one thread and released on another: the
// released blocks are kept for reuse by the releasing thread, and every
// object made later from them must be whole and separate.
template <std::size_t N>
struct sized_probe : rc_object {
    explicit sized_probe(unsigned char fill) { for (auto& b : bytes) b = fill; }
    ~sized_probe() override { ++g_destroyed; }
    bool filled_with(unsigned char fill) const {
        for (auto b : bytes)
            if (b != fill) return false;
        return true;
    }
    unsigned char bytes[N];
};

TEST(RcPtr, BlocksReleasedOnAnotherThreadAreReusedIntact) {
    g_destroyed = 0;
    constexpr int n = 300;
    std::vector<rc_ptr<rc_object>> made;
    for (int i = 0; i < n; ++i) {
        made.push_back(rc_make<sized_probe<4>>(1));
        made.push_back(rc_make<sized_probe<40>>(2));
        made.push_back(rc_make<sized_probe<400>>(3));
    }
    bool intact = true;
    std::thread other([&] {
        made.clear();  // the last references go on this thread
        std::vector<rc_ptr<sized_probe<40>>> again;
        // All 600 objects are alive before the first is checked, so two sharing memory would show
        // an overwritten pattern.
        for (int i = 0; i < 2 * n; ++i) again.push_back(rc_make<sized_probe<40>>(static_cast<unsigned char>(i)));
        for (int i = 0; i < 2 * n; ++i) intact = intact && again[i]->filled_with(static_cast<unsigned char>(i));
    });
    other.join();
    EXPECT_TRUE(intact);
    // The 900 objects from the first thread plus the 600 made in the other, whose vector is gone
    // before the join.
    EXPECT_EQ(g_destroyed, 3 * n + 2 * n);
    // And this thread's own blocks still serve new objects.
    std::vector<rc_ptr<sized_probe<4>>> mine;
    for (int i = 0; i < n; ++i) mine.push_back(rc_make<sized_probe<4>>(static_cast<unsigned char>(i)));
    for (int i = 0; i < n; ++i) EXPECT_TRUE(mine[i]->filled_with(static_cast<unsigned char>(i)));
}

TEST(CriticalSection, ReentrantAndNullLock) {
    critical_section cs;
    {
        CriticalSectionLock outer(cs);
        CriticalSectionLock inner(cs);
        std::atomic<bool> got{true};
        // The attempt needs another thread, because the owner would simply enter again.
        std::thread other([&] { got = cs.try_enter(); if (got) cs.leave(); });
        other.join();
        EXPECT_FALSE(got);
    }
    std::atomic<bool> got{false};
    // Succeeds only if both nested locks were left.
    std::thread other([&] { got = cs.try_enter(); if (got) cs.leave(); });
    other.join();
    EXPECT_TRUE(got);
    CriticalSectionLock none(nullptr);
}
}  // namespace
