#pragma once
// Two consecutive blocks of a pencil's cell list tested at once in eight
// AVX2 lanes, the first block's entries in lanes 0..3 and the second's in
// 4..7, so that a ray walking its list tests twice as many entries a step.
// For callers compiled for AVX2 only.
//
// Exact: each lane does PencilEntryBlock::beyond's and met's operations on
// the same operands in the same order, and _mm256_min_ps, _mm256_max_ps
// pick operands as their 128-bit halves do; the ordered comparisons give
// the same bits as the SSE2 ones. So each lane answers as its block's
// lane does.

#include <immintrin.h>

#include "Solvane/index/pencil_entry_block.h"

class PencilEntryPairAvx2
{
public:
    __attribute__((target("avx2"))) explicit PencilEntryPairAvx2(const SlabRay& ray)
    {
        for (int c = 0; c < 3; ++c) {
            from_[c] = _mm256_set1_ps(ray.origin[c]);
            inv_[c] = _mm256_set1_ps(ray.inv_dir[c]);
        }
    }

    // Bit l set when lane l of first (l < 4) or of second (l - 4) lies
    // farther from the apex than `reach`.
    __attribute__((target("avx2"))) static int beyond(const PencilEntryBlock& first, const PencilEntryBlock& second,
                                                      float reach)
    {
        const __m256 distance = lanes(first.apex_distance, second.apex_distance);
        return _mm256_movemask_ps(_mm256_cmp_ps(distance, _mm256_set1_ps(reach), _CMP_GT_OQ));
    }

    // Bit l set when the ray meets the bounds of that lane within [0, limit].
    __attribute__((target("avx2"))) int met(const PencilEntryBlock& first, const PencilEntryBlock& second,
                                            float limit) const
    {
        __m256 n[3], f[3];
        for (int c = 0; c < 3; ++c) {
            const __m256 a = _mm256_mul_ps(_mm256_sub_ps(lanes(first.lo[c], second.lo[c]), from_[c]), inv_[c]);
            const __m256 b = _mm256_mul_ps(_mm256_sub_ps(lanes(first.hi[c], second.hi[c]), from_[c]), inv_[c]);
            n[c] = _mm256_min_ps(a, b);
            f[c] = _mm256_max_ps(a, b);
        }
        const __m256 near = _mm256_max_ps(_mm256_max_ps(_mm256_setzero_ps(), n[2]), _mm256_max_ps(n[1], n[0]));
        const __m256 far = _mm256_min_ps(_mm256_min_ps(_mm256_set1_ps(limit), f[2]), _mm256_min_ps(f[1], f[0]));
        return _mm256_movemask_ps(_mm256_cmp_ps(near, far, _CMP_LE_OQ));
    }

private:
    __attribute__((target("avx2"))) static __m256 lanes(const float (&low)[PencilEntryBlock::kLanes],
                                                        const float (&high)[PencilEntryBlock::kLanes])
    {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(low)), _mm_load_ps(high), 1);
    }

    __m256 from_[3], inv_[3];
};
