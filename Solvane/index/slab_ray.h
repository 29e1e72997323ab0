#pragma once
// One ray prepared for slab tests against world bounds. Each bound is
// inflated per ray by a rounding margin, so a primitive whose own exact
// test reports a hit is never dropped by the slab test.

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Solvane/index/rounding.h"
#include "Solvane/index/world_bounds.h"

// The quadric margin of every ray the index prepares: it does not grow with
// the ray (see margins_of), so the eight-wide nodes hold it multiplied in.
constexpr float kQuadricMargin = 32.0f * kRoundoff;

// One ray, prepared for slab tests.
struct SlabRay
{
    Vec3 origin;
    Vec3 inv_dir;
    // World margin for a frame weight of 1, and for a quadric weight of 1
    // per squared unit of distance.
    float frame_margin;
    float quadric_margin;
    // The fields above in all four lanes, for the wide nodes.
    __m128 origin4[3];
    __m128 inv_dir4[3];
    __m128 frame_margin4;
    __m128 quadric_margin4;

    // A zero or vanishing component becomes a tiny one of the same sign: the
    // slab stays finite (no 0 * inf), and over the parameters a ray of the
    // index can reach the difference is far below the margins. In lanes, as
    // a loop over the components would: the magnitude is raised to tiny with
    // max(tiny, |v|), which keeps a NaN (max_ps returns its second operand
    // when they are unordered), and the quotients are the scalar ones.
    void prepare_directions(const Vec3& V)
    {
        const __m128 sign = _mm_set1_ps(-0.0f);
        const __m128 tiny = _mm_set1_ps(1e-30f);
        const __m128 v = _mm_setr_ps(V.x, V.y, V.z, 1.0f);
        const __m128 magnitude = _mm_max_ps(tiny, _mm_andnot_ps(sign, v));
        const __m128 safe = _mm_or_ps(magnitude, _mm_and_ps(sign, v));
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, _mm_div_ps(_mm_set1_ps(1.0f), safe));
        inv_dir = Vec3(lanes[0], lanes[1], lanes[2]);
    }

    // Fills the four-lane fields once the others are set.
    void broadcast()
    {
        for (int c = 0; c < 3; ++c) {
            origin4[c] = _mm_set1_ps(origin[c]);
            inv_dir4[c] = _mm_set1_ps(inv_dir[c]);
        }
        frame_margin4 = _mm_set1_ps(frame_margin);
        quadric_margin4 = _mm_set1_ps(quadric_margin);
    }

    // The slab test, of bounds already inflated: the parameter interval of
    // the ray in them, clipped to [0, limit]. False when it is empty;
    // `t_near` is its start. The inverse directions are finite (see
    // prepare_directions), so no product is 0 * inf.
    bool meets(const WorldBounds& inflated, float limit, float& t_near) const
    {
        const __m128 lo = _mm_setr_ps(inflated.lo.x, inflated.lo.y, inflated.lo.z, 0.0f);
        const __m128 hi = _mm_setr_ps(inflated.hi.x, inflated.hi.y, inflated.hi.z, 0.0f);
        const __m128 from = _mm_setr_ps(origin.x, origin.y, origin.z, 0.0f);
        const __m128 inv = _mm_setr_ps(inv_dir.x, inv_dir.y, inv_dir.z, 0.0f);
        const __m128 a = _mm_mul_ps(_mm_sub_ps(lo, from), inv);
        const __m128 b = _mm_mul_ps(_mm_sub_ps(hi, from), inv);
        // The fourth lane is 0 in both: it leaves the interval [0, limit] as it is.
        float n[4], f[4];
        _mm_storeu_ps(n, _mm_min_ps(a, b));
        _mm_storeu_ps(f, _mm_max_ps(a, b));
        t_near = std::max(std::max(n[0], n[1]), std::max(n[2], 0.0f));
        const float t_far = std::min(std::min(f[0], f[1]), std::min(f[2], limit));
        return t_near <= t_far;
    }

    // The same for bounds inflated by this ray's margin for their weights.
    bool meets(const Vec3& lo, const Vec3& hi, const MarginWeights& w, float& t_near) const
    {
        const float m = margin(lo.x, lo.y, lo.z, hi.x, hi.y, hi.z, w.frame, w.quadric);
        return meets(WorldBounds{lo - m, hi + m}, std::numeric_limits<float>::infinity(), t_near);
    }

    // The quadric part grows with the squared distance from the origin to
    // the farthest point of the box, which bounds the distance to any shape in it.
    float margin(float lx, float ly, float lz, float hx, float hy, float hz, float frame, float quadric) const
    {
        const float dx = std::max(std::fabs(origin.x - lx), std::fabs(hx - origin.x));
        const float dy = std::max(std::fabs(origin.y - ly), std::fabs(hy - origin.y));
        const float dz = std::max(std::fabs(origin.z - lz), std::fabs(hz - origin.z));
        return frame_margin * frame + quadric_margin * quadric * (dx * dx + dy * dy + dz * dz);
    }
};
