// The handlers of the 48-row general table, for the table itself and its tests.
#pragma once

#include "lang/evl_xfn.h"

// Declares the functions that fill the general table, stamped from one macro so that their
// signatures agree. Each takes a context pointer and the call frame, and returns a bool.
#define XFN_HANDLER(name) bool name(void* ctx, evl_call_frame* frame)
// Types, lists and strings.
XFN_HANDLER(xfn_size);
XFN_HANDLER(xfn_list);
XFN_HANDLER(xfn_int);
XFN_HANDLER(xfn_num);
XFN_HANDLER(xfn_str);
XFN_HANDLER(xfn_chr);
XFN_HANDLER(xfn_isint);
XFN_HANDLER(xfn_isnum);
XFN_HANDLER(xfn_isstr);
XFN_HANDLER(xfn_isvec);
XFN_HANDLER(xfn_range);
XFN_HANDLER(xfn_find);
XFN_HANDLER(xfn_mask);
XFN_HANDLER(xfn_insert);
XFN_HANDLER(xfn_remove);
XFN_HANDLER(xfn_extract);
XFN_HANDLER(xfn_strcmp);
XFN_HANDLER(xfn_strfind);
// Math.
XFN_HANDLER(xfn_floor);
XFN_HANDLER(xfn_ceil);
XFN_HANDLER(xfn_pi);
XFN_HANDLER(xfn_abs);
XFN_HANDLER(xfn_sqrt);
XFN_HANDLER(xfn_pow);
XFN_HANDLER(xfn_log);
XFN_HANDLER(xfn_log10);
XFN_HANDLER(xfn_exp);
XFN_HANDLER(xfn_sin);
XFN_HANDLER(xfn_cos);
XFN_HANDLER(xfn_tan);
XFN_HANDLER(xfn_acos);
XFN_HANDLER(xfn_asin);
XFN_HANDLER(xfn_atan);
// Statistics.
XFN_HANDLER(xfn_sum);
// The sum of the squared readings, not a sum of two arguments.
XFN_HANDLER(xfn_sum2);
XFN_HANDLER(xfn_avg);
// The sum of squared deviations, not divided by the count.
XFN_HANDLER(xfn_disp);
XFN_HANDLER(xfn_stdev);
// Divides by the count, where xfn_stdev divides by the count less one.
XFN_HANDLER(xfn_stdevn);
XFN_HANDLER(xfn_max);
XFN_HANDLER(xfn_min);
XFN_HANDLER(xfn_max_t);
XFN_HANDLER(xfn_min_t);
// Times and FORMAT.
XFN_HANDLER(xfn_mktime);
XFN_HANDLER(xfn_rtime_fn);
XFN_HANDLER(xfn_dtime_fn);
XFN_HANDLER(xfn_timestr);
XFN_HANDLER(xfn_format);
#undef XFN_HANDLER
