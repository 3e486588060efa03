// The 48-row general function table: types, lists, strings, math, statistics, times, FORMAT.
#pragma once

#include "lang/evl_xfn.h"

// Asked after the runtime library and before the logic library.
extern evl_xfn_library_imp xfn_general_library;

// True for a row of this table or of the logic table (lang/xfn_logic.h).
// Their handlers only read their arguments, keep no reference to the
// argument vector and evaluate nothing.
bool xfn_general_row(const evl_xfn_ops* ops) noexcept;
