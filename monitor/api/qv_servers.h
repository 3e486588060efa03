// Puts the runtime monitor's servers into the class registry, as installing
// the runtime would. Call once at start-up, before the first creation.
#pragma once

void qv_register_servers();

// Puts the runtime's dialogs (the channel selection, the project file choice)
// into the class registry. Call on the user interface's thread, once a Qt
// application exists.
void qv_register_ui_servers();

// Puts the trend control into the class registry under its class id
// (monitor/api/qv_trend.h), as installing the control would. Idempotent.
void qv_register_trend_control();
