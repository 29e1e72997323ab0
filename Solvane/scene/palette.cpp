/*
 * Limits colours to 0..1 per component; a NaN passes through unchanged.
 */
#include "Solvane/scene/palette.h"

float clamp01(float v)
{
    if (v < 0.0f)
        return 0.0f;
    if (v > 1.0f)
        return 1.0f;
    return v;
}

Vec3 Color(const Vec3& c)
{
    return Vec3(clamp01(c.x), clamp01(c.y), clamp01(c.z));
}
