// The stop signals of a daemon (SIGTERM, SIGINT, SIGHUP).
#pragma once

// Blocks the stop signals in the calling thread and every thread it starts
// afterwards; call first thing in main.
void block_stop_signals();
// Waits until a stop signal comes; its number.
int wait_for_stop_signal();
