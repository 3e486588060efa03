// IF and the bit functions AND, OR, XOR, INV, SHL, SHR.
#pragma once

#include <cstdint>

#include "lang/evl_xfn.h"

// The seven-row table, asked after the general one.
extern evl_xfn_library_imp xfn_logic_library;

// The operation of AND, OR, XOR, SHL and SHR; run is their shared body.
class xfn_bitwise {
public:
    virtual ~xfn_bitwise() = default;
    virtual std::int32_t op(std::int32_t a, std::int32_t b) const = 0;
    bool run(evl_call_frame* frame) const;
};

class xfn_bitwise_and final : public xfn_bitwise {
public:
    std::int32_t op(std::int32_t a, std::int32_t b) const override { return a & b; }
};
class xfn_bitwise_or final : public xfn_bitwise {
public:
    std::int32_t op(std::int32_t a, std::int32_t b) const override { return a | b; }
};
class xfn_bitwise_xor final : public xfn_bitwise {
public:
    std::int32_t op(std::int32_t a, std::int32_t b) const override { return a ^ b; }
};
class xfn_bitwise_shl final : public xfn_bitwise {
public:
    std::int32_t op(std::int32_t a, std::int32_t b) const override {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << (static_cast<std::uint32_t>(b) & 31u));
    }
};
class xfn_bitwise_shr final : public xfn_bitwise {
public:
    // Arithmetic: the sign bit is copied.
    std::int32_t op(std::int32_t a, std::int32_t b) const override {
        const unsigned n = static_cast<std::uint32_t>(b) & 31u;
        return a >= 0 ? a >> n : ~(~a >> n);
    }
};

// The operator codes of IF.
enum xfn_if_code : std::int32_t {
    xfn_if_eq = 0,
    xfn_if_ne = 1,
    xfn_if_lt = 2,
    xfn_if_gt = 3,
    xfn_if_le = 4,
    xfn_if_ge = 5,
};
