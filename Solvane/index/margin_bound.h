#pragma once
// One bound, for one ray, of the rounding margins that SlabRay::margin gives
// the bounds within a hull (a box's, for the walk's gap tests): cheaper than
// the margins themselves; a looser bound only sends a step to its search.
//
// SlabRay::margin takes frame_margin * frame + quadric_margin * quadric * d2,
// with d2 the sum over the axes of max(|o_k - lo_k|, |hi_k - o_k|)^2. For
// bounds within the hull of centre c and half sides h, each term is at most
// (|o_k - c_k| + h_k)^2 <= 2 (o_k - c_k)^2 + 2 h_k^2, so d2 <= 2 |o - c|^2 +
// 2 |h|^2. The float differences and sum of squares are within a few ulps
// of their values and the widening by 2^-20 covers them; the hull's term is
// rounded up when it is made. A hull that is not finite gives an infinite
// or NaN d2, which clears nothing.

#include <algorithm>
#include <cmath>
#include <limits>

#include "Solvane/index/rounding.h"
#include "Solvane/index/world_bounds.h"

struct MarginBound
{
    float frame_margin;
    float quadric_margin;
    // At least the d2 of SlabRay::margin for any bound within the hull.
    float distance2;

    // `hull_term`: 2 |h|^2, rounded up.
    MarginBound(const Vec3& origin, float frame, float quadric, const Vec3& centre, float hull_term)
        : frame_margin(frame), quadric_margin(quadric)
    {
        const Vec3 o = origin - centre;
        distance2 = (2.0f * (o.x * o.x + o.y * o.y + o.z * o.z) + hull_term) * (1.0f + 0x1p-20f);
    }

    // The hull's term for bounds within `b`, with `centre` receiving its
    // centre; infinite when `b` is not finite.
    static float hull_term(const WorldBounds& b, Vec3& centre)
    {
        centre = b.centre();
        double h2 = 0.0;
        bool finite = true;
        for (int k = 0; k < 3; ++k) {
            const double h = std::max(double(centre[k]) - double(b.lo[k]), double(b.hi[k]) - double(centre[k]));
            finite = finite && std::isfinite(b.lo[k]) && std::isfinite(b.hi[k]) && std::isfinite(centre[k]);
            h2 += h * h;
        }
        return finite ? round_up(2.0 * h2) : std::numeric_limits<float>::infinity();
    }

    // Whether `gap` exceeds twice the sum of two margins whose weights sum to
    // these: the doubling covers the rounding of the margins, as where they
    // are taken one by one.
    bool clears(float gap, float frame_weight, float quadric_weight) const
    {
        return gap > 2.0f * (frame_margin * frame_weight + quadric_margin * quadric_weight * distance2);
    }
};
