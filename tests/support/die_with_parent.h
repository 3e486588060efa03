// Servers that a test or benchmark starts as child processes end with the
// process that started them, also when that one crashes and never reaches the
// destructor that would stop them.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

// In the child, right after fork; parent is what getpid() said before it.
inline void die_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);   // it ended before the signal was set
}
