/*
 * Finds library functions by scanning a table from its front and hands out a pointer into the
 * matching row, so the table must outlive its bindings.
 */
#include "lang/evl_xfn.h"

#include <cstring>

void evl_xfn_no_release(void*) {}

bool evl_xfn_always_valid(void*, std::int32_t) { return true; }

bool evl_xfn_library_imp::lookup(const char* name, std::int32_t, evl_xfn_binding& out) {
    out.ctx = nullptr;
    if (name) {
        for (std::int32_t i = 0; i < row_count; ++i) {
            if (std::strcmp(rows[i].name, name) == 0) {
                out.ops = &rows[i].ops;
                return true;
            }
        }
    }
    out.ops = nullptr;
    return false;
}
