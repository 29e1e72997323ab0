#pragma once
// What a pencil's membership test computes of one ray, in SSE lanes: the
// direction's dot products with the grid's three axes and with itself in
// one pass over the coordinates, the line's offset from the apex and the
// apex's distance side by side. SSE2 alone, so that the AVX2 walks inline
// the same operations.
//
// Exact: each lane does the scalar operations on the same operands in the
// same order -- glm's dot is (x + y) + z, its cross a.y b.z - b.y a.z and
// so on -- and products commute exactly, so every value is the scalar
// one bit for bit.

#include <emmintrin.h>

#include <limits>

#include "Solvane/matrices.h"

// The pencil's constants as the lanes read them.
struct alignas(16) PencilMemberLanes
{
    float origin_lo[4]; // lane 3: -inf, so that it always passes
    float origin_hi[4]; // lane 3: +inf
    float apex[4];      // lane 3: 0
    // Coordinate c of the axes u, v, w in lanes 0..2; lane 3 takes the ray's own.
    float axes[3][4];
    float grid_origin[4];    // x0, y0
    float cells_per_unit[4]; // per unit in x, in y
    float cells[4];          // cells in x, in y

    void set(const Vec3& lo, const Vec3& hi, const Vec3& apex_point, const Vec3& u, const Vec3& v, const Vec3& w,
             float x0, float y0, float per_unit_x, float per_unit_y, float cells_x, float cells_y)
    {
        const float inf = std::numeric_limits<float>::infinity();
        for (int c = 0; c < 3; ++c) {
            origin_lo[c] = lo[c];
            origin_hi[c] = hi[c];
            apex[c] = apex_point[c];
            axes[c][0] = u[c];
            axes[c][1] = v[c];
            axes[c][2] = w[c];
            axes[c][3] = 0.0f;
        }
        origin_lo[3] = -inf;
        origin_hi[3] = inf;
        apex[3] = 0.0f;
        const float origin[4] = {x0, y0, 0.0f, 0.0f}, per_unit[4] = {per_unit_x, per_unit_y, 0.0f, 0.0f},
                    count[4] = {cells_x, cells_y, 0.0f, 0.0f};
        for (int l = 0; l < 4; ++l) {
            grid_origin[l] = origin[l];
            cells_per_unit[l] = per_unit[l];
            cells[l] = count[l];
        }
    }
};

// One ray (P, V) as the membership test sees it.
struct PencilMemberRay
{
    float length2;        // V . V
    float offset2;        // |(apex - P) x V|^2
    float apex_distance2; // |apex - P|^2
    float along;          // V . w
    __m128 grid;          // lanes 0, 1: V . u and V . v
};

// Whether P lies within the origins' bounds (NaN never does).
inline bool member_lanes_hold(const PencilMemberLanes& k, const __m128 p)
{
    const __m128 inside =
        _mm_and_ps(_mm_cmpge_ps(p, _mm_load_ps(k.origin_lo)), _mm_cmple_ps(p, _mm_load_ps(k.origin_hi)));
    return _mm_movemask_ps(inside) == 0xf;
}

inline PencilMemberRay member_lanes_ray(const PencilMemberLanes& k, const __m128 p, const Vec3& V)
{
    const __m128 vx = _mm_set1_ps(V.x), vy = _mm_set1_ps(V.y), vz = _mm_set1_ps(V.z);
    // Lane 3 of each column (+0 there) takes V's own coordinate: V . V
    // comes out beside V . u, V . v, V . w.
    const __m128 lane3 = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1));
    const __m128 cx = _mm_or_ps(_mm_load_ps(k.axes[0]), _mm_and_ps(vx, lane3));
    const __m128 cy = _mm_or_ps(_mm_load_ps(k.axes[1]), _mm_and_ps(vy, lane3));
    const __m128 cz = _mm_or_ps(_mm_load_ps(k.axes[2]), _mm_and_ps(vz, lane3));
    const __m128 dots = _mm_add_ps(_mm_add_ps(_mm_mul_ps(vx, cx), _mm_mul_ps(vy, cy)), _mm_mul_ps(vz, cz));
    const __m128 v = _mm_setr_ps(V.x, V.y, V.z, 0.0f);
    const __m128 a = _mm_sub_ps(_mm_load_ps(k.apex), p);
    // a x v: a.yzx v.zxy - v.yzx a.zxy.
    const __m128 a_yzx = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1));
    const __m128 a_zxy = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 0, 2));
    const __m128 v_yzx = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 2, 1));
    const __m128 v_zxy = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 1, 0, 2));
    const __m128 offset = _mm_sub_ps(_mm_mul_ps(a_yzx, v_zxy), _mm_mul_ps(v_yzx, a_zxy));
    // (x^2 + y^2) + z^2 of the offset in lane 0 and of a in lane 1.
    const __m128 s = _mm_mul_ps(offset, offset), t = _mm_mul_ps(a, a);
    const __m128 low = _mm_unpacklo_ps(s, t);  // s0 t0 s1 t1
    const __m128 high = _mm_unpackhi_ps(s, t); // s2 t2 ..
    const __m128 sums = _mm_add_ps(_mm_add_ps(low, _mm_movehl_ps(low, low)), high);
    PencilMemberRay r;
    r.length2 = _mm_cvtss_f32(_mm_shuffle_ps(dots, dots, _MM_SHUFFLE(3, 3, 3, 3)));
    r.along = _mm_cvtss_f32(_mm_shuffle_ps(dots, dots, _MM_SHUFFLE(2, 2, 2, 2)));
    r.offset2 = _mm_cvtss_f32(sums);
    r.apex_distance2 = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, _MM_SHUFFLE(1, 1, 1, 1)));
    r.grid = dots;
    return r;
}

// Cell column and row of the ray from its grid lanes, (g / along - origin) * per unit;
// false when off the grid (NaN is).
inline bool member_lanes_cell(const PencilMemberLanes& k, const PencilMemberRay& r, int& column, int& row)
{
    const float inverse = 1.0f / r.along;
    const __m128 xy = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(r.grid, _mm_set1_ps(inverse)), _mm_load_ps(k.grid_origin)),
                                 _mm_load_ps(k.cells_per_unit));
    const __m128 on = _mm_and_ps(_mm_cmpge_ps(xy, _mm_setzero_ps()), _mm_cmplt_ps(xy, _mm_load_ps(k.cells)));
    if ((_mm_movemask_ps(on) & 3) != 3)
        return false;
    const __m128i cell = _mm_cvttps_epi32(xy);
    column = _mm_cvtsi128_si32(cell);
    row = _mm_cvtsi128_si32(_mm_shuffle_epi32(cell, _MM_SHUFFLE(1, 1, 1, 1)));
    return true;
}
