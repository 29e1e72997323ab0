#pragma once
// One cube, sphere or cylinder primitive against up to eight rays at once, a ray a
// lane: the rays carried into the shape's frame, and for each lane the
// crossing that the shape's intersecte would record against a given record
// (its parameter and direction number), and whether it crosses the shape
// at all.
//
// Exact: each lane does to_local's operations in LocalFrame's order,
// (c0 x + c1 y) + (c2 z + c3) for the origin and for P + V, D as their
// difference, and then the shape's crossings in its own order with its own
// operations -- for the cube, face by face 0..5 what cube_faces_crossed
// computes (half-size 1); for the sphere, Sphere::intersecte's one
// crossing with glm's three-term dots, (x x + y y) + z z; for the cylinder,
// the caps -1 and +1 then the side, as Cylinder::intersecte writes them,
// glm's two-term dots included --
// with the same epsilon and ordered comparisons, taking a crossing when the
// best so far is greater than its parameter, as the record rule does.
// Only for target("avx2") callers.

#include <immintrin.h>

#include "Solvane/index/local_frame.h"
#include "Solvane/scene/model.h"

struct alignas(32) ShapeLanes
{
    float O[3][8];
    float D[3][8];
    float a[8];   // parameter of the crossing taken; the record where none is
    int face[8];  // its direction number; -1: no crossing beats the record
    int crossed;  // bit r: ray r crosses the shape, as intersecte(O, D, nullptr) answers
};

namespace cube_lanes {

__attribute__((target("avx2"))) inline __m256 carried(const LocalFrame& frame, int row, const __m256 p[3])
{
    const __m256 xy = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(frame.columns[row]), p[0]),
                                    _mm256_mul_ps(_mm256_set1_ps(frame.columns[3 + row]), p[1]));
    return _mm256_add_ps(xy, _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(frame.columns[6 + row]), p[2]),
                                           _mm256_set1_ps(frame.columns[9 + row])));
}

// glm's dot of three terms: (a0 b0 + a1 b1) + a2 b2.
__attribute__((target("avx2"))) inline __m256 dot3(const __m256 a[3], const __m256 b[3])
{
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a[0], b[0]), _mm256_mul_ps(a[1], b[1])),
                         _mm256_mul_ps(a[2], b[2]));
}

// The nearer root of a t^2 D2 - 2 t (-OD) + (OO - 1) = 0, as the shapes
// write it: -(sqrt(delta4) + OD) / D2; `meets` is where delta4 > 0.
__attribute__((target("avx2"))) inline __m256 nearer_quadric_root(__m256 OO, __m256 OD, __m256 D2, __m256& meets)
{
    const __m256 delta4 =
        _mm256_sub_ps(_mm256_mul_ps(OD, OD), _mm256_mul_ps(_mm256_sub_ps(OO, _mm256_set1_ps(1.0f)), D2));
    meets = _mm256_cmp_ps(delta4, _mm256_setzero_ps(), _CMP_GT_OQ);
    // The square root of a lane that misses is never read.
    const __m256 root = _mm256_sqrt_ps(_mm256_and_ps(meets, delta4));
    return _mm256_div_ps(_mm256_xor_ps(_mm256_set1_ps(-0.0f), _mm256_add_ps(root, OD)), D2);
}

} // namespace cube_lanes

// The lanes of rays P + t V (coordinates by axis) carried by `frame`.
__attribute__((target("avx2"))) inline void carry_lanes(const LocalFrame& frame, const float (&P)[3][8],
                                                        const float (&V)[3][8], __m256 O[3], __m256 D[3],
                                                        ShapeLanes& out)
{
    __m256 p[3], q[3];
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
}

// Of each lane, the crossing to beat (at first its record), its direction
// number (-1: none beats the record yet) and whether any crossing was seen.
struct NearestCrossing
{
    __m256 best, face, any;
};

__attribute__((target("avx2"))) inline NearestCrossing nearest_from(const float (&record)[8])
{
    return {_mm256_load_ps(record), _mm256_castsi256_ps(_mm256_set1_epi32(-1)), _mm256_setzero_ps()};
}

// Keeps crossing `a` of direction number `dir` where `crossed` and it beats the best so far.
__attribute__((target("avx2"))) inline void take_crossing(__m256 crossed, __m256 a, int dir, NearestCrossing& n)
{
    n.any = _mm256_or_ps(n.any, crossed);
    const __m256 take = _mm256_and_ps(crossed, _mm256_cmp_ps(n.best, a, _CMP_GT_OQ));
    n.best = _mm256_blendv_ps(n.best, a, take);
    n.face = _mm256_blendv_ps(n.face, _mm256_castsi256_ps(_mm256_set1_epi32(dir)), take);
}

__attribute__((target("avx2"))) inline void store_taken(const NearestCrossing& n, ShapeLanes& out)
{
    out.crossed = _mm256_movemask_ps(n.any);
    _mm256_store_ps(out.a, n.best);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.face), _mm256_castps_si256(n.face));
}

// Lanes against the cube whose inverse placement is `frame`; `record`
// holds each lane's record to beat.
__attribute__((target("avx2"))) inline void cube_lanes_nearest(const LocalFrame& frame, const float (&P)[3][8],
                                                               const float (&V)[3][8], const float (&record)[8],
                                                               ShapeLanes& out)
{
    __m256 O[3], D[3];
    carry_lanes(frame, P, V, O, D, out);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 eps = _mm256_set1_ps(Node::Epsilon);
    const __m256 bound = _mm256_set1_ps(1.0f);
    NearestCrossing nearest = nearest_from(record);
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
        take_crossing(crossed, t, f, nearest);
    }
    store_taken(nearest, out);
}

// The same against the cylinder of axis z, radius 1 and caps at z = -1 and +1.
__attribute__((target("avx2"))) inline void cylinder_lanes_nearest(const LocalFrame& frame, const float (&P)[3][8],
                                                                   const float (&V)[3][8], const float (&record)[8],
                                                                   ShapeLanes& out)
{
    __m256 O[3], D[3];
    carry_lanes(frame, P, V, O, D, out);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 eps = _mm256_set1_ps(Node::Epsilon);
    const __m256 one = _mm256_set1_ps(1.0f);
    NearestCrossing nearest = nearest_from(record);
    const __m256 slanted = _mm256_cmp_ps(_mm256_and_ps(magnitude, D[2]), eps, _CMP_GT_OQ);
    for (int dir = 0; dir < 2; ++dir) {
        const __m256 a = _mm256_div_ps(_mm256_sub_ps(_mm256_set1_ps(dir == 0 ? -1.0f : 1.0f), O[2]), D[2]);
        const __m256 x = _mm256_add_ps(O[0], _mm256_mul_ps(a, D[0]));
        const __m256 y = _mm256_add_ps(O[1], _mm256_mul_ps(a, D[1]));
        const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(x, x), _mm256_mul_ps(y, y));
        const __m256 crossed = _mm256_and_ps(
            slanted, _mm256_and_ps(_mm256_cmp_ps(a, eps, _CMP_GT_OQ), _mm256_cmp_ps(r2, one, _CMP_LE_OQ)));
        take_crossing(crossed, a, dir, nearest);
    }
    const __m256 OO = _mm256_add_ps(_mm256_mul_ps(O[0], O[0]), _mm256_mul_ps(O[1], O[1]));
    const __m256 OD = _mm256_add_ps(_mm256_mul_ps(O[0], D[0]), _mm256_mul_ps(O[1], D[1]));
    const __m256 D2 = _mm256_add_ps(_mm256_mul_ps(D[0], D[0]), _mm256_mul_ps(D[1], D[1]));
    __m256 meets;
    const __m256 a = cube_lanes::nearer_quadric_root(OO, OD, D2, meets);
    const __m256 z = _mm256_add_ps(O[2], _mm256_mul_ps(a, D[2]));
    const __m256 crossed = _mm256_and_ps(
        meets, _mm256_and_ps(_mm256_cmp_ps(a, eps, _CMP_GT_OQ), _mm256_cmp_ps(_mm256_and_ps(magnitude, z), one,
                                                                                _CMP_LT_OQ)));
    take_crossing(crossed, a, 2, nearest);
    store_taken(nearest, out);
}

// The same against the unit sphere; its crossing has no direction number
// (the lane's face is 0 where it is taken).
__attribute__((target("avx2"))) inline void sphere_lanes_nearest(const LocalFrame& frame, const float (&P)[3][8],
                                                                 const float (&V)[3][8], const float (&record)[8],
                                                                 ShapeLanes& out)
{
    __m256 O[3], D[3];
    carry_lanes(frame, P, V, O, D, out);
    const __m256 OO = cube_lanes::dot3(O, O);
    const __m256 OD = cube_lanes::dot3(O, D);
    const __m256 D2 = cube_lanes::dot3(D, D);
    __m256 meets;
    const __m256 a = cube_lanes::nearer_quadric_root(OO, OD, D2, meets);
    const __m256 crossed = _mm256_and_ps(meets, _mm256_cmp_ps(a, _mm256_set1_ps(Node::Epsilon), _CMP_GT_OQ));
    NearestCrossing nearest = nearest_from(record);
    take_crossing(crossed, a, 0, nearest);
    store_taken(nearest, out);
}
