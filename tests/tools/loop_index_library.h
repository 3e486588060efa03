// IDX, ROW, COL and TIME() over a processor's loop levels and run time: what
// the runtime library will give these names, for tools and tests that run
// without it.
#pragma once

#include "lang/evl_xfn.h"

class htdoc_processor;

class loop_index_library final : public evl_xfn_library {
public:
    explicit loop_index_library(htdoc_processor* owner) : owner_(owner) {}
    bool lookup(const char* name, std::int32_t length, evl_xfn_binding& out) override;

private:
    htdoc_processor* owner_;
};
