// The command-channel trigger's value test, shared by the poll and its tests.
#pragma once

#include <cstdint>

// True when a command channel's raw value (as the runtime's current-value read
// fills it) equals the task's trigger value: a 16-bit unsigned integer when
// bit 0 of the channel type is set, else a 32-bit float truncated toward zero.
bool cmd_value_matches(const std::uint8_t raw[4], std::int32_t channel_type, std::int32_t trigger);
