#pragma once
// The colour of a pixel as the image stores it, one rule for the viewer's
// image windows, the render tool and the benchmarks.

#include <cstdint>

#include "Solvane/matrices.h"

// 255 × c truncated toward zero; anything that is not a number becomes 0
// rather than an undefined float-to-int conversion.
int channel_8bit(float c);

// Opaque 0xffRRGGBB of a colour with channels in 0..1.
std::uint32_t pixel_value(const Vec3& colour);
