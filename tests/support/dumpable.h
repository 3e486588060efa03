// Whether a process lets others of its user at its memory, as a core dump or
// a debugger would have it: one that made itself not dumpable refuses them
// /proc/PID/mem. Root may trace any process, so the question is asked on a
// thread that gave that up, of processes it started, which have given it up
// with it (a process's capabilities are its threads' own, and the children
// of a thread get that thread's).
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

// Runs body on a thread of its own that may not trace other processes, nor
// may anything it starts; false (body not run) when that could not be had.
inline bool on_a_thread_that_cannot_trace(const std::function<void()>& body) {
    bool ran = false;
    std::thread([&] {
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &head, caps) != 0) return;
        auto& word = caps[CAP_SYS_PTRACE / 32];
        const unsigned bit = 1u << (CAP_SYS_PTRACE % 32);
        if (word.permitted & bit) {
            if (prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0) != 0) return;
            word.effective &= ~bit;
            word.permitted &= ~bit;
            word.inheritable &= ~bit;
            if (syscall(SYS_capset, &head, caps) != 0) return;
        }
        body();
        ran = true;
    }).join();
    return ran;
}

// On such a thread: 1 when pid's memory may be opened, 0 when it is
// refused, -1 when it could not be told.
inline int memory_readable_by_its_user(pid_t pid) {
    const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return 1;
    }
    return errno == EACCES || errno == EPERM ? 0 : -1;
}

// The same of a child that did nothing about it: 1 where the question can
// be answered at all.
inline int memory_readable_of_a_plain_child() {
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    if (child < 0) return -1;
    const int readable = memory_readable_by_its_user(child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return readable;
}
