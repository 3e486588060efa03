// The loop code: a compact form of one loop and everything under it, run in
// place of the tree walk. It keeps numbers in plain slots instead of value
// objects, runs the operators without virtual calls, and clears cache flags
// from lists made once per tree shape instead of walking parent chains; it
// keeps every flag and every shared value exactly as the tree walk would,
// and hands them back to the tree when the loop ends.
#pragma once

#include <string>

class evl_expr_for;
class evl_loop_code;

// Builds the loop code of a loop, or null when something under it is not
// run by the loop code (a call of a library that may come back into the
// tree, an unknown node).
evl_loop_code* evl_build_loop_code(evl_expr_for* loop);
void evl_free_loop_code(evl_loop_code* code) noexcept;

// Runs the loop as evl_expr_for::evaluate would, short of the loop's own
// result and flag: 1 with all_cached set, 0 on failure (the error text or a
// pending jump written as the tree walk writes them), or -1 without running
// when the tree is in a state that the tree walk must take.
int evl_run_loop_code(evl_loop_code* code, bool& all_cached, std::string& error);
