#pragma once
// The test of one ray against the eight lanes of a wide node: bit l of the
// result is set when lane l holds something the ray may reach at a
// parameter up to `limit`, and t_near[l] is where it enters the lane.
//
// Exact by construction: lane by lane it does the operations of the single
// box test (SlabRay::meets with its margin) and of the four-wide node test
// in the same order, with min and max taking their operands in the same
// places, so it gives their bits; FMA is never formed (the build keeps
// -ffp-contract=off and the test does not ask for FMA). The inverse
// directions are finite (see SlabRay::prepare_directions), so no product
// is 0 * inf. The test only culls: a lane it keeps is searched further.

#include <immintrin.h>

#include "Solvane/index/slab_ray.h"
#include "Solvane/index/wide8_bvh.h"

// AVX2: the eight lanes at once. Only called where the processor has AVX2.
struct Wide8TestAvx2
{
    __m256 origin[3];
    __m256 inv_dir[3];
    __m256 frame_margin;
    __m256 quadric_margin;

    __attribute__((target("avx2"))) explicit Wide8TestAvx2(const SlabRay& ray)
    {
        for (int c = 0; c < 3; ++c) {
            origin[c] = _mm256_set1_ps(ray.origin[c]);
            inv_dir[c] = _mm256_set1_ps(ray.inv_dir[c]);
        }
        frame_margin = _mm256_set1_ps(ray.frame_margin);
        quadric_margin = _mm256_set1_ps(ray.quadric_margin);
    }

    __attribute__((target("avx2"))) int meets(const Wide8BvhNode& n, float limit, float t_near[kWide8Lanes]) const
    {
        const __m256 sign = _mm256_set1_ps(-0.0f);
        __m256 lo[3], hi[3];
        __m256 dist2 = _mm256_setzero_ps();
        for (int c = 0; c < 3; ++c) {
            lo[c] = _mm256_load_ps(n.lo[c]);
            hi[c] = _mm256_load_ps(n.hi[c]);
            const __m256 below = _mm256_andnot_ps(sign, _mm256_sub_ps(origin[c], lo[c]));
            const __m256 above = _mm256_andnot_ps(sign, _mm256_sub_ps(hi[c], origin[c]));
            const __m256 d = _mm256_max_ps(below, above);
            dist2 = c == 0 ? _mm256_mul_ps(d, d) : _mm256_add_ps(dist2, _mm256_mul_ps(d, d));
        }
        const __m256 m = _mm256_add_ps(_mm256_mul_ps(frame_margin, _mm256_load_ps(n.frame)),
                                       _mm256_mul_ps(_mm256_mul_ps(quadric_margin, _mm256_load_ps(n.quadric)), dist2));
        __m256 near = _mm256_setzero_ps();
        __m256 far = _mm256_set1_ps(limit);
        for (int c = 0; c < 3; ++c) {
            const __m256 a = _mm256_mul_ps(_mm256_sub_ps(_mm256_sub_ps(lo[c], m), origin[c]), inv_dir[c]);
            const __m256 b = _mm256_mul_ps(_mm256_sub_ps(_mm256_add_ps(hi[c], m), origin[c]), inv_dir[c]);
            near = _mm256_max_ps(near, _mm256_min_ps(a, b));
            far = _mm256_min_ps(far, _mm256_max_ps(a, b));
        }
        _mm256_storeu_ps(t_near, near);
        const __m256i used =
            _mm256_cmpgt_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(n.count)), _mm256_set1_epi32(-1));
        return _mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(near, far, _CMP_LE_OQ), _mm256_castsi256_ps(used)));
    }
};
