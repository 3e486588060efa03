// The stop signals. For the program: SIGTERM and SIGINT as a readable
// descriptor (the handler only writes a byte to a socket pair, and the
// program's own loop reads it and closes in order). For a daemon: the signals
// blocked and waited for.
#pragma once

// Installs the handlers; the descriptor that becomes readable on a stop
// signal, or -1 when they could not be installed.
int stop_signals_install();
// Reads away the pending signals, so the descriptor waits for the next one.
void stop_signals_drain();

// A daemon's way, without a loop of its own: the stop signals (SIGTERM,
// SIGINT, SIGHUP) blocked in the calling thread and every thread it starts
// afterwards (call first thing in main), and a wait for the next one, which
// answers its number.
void block_stop_signals();
int wait_for_stop_signal();
