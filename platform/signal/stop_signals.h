// SIGTERM and SIGINT as a readable descriptor: the handler only writes a byte
// to a socket pair, and the program's own loop reads it and closes in order.
#pragma once

// Installs the handlers; the descriptor that becomes readable on a stop
// signal, or -1 when they could not be installed.
int stop_signals_install();
// Reads away the pending signals, so the descriptor waits for the next one.
void stop_signals_drain();
