// Servers that a test or benchmark starts as child processes end with the
// process that started them, also when that one crashes and never reaches the
// destructor that would stop them.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

// fork(), with a child that is killed when this process ends.
inline pid_t fork_dying_with_parent() {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);   // it ended before the signal was set
    }
    return pid;
}
