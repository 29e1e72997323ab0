#pragma once
// One cube primitive against up to eight rays at once, a ray a lane: the
// rays carried into the cube's frame, and for each lane the face that
// Cube::intersecte would record against a given record, with its parameter,
// and whether it crosses the cube at all.
//
// Exact: each lane does to_local's operations in LocalFrame's order,
// (c0 x + c1 y) + (c2 z + c3) for the origin and for P + V, D as their
// difference, and then, face by face in the order 0..5, what
// cube_faces_crossed computes for that face (the same division, products,
// sums and ordered comparisons, with the cube's epsilon and half-size 1),
// taking a face when the best so far is greater than its parameter, as the
// cube's record rule does. Only for target("avx2") callers.

#include <immintrin.h>

#include "Solvane/index/local_frame.h"
#include "Solvane/scene/model.h"

struct alignas(32) CubeLanes
{
    float O[3][8];
    float D[3][8];
    float a[8];   // parameter of the face taken; the record where none is
    int face[8];  // -1: no face beats the record
    int crossed;  // bit r: ray r crosses a face, as Cube::intersecte(O, D, nullptr) answers
};

namespace cube_lanes {

__attribute__((target("avx2"))) inline __m256 carried(const LocalFrame& frame, int row, const __m256 p[3])
{
    const __m256 xy = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(frame.columns[row]), p[0]),
                                    _mm256_mul_ps(_mm256_set1_ps(frame.columns[3 + row]), p[1]));
    return _mm256_add_ps(xy, _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(frame.columns[6 + row]), p[2]),
                                           _mm256_set1_ps(frame.columns[9 + row])));
}

} // namespace cube_lanes

// Lanes of rays P + t V (coordinates by axis) against the cube whose
// inverse placement is `frame`; `record` holds each lane's record to beat.
__attribute__((target("avx2"))) inline void cube_lanes_nearest(const LocalFrame& frame, const float (&P)[3][8],
                                                               const float (&V)[3][8], const float (&record)[8],
                                                               CubeLanes& out)
{
    __m256 p[3], q[3], O[3], D[3];
    for (int c = 0; c < 3; ++c) {
        p[c] = _mm256_load_ps(P[c]);
        q[c] = _mm256_add_ps(p[c], _mm256_load_ps(V[c]));
    }
    for (int c = 0; c < 3; ++c) {
        O[c] = cube_lanes::carried(frame, c, p);
        D[c] = _mm256_sub_ps(cube_lanes::carried(frame, c, q), O[c]);
        _mm256_store_ps(out.O[c], O[c]);
        _mm256_store_ps(out.D[c], D[c]);
    }
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 eps = _mm256_set1_ps(Node::Epsilon);
    const __m256 bound = _mm256_set1_ps(1.0f);
    __m256 best = _mm256_load_ps(record);
    __m256 face = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    __m256 any = _mm256_setzero_ps();
    for (int f = 0; f < 6; ++f) {
        const int c0 = f / 2, c1 = (c0 + 1) % 3, c2 = (c0 + 2) % 3;
        const __m256 side = _mm256_set1_ps(f % 2 == 1 ? 1.0f : -1.0f);
        const __m256 t = _mm256_div_ps(_mm256_sub_ps(side, O[c0]), D[c0]);
        const __m256 u = _mm256_and_ps(magnitude, _mm256_add_ps(O[c1], _mm256_mul_ps(t, D[c1])));
        const __m256 v = _mm256_and_ps(magnitude, _mm256_add_ps(O[c2], _mm256_mul_ps(t, D[c2])));
        const __m256 crossed =
            _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(magnitude, D[c0]), eps, _CMP_GT_OQ),
                                        _mm256_cmp_ps(t, eps, _CMP_GT_OQ)),
                          _mm256_and_ps(_mm256_cmp_ps(u, bound, _CMP_LE_OQ), _mm256_cmp_ps(v, bound, _CMP_LE_OQ)));
        any = _mm256_or_ps(any, crossed);
        const __m256 take = _mm256_and_ps(crossed, _mm256_cmp_ps(best, t, _CMP_GT_OQ));
        best = _mm256_blendv_ps(best, t, take);
        face = _mm256_blendv_ps(face, _mm256_castsi256_ps(_mm256_set1_epi32(f)), take);
    }
    out.crossed = _mm256_movemask_ps(any);
    _mm256_store_ps(out.a, best);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.face), _mm256_castps_si256(face));
}
