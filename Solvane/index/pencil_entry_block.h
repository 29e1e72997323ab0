#pragma once
// Four consecutive entries of a pencil's cell list in one block: their
// primitives, their distances from the apex and their inflated bounds axis
// by axis, so that a query reads its cell's entries from consecutive memory
// and tests four bounds against the ray at once in SSE2. A cell's list
// starts a block; the lanes after its last entry are unused.
//
// Exact: each lane does SlabRay::meets's operations in its order, and the
// scalar code's std::max(x, y) and std::min(x, y) are _mm_max_ps(y, x) and
// _mm_min_ps(y, x), which pick the same operand in every case; so a lane
// answers as meets does for its entry. The test only culls: an entry it
// keeps still goes through its primitive's own test.

#include <emmintrin.h>

#include "Solvane/index/slab_ray.h"

struct alignas(64) PencilEntryBlock
{
    static constexpr int kLanes = 4;

    float lo[3][kLanes];
    float hi[3][kLanes];
    float apex_distance[kLanes]; // of the primitive's inflated bounds, rounded down
    int prim[kLanes];            // position in the index's scene tree

    void set(int lane, int primitive, float distance, const float (&low)[3], const float (&high)[3])
    {
        prim[lane] = primitive;
        apex_distance[lane] = distance;
        for (int c = 0; c < 3; ++c) {
            lo[c][lane] = low[c];
            hi[c][lane] = high[c];
        }
    }

    // Bit l set when the ray meets the bounds of lane l within [0, limit],
    // as ray.meets(bounds, limit, t_near) answers.
    int met(const SlabRay& ray, float limit) const
    {
        __m128 n[3], f[3];
        for (int c = 0; c < 3; ++c) {
            const __m128 from = _mm_set1_ps(ray.origin[c]);
            const __m128 inv = _mm_set1_ps(ray.inv_dir[c]);
            const __m128 a = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(lo[c]), from), inv);
            const __m128 b = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(hi[c]), from), inv);
            n[c] = _mm_min_ps(a, b);
            f[c] = _mm_max_ps(a, b);
        }
        // t_near = max(max(n0, n1), max(n2, 0)), t_far = min(min(f0, f1), min(f2, limit)).
        const __m128 near = _mm_max_ps(_mm_max_ps(_mm_setzero_ps(), n[2]), _mm_max_ps(n[1], n[0]));
        const __m128 far = _mm_min_ps(_mm_min_ps(_mm_set1_ps(limit), f[2]), _mm_min_ps(f[1], f[0]));
        return _mm_movemask_ps(_mm_cmple_ps(near, far));
    }
};
