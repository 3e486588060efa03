// The trend control as this system provides it: an embeddable control that
// draws the archived values of its pens as a chart (background, grid, time and
// value labels, one line per pen) into the device context it is drawn into.
// Templates create it by its class id (monitor/api/qv_trend.h).
#pragma once

#include "monitor/api/qv_servers.h"
#include "platform/com/com.h"

// qv_register_trend_control (monitor/api/qv_servers.h) registers it.

// A new control asked for riid (for tests).
HRESULT qv_create_trend_control(REFIID riid, void** out);
