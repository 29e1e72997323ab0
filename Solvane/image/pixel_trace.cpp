/*
 * Clamps float channels to bytes and packs them into an opaque pixel.
 */
#include "Solvane/image/pixel_trace.h"

int channel_8bit(float c)
{
    const float v = 255.0f * c;
    // Negated so that NaN also lands here; 0.5 goes on to 127.
    if (!(v > 0.0f))
        return 0;
    if (v >= 255.0f)
        return 255;
    return int(v);
}

std::uint32_t pixel_value(const Vec3& colour)
{
    const std::uint32_t r = std::uint32_t(channel_8bit(colour.r));
    const std::uint32_t g = std::uint32_t(channel_8bit(colour.g));
    const std::uint32_t b = std::uint32_t(channel_8bit(colour.b));
    return 0xff000000u | (r << 16) | (g << 8) | b;
}
