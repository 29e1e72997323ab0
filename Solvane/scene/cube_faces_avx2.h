#pragma once
// The six face tests of cube_faces.h in one pass of eight lanes, inline for
// callers compiled for AVX2: lanes 0..5 are faces 0..5; lanes 6 and 7 take
// a fourth component (0 from O and D, which fails |D| > epsilon as the SSE2
// version's unused lanes do) and are dropped from the answer. Each lane runs the SSE2 lane's operations on
// the same operands, so the parameters and the crossed faces are the same
// bit for bit. Only where the processor has AVX2.

#include <immintrin.h>

#include "Solvane/matrices.h"

// The same with O and D in lanes 0..2 of o3 and d3. Lane 3 may hold
// anything: only lanes 6 and 7 take it, and they are no part of the answer
// (their parameters are never read).
__attribute__((target("avx2"))) inline int cube_faces_crossed_in_lanes(__m128 o3, __m128 d3, float epsilon, float half,
                                                                       float a[8])
{
    // Lane l of a spread is component index[l] of the vector.
    const __m256 o = _mm256_castps128_ps256(o3);
    const __m256 d = _mm256_castps128_ps256(d3);
    // Face c lies on axis c / 2; its in-face axes follow it cyclically.
    const __m256i axis0 = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i axis1 = _mm256_setr_epi32(1, 1, 2, 2, 0, 0, 3, 3);
    const __m256i axis2 = _mm256_setr_epi32(2, 2, 0, 0, 1, 1, 3, 3);
    const __m256 side = _mm256_setr_ps(-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 d0 = _mm256_permutevar8x32_ps(d, axis0);
    const __m256 t = _mm256_div_ps(_mm256_sub_ps(side, _mm256_permutevar8x32_ps(o, axis0)), d0);
    _mm256_storeu_ps(a, t);
    const __m256 u = _mm256_and_ps(
        magnitude, _mm256_add_ps(_mm256_permutevar8x32_ps(o, axis1), _mm256_mul_ps(t, _mm256_permutevar8x32_ps(d, axis1))));
    const __m256 v = _mm256_and_ps(
        magnitude, _mm256_add_ps(_mm256_permutevar8x32_ps(o, axis2), _mm256_mul_ps(t, _mm256_permutevar8x32_ps(d, axis2))));
    const __m256 eps = _mm256_set1_ps(epsilon);
    const __m256 bound = _mm256_set1_ps(half);
    const __m256 ok = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(magnitude, d0), eps, _CMP_GT_OQ), _mm256_cmp_ps(t, eps, _CMP_GT_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(u, bound, _CMP_LE_OQ), _mm256_cmp_ps(v, bound, _CMP_LE_OQ)));
    return _mm256_movemask_ps(ok) & 0x3f;
}

// From O and D, component 3 being 0.
__attribute__((target("avx2"))) inline int cube_faces_crossed_in_lanes(const Vec3& O, const Vec3& D, float epsilon,
                                                                       float half, float a[8])
{
    return cube_faces_crossed_in_lanes(_mm_setr_ps(O.x, O.y, O.z, 0.0f), _mm_setr_ps(D.x, D.y, D.z, 0.0f), epsilon,
                                       half, a);
}
