// Fault injection and call counts inside the servers.
#pragma once

#include <string>

#include "monitor/monitor.h"

struct qv_fault_hit {
    bool armed = false;
    HRESULT hr = S_OK;
    int status = 0;
    bool silent = false;
};

// Counts the call and consumes one armed fault of the method, if any.
qv_fault_hit qv_fault_enter(const char* method, const std::string& node);

// Counts the call; a fault with an HRESULT makes the method answer it at once.
#define QV_ENTER(method, node)                                  \
    qv_fault_hit qv_hit = qv_fault_enter(method, node);         \
    if (qv_hit.armed && qv_hit.hr != S_OK) return qv_hit.hr
