#pragma once
// Rounding in a known direction, for bounds that must hold after their
// conversion to float.

#include <cstdint>
#include <cstring>
#include <limits>

// Unit roundoff of float.
constexpr float kRoundoff = 0x1p-24f;

// The neighbour of a float toward minus or plus infinity (zero and the
// infinities included), by one step through its bits.
inline float next_float(float f, bool upward)
{
    if (f == 0.0f)
        return upward ? 0x1p-149f : -0x1p-149f;
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const bool away_from_zero = (f > 0.0f) == upward;
    bits = away_from_zero ? bits + 1 : bits - 1;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// next_float(f, true) for a positive f, infinity kept: the next bit pattern.
inline float next_up_from_positive(float f)
{
    if (!(f < std::numeric_limits<float>::infinity()))
        return f;
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    ++bits;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The nearest float at or below v, and at or above v.
inline float round_down(double v)
{
    const float f = float(v);
    return double(f) > v ? next_float(f, false) : f;
}

inline float round_up(double v)
{
    const float f = float(v);
    return double(f) < v ? next_float(f, true) : f;
}
