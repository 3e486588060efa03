// The 48-row general function table: types, lists, strings, math, statistics, times, FORMAT.
#pragma once

#include "lang/evl_xfn.h"

// Asked after the runtime library and before the logic library.
extern evl_xfn_library_imp xfn_general_library;
