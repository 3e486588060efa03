// The failing-call library's controls for a program that links it in.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// From now on the calls named in calls (as PW_FAIL_CALLS) on paths under
// prefix fail with err (EIO when 0).
void failing_calls_set(const char* prefix, const char* calls, int err);
// Of the calls that would fail, only the next times fail; then the calls pass.
void failing_calls_limit(int times);
// No call fails any more.
void failing_calls_off(void);
// How many calls have failed since the rule was set.
int failing_calls_failed(void);

#ifdef __cplusplus
}
#endif
