// Runs one expression text with the loop code off (the tree walk) and on, and
// compares everything a page, a later evaluation or another holder of a value
// could see. Needs only the language: the fuzz target links it without the
// template engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct loopdiff_function {
    std::string name;
    std::string text;
};

// The "@" functions every run has beside the text: functions that read ARGS
// and that do not, a loop over ARGS, one that hands ARGS back, one that
// changes an argument in place, one whose library call stays cached, one
// that is never valid (a call in a branch never taken) and so counts a
// change on every call.
const std::vector<loopdiff_function>& loopdiff_default_functions();

// Calls of the harness's own library, asked before the general tables (a
// loop that calls them is left to the tree walk, as any library call that is
// no general table's):
// TALLY(x) answers x and counts its calls (its result stays valid, so a call
// that the cache should answer shows up in the count); TICK() answers the
// count and is never valid (evaluated on every pass).
std::int64_t loopdiff_tally_count();

// Everything observable of one run of text in one mode, one line per fact:
// for each evaluation in a fixed row (direct, direct again, with an argument
// vector the harness keeps, through "@" callers with other arguments, direct
// again) its success, value or error text, result identity, stamp, change
// counts and call counts; the values of every cell of every tree; the cache
// flags of every node and the results of the cached ones; the argument
// vector and the earlier results as their holders see them now. Strings and
// vectors carry identity labels, so sharing and in-place changes show.
// loopdiff_alternating switches between the two before every evaluation, so
// each mode carries on from the state that the other left.
enum class loopdiff_mode { tree, loop_code, alternating };
// With kinds, node lines name the node's class too (for reports: the class
// is no part of what must match).
std::string loopdiff_transcript(const std::string& text, loopdiff_mode mode,
                                const std::vector<loopdiff_function>& functions = loopdiff_default_functions(),
                                bool kinds = false);

// Empty when the loop code, and the two modes taking turns, give the tree
// walk's transcript; otherwise a report with the program, the first
// differing line and both transcripts around it.
std::string loopdiff_check(const std::string& text,
                           const std::vector<loopdiff_function>& functions = loopdiff_default_functions());

// A random program of loops (for, while, nested, break, continue, return)
// over numbers, strings and vectors with aliasing, declarations in bodies,
// "@" and library calls and failing reads. The same seed gives the same
// text; every program compiles and ends after a bounded number of steps.
std::string loopgen_program(std::uint64_t seed);

// True when every loop of the compiled text is one whose number of passes
// the text itself bounds (a for over numeric constants, a while over a
// counter that its body steps first), with at most max_passes passes in all
// counted through the nesting. False for texts that do not compile.
bool loopdiff_bounded(const std::string& text, std::int64_t max_passes);
