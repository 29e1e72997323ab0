#pragma once
// What to_local reads of an inverse placement, packed for SSE2: the first
// three rows of the matrix, column by column, since the fourth row never
// reaches O or D.
//
// Exact: each lane carries to_local's operations for one coordinate in
// glm's order, (c0 x + c1 y) + (c2 z + c3 w) with w = 1 and c3 * 1 = c3,
// and D as the difference of two carried points, so O and D are
// to_local's bit for bit. to_local_avx2 runs the same lanes for P and Q
// at once, in the two halves of eight lanes.

#include <immintrin.h>

#include "Solvane/matrices.h"

// A ray from P through Q = P + V as to_local_avx2 takes it: each coordinate
// in eight lanes, P's in lanes 0..3 and Q's in lanes 4..7. Only for
// callers compiled for AVX2.
struct RayEndsAvx2
{
    __m256 x, y, z;

    __attribute__((target("avx2"))) RayEndsAvx2(const Vec3& P, const Vec3& V)
    {
        const Vec3 Q = P + V;
        x = _mm256_set_m128(_mm_set1_ps(Q.x), _mm_set1_ps(P.x));
        y = _mm256_set_m128(_mm_set1_ps(Q.y), _mm_set1_ps(P.y));
        z = _mm256_set_m128(_mm_set1_ps(Q.z), _mm_set1_ps(P.z));
    }
};

struct LocalFrame
{
    float columns[12];

    LocalFrame() = default;
    explicit LocalFrame(const Mat4& inverse)
    {
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 3; ++r)
                columns[3 * c + r] = inverse[c][r];
    }

    void to_local(const Vec3& P, const Vec3& V, Vec3& O, Vec3& D) const
    {
        const __m128 c0 = _mm_loadu_ps(columns);
        const __m128 c1 = _mm_loadu_ps(columns + 3);
        const __m128 c2 = _mm_loadu_ps(columns + 6);
        // columns[8..11], turned so that lanes 0..2 hold the last column.
        const __m128 tail = _mm_loadu_ps(columns + 8);
        const __m128 c3 = _mm_shuffle_ps(tail, tail, _MM_SHUFFLE(0, 3, 2, 1));
        const Vec3 Q = P + V;
        const __m128 o = carried(c0, c1, c2, c3, P);
        const __m128 q = carried(c0, c1, c2, c3, Q);
        alignas(16) float lanes_o[4], lanes_d[4];
        _mm_store_ps(lanes_o, o);
        _mm_store_ps(lanes_d, _mm_sub_ps(q, o));
        O = Vec3(lanes_o[0], lanes_o[1], lanes_o[2]);
        D = Vec3(lanes_d[0], lanes_d[1], lanes_d[2]);
    }

    // Coordinate c alone of to_local's O and D, by its lane's operations.
    void coordinate_to_local(const Vec3& P, const Vec3& V, int c, float& o, float& d) const
    {
        const Vec3 Q = P + V;
        o = carried_coordinate(c, P);
        d = carried_coordinate(c, Q) - o;
    }

    // The same for callers compiled for AVX2: lanes 0..2 of o and d are O and
    // D (lane 3 carries a fourth row, which is no part of them).
    __attribute__((target("avx2"))) void to_local_avx2(const RayEndsAvx2& ray, __m128& o, __m128& d) const
    {
        const __m256 c0 = both_halves(columns);
        const __m256 c1 = both_halves(columns + 3);
        const __m256 c2 = both_halves(columns + 6);
        const __m256 tail = both_halves(columns + 8);
        const __m256 c3 = _mm256_permute_ps(tail, _MM_SHUFFLE(0, 3, 2, 1));
        const __m256 xy = _mm256_add_ps(_mm256_mul_ps(c0, ray.x), _mm256_mul_ps(c1, ray.y));
        const __m256 carried = _mm256_add_ps(xy, _mm256_add_ps(_mm256_mul_ps(c2, ray.z), c3));
        o = _mm256_castps256_ps128(carried);
        d = _mm_sub_ps(_mm256_extractf128_ps(carried, 1), o);
    }

private:
    // Lane c of carried: columns[9 + c] is lane c of the turned last column.
    float carried_coordinate(int c, const Vec3& p) const
    {
        return (columns[c] * p.x + columns[3 + c] * p.y) + (columns[6 + c] * p.z + columns[9 + c]);
    }
    __attribute__((target("avx2"))) static __m256 both_halves(const float* four)
    {
        const __m128 v = _mm_loadu_ps(four);
        return _mm256_set_m128(v, v);
    }

    static __m128 carried(__m128 c0, __m128 c1, __m128 c2, __m128 c3, const Vec3& p)
    {
        const __m128 xy = _mm_add_ps(_mm_mul_ps(c0, _mm_set1_ps(p.x)), _mm_mul_ps(c1, _mm_set1_ps(p.y)));
        return _mm_add_ps(xy, _mm_add_ps(_mm_mul_ps(c2, _mm_set1_ps(p.z)), c3));
    }
};
