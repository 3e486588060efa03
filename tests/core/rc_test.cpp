#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/critical_section.h"
#include "core/rc.h"

namespace {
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
    head = head->child;  // the old head holds the only other reference
    EXPECT_EQ(head.get(), inner);
    EXPECT_EQ(inner->ref_count(), 1);
    EXPECT_EQ(g_destroyed, 1);
    head.reset();
    EXPECT_EQ(g_destroyed, 2);
}

TEST(RcPtr, LastReleaseRacingFromTwoThreads) {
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

TEST(CriticalSection, ReentrantAndNullLock) {
    critical_section cs;
    {
        CriticalSectionLock outer(cs);
        CriticalSectionLock inner(cs);
        std::atomic<bool> got{true};
        std::thread other([&] { got = cs.try_enter(); if (got) cs.leave(); });
        other.join();
        EXPECT_FALSE(got);
    }
    std::atomic<bool> got{false};
    std::thread other([&] { got = cs.try_enter(); if (got) cs.leave(); });
    other.join();
    EXPECT_TRUE(got);
    CriticalSectionLock none(nullptr);
}
}  // namespace
