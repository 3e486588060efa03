// Puts the runtime monitor's servers into the class registry, as installing
// the runtime would. Call once at start-up, before the first creation.
#pragma once

void qv_register_servers();
