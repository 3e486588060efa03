// Binding and evaluation as the template processor does them, for code that
// runs expressions without a processor (the case runner, library tests).
#pragma once

#include <string>
#include <vector>

#include "lang/evl_user_function.h"
#include "lang/evl_xfn.h"

// "@" calls go to the first of vars with the call's name; other calls to the
// runtime library (when given), then the general libraries. Library bindings
// are appended to made.
void bind_like_processor(evl_user_function* f, evl_xfn_library* runtime,
                         const std::vector<rc_ptr<evl_user_function>>& vars, std::vector<evl_xfn_binding>& made);
// Calls each binding's release hook and empties the list.
void release_bindings(std::vector<evl_xfn_binding>& made);
// Evaluates f with no arguments; on failure error (when given) holds the text.
bool compute_like_processor(evl_user_function* f, anyval& result, std::string* error);
