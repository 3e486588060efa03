// SIGTERM and SIGINT end the program in order: they reach the event loop
// through a pipe and close the main window without asking.
#pragma once

#include <functional>

// Installs the handlers; on_signal runs on the user-interface thread.
bool install_close_signals(std::function<void()> on_signal);
