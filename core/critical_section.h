// A recursive critical section and the scoped lock over it.
#pragma once

#include <mutex>

// The mutex is recursive: a thread may enter again while inside, and must leave once for each
// enter.
class critical_section {
public:
    void enter() { m_.lock(); }
    bool try_enter() { return m_.try_lock(); }
    void leave() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

// A null section makes a lock that does nothing; a real one must outlive the lock.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(critical_section* cs) : cs_(cs) { if (cs_) cs_->enter(); }
    explicit CriticalSectionLock(critical_section& cs) : CriticalSectionLock(&cs) {}
    ~CriticalSectionLock() { if (cs_) cs_->leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    critical_section* cs_;
};
