#pragma once
// The test of one ray against the eight lanes of a wide node: bit l of the
// result is set when lane l holds something the ray may reach at a
// parameter up to `limit`, and t_near[l] is where it enters the lane.
//
// The test only culls (a lane it keeps is searched further), so below a
// tree's root it need not be the single box test (SlabRay::meets with its
// margin) bit for bit: it must only never drop a lane that test keeps.
//
// meets_exact is the single test lane by lane: its operations in the same
// order, min and max taking their operands in the same places, so it gives
// its bits. It also gives each lane's squared distance from the origin to
// the farthest corner, which the margin's quadric part grows with.
//
// meets, for the nodes below one lane of the root, takes that lane's
// distance instead of each lane's own, saving a third of the test. Every
// box below lies in the lane (a binary node's box is the min/max union of
// its children's), and the rounded distance only grows with the box: each
// term is a rounded difference, square or sum of terms that grow. So the
// margin, formed in the same order with a last factor never smaller, is
// never smaller than the single test's; every later step is a rounded
// operation monotonic in the margin, so the slab interval holds the single
// test's and t_near is never later. No widening is needed.
//
// Below the root every operand read from the node is one that an operation
// can take from memory: the node keeps its low bounds negated (minus_lo)
// and the test the ray's inverse directions (minus_inv), so that lo - m,
// whose lo would need a register, becomes m + minus_lo. Rounding to nearest
// is symmetric, fl(-x) = -fl(x), so
//   fl(fl(fl(lo - m) - o) * inv) = fl(fl(fl(m + minus_lo) + o) * minus_inv)
//   fl(fl(fl(hi + m) - o) * inv) = fl(fl(o - fl(hi + m)) * minus_inv),
// the same floats up to the sign of a zero, which no comparison sees (a
// zero t_near may come out -0). meets_exact negates both back, exactly.
//
// An empty lane has NaN bounds (Wide8BvhNode::clear_lane): every slab
// parameter is NaN, and min and max hand on their second operand when one
// is NaN, so near and far end NaN and the ordered comparison drops the lane.
//
// The nodes hold each lane's quadric weight times kQuadricMargin, which is
// the product the single test forms first for a ray of that margin; so the
// test takes the ray's frame margin alone, and only rays whose quadric
// margin is kQuadricMargin (as every ray the index prepares) are answered
// as the single test would.
//
// FMA is never formed (the build keeps -ffp-contract=off and the test does
// not ask for FMA). The inverse directions are finite (see
// SlabRay::prepare_directions), so no product is 0 * inf; the distances are
// finite for the origins and boxes the index accepts.

#include <immintrin.h>

#include "Solvane/index/slab_ray.h"
#include "Solvane/index/wide8_bvh.h"

// AVX2: the eight lanes at once. Only called where the processor has AVX2.
struct Wide8TestAvx2
{
    __m256 origin[3];
    __m256 minus_inv[3];
    __m256 frame_margin;
    // For meets: at least the squared distance from the origin to the
    // farthest corner of every box it is given.
    __m256 reach2;

    __attribute__((target("avx2"))) explicit Wide8TestAvx2(const SlabRay& ray)
    {
        for (int c = 0; c < 3; ++c) {
            origin[c] = _mm256_set1_ps(ray.origin[c]);
            minus_inv[c] = _mm256_set1_ps(-ray.inv_dir[c]);
        }
        frame_margin = _mm256_set1_ps(ray.frame_margin);
        reach2 = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    }

    // The single test's bits; corner2[l] is lane l's squared distance to its farthest corner.
    __attribute__((target("avx2"))) int meets_exact(const Wide8BvhNode& n, float limit, float t_near[kWide8Lanes],
                                                    float corner2[kWide8Lanes]) const
    {
        const __m256 sign = _mm256_set1_ps(-0.0f);
        __m256 dist2 = _mm256_setzero_ps();
        for (int c = 0; c < 3; ++c) {
            // o + minus_lo is o - lo: the same operands' exact sum, so the same float.
            const __m256 below = _mm256_andnot_ps(sign, _mm256_add_ps(origin[c], _mm256_load_ps(n.minus_lo[c])));
            const __m256 above = _mm256_andnot_ps(sign, _mm256_sub_ps(_mm256_load_ps(n.hi[c]), origin[c]));
            const __m256 d = _mm256_max_ps(below, above);
            dist2 = c == 0 ? _mm256_mul_ps(d, d) : _mm256_add_ps(dist2, _mm256_mul_ps(d, d));
        }
        _mm256_storeu_ps(corner2, dist2);
        const __m256 m = margin(n, dist2);
        __m256 near = _mm256_setzero_ps();
        __m256 far = _mm256_set1_ps(limit);
        for (int c = 0; c < 3; ++c) {
            const __m256 lo = _mm256_xor_ps(sign, _mm256_load_ps(n.minus_lo[c]));
            const __m256 hi = _mm256_load_ps(n.hi[c]);
            const __m256 inv = _mm256_xor_ps(sign, minus_inv[c]);
            const __m256 a = _mm256_mul_ps(_mm256_sub_ps(_mm256_sub_ps(lo, m), origin[c]), inv);
            const __m256 b = _mm256_mul_ps(_mm256_sub_ps(_mm256_add_ps(hi, m), origin[c]), inv);
            near = _mm256_max_ps(near, _mm256_min_ps(a, b));
            far = _mm256_min_ps(far, _mm256_max_ps(a, b));
        }
        _mm256_storeu_ps(t_near, near);
        return _mm256_movemask_ps(_mm256_cmp_ps(near, far, _CMP_LE_OQ));
    }

    // Bounds the boxes meets is given next, from a lane's corner2 (meets_exact).
    __attribute__((target("avx2"))) void bound_reach(float corner2) { reach2 = _mm256_set1_ps(corner2); }

    // Never drops a lane the single test keeps, for boxes within `reach2`.
    __attribute__((target("avx2"))) int meets(const Wide8BvhNode& n, float limit, float t_near[kWide8Lanes]) const
    {
        return meets_within(n, reach2, limit, t_near);
    }

    // The same for boxes within squared distance `reach2`, given per call.
    __attribute__((target("avx2"))) int meets_below(const Wide8BvhNode& n, float reach2, float limit,
                                                    float t_near[kWide8Lanes]) const
    {
        return meets_within(n, _mm256_set1_ps(reach2), limit, t_near);
    }

private:
    // The margin of the lanes for squared distances `dist2`, in the single test's order.
    __attribute__((target("avx2"))) __m256 margin(const Wide8BvhNode& n, __m256 dist2) const
    {
        return _mm256_add_ps(_mm256_mul_ps(frame_margin, _mm256_load_ps(n.frame)),
                             _mm256_mul_ps(_mm256_load_ps(n.quadric), dist2));
    }

    // The slab test of the lanes inflated by the margin for squared
    // distances `dist2`, in the negated form (see the header).
    __attribute__((target("avx2"))) int meets_within(const Wide8BvhNode& n, __m256 dist2, float limit,
                                                     float t_near[kWide8Lanes]) const
    {
        const __m256 m = margin(n, dist2);
        __m256 near = _mm256_setzero_ps();
        __m256 far = _mm256_set1_ps(limit);
        for (int c = 0; c < 3; ++c) {
            const __m256 a =
                _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(m, _mm256_load_ps(n.minus_lo[c])), origin[c]), minus_inv[c]);
            const __m256 b =
                _mm256_mul_ps(_mm256_sub_ps(origin[c], _mm256_add_ps(_mm256_load_ps(n.hi[c]), m)), minus_inv[c]);
            near = _mm256_max_ps(near, _mm256_min_ps(a, b));
            far = _mm256_min_ps(far, _mm256_max_ps(a, b));
        }
        _mm256_storeu_ps(t_near, near);
        return _mm256_movemask_ps(_mm256_cmp_ps(near, far, _CMP_LE_OQ));
    }
};
