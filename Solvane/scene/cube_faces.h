#pragma once
// The six face tests of the cube [-1, 1]^3 for one ray in the cube's frame,
// four faces at a time in SSE2 (every x86-64) or all six at once in AVX2
// (cube_faces_avx2.h, where simd_uses_avx2()), in place of a loop over
// the faces with a branch each: for the cube primitive and for the box test
// of the hierarchy, whose faces reach a little further (`half`).
//
// Face c (0..5) lies on axis c0 = c / 2 at -1 for even c and +1 for odd c.
// For each face the lanes compute what the loop computes, with the same
// operations in the same order: a = (side - O[c0]) / D[c0], crossed when
// |D[c0]| > epsilon, a > epsilon and both |O[ck] + a * D[ck]| <= half for
// the other two axes (c1 = (c0 + 1) % 3, c2 = (c0 + 2) % 3). Products and sums
// are separate instructions (FMA is never formed: -ffp-contract=off), the
// comparisons are ordered ones (false on NaN, as in the loop), so the
// parameters and the set of crossed faces are the loop's bit for bit, on
// either width: a lane's operations do not depend on how many lanes run.

#include <emmintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "Solvane/matrices.h"
#include "Solvane/support/simd_support.h"

// Bit c of the result is set when face c is crossed; a[c] is its parameter.
inline int cube_faces_crossed_sse2(const Vec3& O, const Vec3& D, float epsilon, float half, float a[8])
{
    // Lanes: faces 0 1 2 3 | faces 4 5 and two unused lanes whose direction
    // component is 0, which fails the |D| > epsilon test.
    const __m128 side = _mm_setr_ps(-1.0f, 1.0f, -1.0f, 1.0f);
    const __m128 o0[2] = {_mm_setr_ps(O.x, O.x, O.y, O.y), _mm_setr_ps(O.z, O.z, 0.0f, 0.0f)};
    const __m128 d0[2] = {_mm_setr_ps(D.x, D.x, D.y, D.y), _mm_setr_ps(D.z, D.z, 0.0f, 0.0f)};
    const __m128 o1[2] = {_mm_setr_ps(O.y, O.y, O.z, O.z), _mm_setr_ps(O.x, O.x, 0.0f, 0.0f)};
    const __m128 d1[2] = {_mm_setr_ps(D.y, D.y, D.z, D.z), _mm_setr_ps(D.x, D.x, 0.0f, 0.0f)};
    const __m128 o2[2] = {_mm_setr_ps(O.z, O.z, O.x, O.x), _mm_setr_ps(O.y, O.y, 0.0f, 0.0f)};
    const __m128 d2[2] = {_mm_setr_ps(D.z, D.z, D.x, D.x), _mm_setr_ps(D.y, D.y, 0.0f, 0.0f)};
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 eps = _mm_set1_ps(epsilon);
    const __m128 bound = _mm_set1_ps(half);
    int crossed = 0;
    for (int h = 0; h < 2; ++h) {
        const __m128 t = _mm_div_ps(_mm_sub_ps(side, o0[h]), d0[h]);
        _mm_storeu_ps(a + 4 * h, t);
        const __m128 u = _mm_and_ps(magnitude, _mm_add_ps(o1[h], _mm_mul_ps(t, d1[h])));
        const __m128 v = _mm_and_ps(magnitude, _mm_add_ps(o2[h], _mm_mul_ps(t, d2[h])));
        const __m128 ok = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(_mm_and_ps(magnitude, d0[h]), eps), _mm_cmpgt_ps(t, eps)),
                                     _mm_and_ps(_mm_cmple_ps(u, bound), _mm_cmple_ps(v, bound)));
        crossed |= _mm_movemask_ps(ok) << (4 * h);
    }
    return crossed & 0x3f;
}

// The same in one pass of eight lanes; only where the processor has AVX2.
int cube_faces_crossed_avx2(const Vec3& O, const Vec3& D, float epsilon, float half, float a[8]);

inline int cube_faces_crossed(const Vec3& O, const Vec3& D, float epsilon, float half, float a[8])
{
    return kSimdUsesAvx2 ? cube_faces_crossed_avx2(O, D, epsilon, half, a)
                         : cube_faces_crossed_sse2(O, D, epsilon, half, a);
}

// Whether cube_faces_crossed, with these epsilon and half, surely finds a
// face crossed for a ray that starts well inside the cube, without running
// it; `beyond` then lies above the least parameter of those it finds.
//
// With delta = 1 - max |O| > 0 and d = max |D|, let c be the axis the exact
// ray leaves first, at t = (s - O[c]) / D[c] for the side s of D[c]'s sign.
// Then t <= 2 / d (the axis of d is left by then), |s - O[c]| >= delta, so
// |D[c]| >= delta d / 2 and t >= delta / d; at t the other two coordinates
// lie in [-1, 1]. The test's rounded parameter is t within 3 ulps and its
// in-face coordinates within 8 ulps of values in [-1, 1]. So with delta d
// and delta / d at least 4 epsilon (twice what is needed, which covers the
// rounding of delta, d and the checks), face c passes |D[c]| > epsilon,
// a > epsilon and both bounds of a half of at least 1 + 2^-20, at a
// parameter below 2 (2 / d).
inline bool cube_exit_certain(const Vec3& O, const Vec3& D, float epsilon, float half, float& beyond)
{
    const float ox = std::fabs(O.x), oy = std::fabs(O.y), oz = std::fabs(O.z);
    const float dx = std::fabs(D.x), dy = std::fabs(D.y), dz = std::fabs(D.z);
    // Ordered comparisons: NaN and infinities fail here.
    if (!(ox < 1.0f && oy < 1.0f && oz < 1.0f && dx <= FLT_MAX && dy <= FLT_MAX && dz <= FLT_MAX))
        return false;
    if (!(half >= 1.0f + 0x1p-20f))
        return false;
    const float delta = 1.0f - std::max(ox, std::max(oy, oz));
    const float d = std::max(dx, std::max(dy, dz));
    if (!(delta * d >= 4.0f * epsilon && delta >= 4.0f * epsilon * d))
        return false;
    beyond = 2.0f * (2.0f / d);
    return true;
}
