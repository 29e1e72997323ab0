#include "Solvane/image/sample_pattern.h"

#include <cstdint>

namespace {

// The first two dimensions of Sobol's sequence in base 2: x reverses the bits
// of k, y sums the direction numbers v_i = v_(i-1) xor (v_(i-1) >> 1) of its
// set bits. Every 2^m first points put one point in each of the 2^m
// rectangles of any dyadic shape, the stratification the pattern promises.
void sobol_point(std::uint32_t k, double& x, double& y)
{
    std::uint32_t rx = 0;
    std::uint32_t ry = 0;
    std::uint32_t v = 1u << 31;
    for (int bit = 0; bit < 32; ++bit, v ^= v >> 1) {
        if ((k >> bit) & 1u) {
            rx ^= 1u << (31 - bit);
            ry ^= v;
        }
    }
    x = double(rx) / 4294967296.0;
    y = double(ry) / 4294967296.0;
}

// [0, 1) onto [-0.5, 0.5) by a shift of a whole period: 0 stays the pixel's
// own point, and a shift by one half keeps the dyadic cells whole.
double centred(double u)
{
    return u < 0.5 ? u : u - 1.0;
}

} // namespace

SubPixelOffset sample_offset(int k)
{
    double x = 0.0;
    double y = 0.0;
    sobol_point(std::uint32_t(k), x, y);
    return SubPixelOffset{centred(x), centred(y)};
}
