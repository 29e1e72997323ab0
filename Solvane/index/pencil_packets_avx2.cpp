// Rays of a pencil eight at a time, rays of neighbouring pixels: their
// membership tests run in the eight lanes at once. Rays that share a cell,
// primary or shadow rays, then read its entries once, each entry's bounds
// tested against all of them in AVX2 instead of once per ray.
//
// Exact: each ray is a lane that does the single ray's operations in their
// order -- member()'s sums, products and comparisons term by term as glm
// writes them (no FMA: the target does not ask for it and the build keeps
// -ffp-contract=off), prepare_directions, the bounds test of
// PencilEntryBlock::met with min and max taking the same operands, the same
// reach, primitive test, record rule and certificate -- and visits its
// cell's entries in the list's order, so it stops at the entry the single
// ray stops at. A primary lane's bounds limit is the one its single walk
// would use: its record's as it stood when the walk reached the entry's
// block of four. A primary lane skips the entries whose cover leaves out
// its part of the cell: as a grid that much finer shows, their primitives
// cannot report a hit for it, so it records what the single walk records.
// Cubes, spheres and cylinders are tested in all the lanes that
// reach them at once (shape_lanes_avx2.h), other shapes lane by lane. A
// ray the pencil would leave to the index is left here too. Nothing here
// runs unless simd_uses_avx2().

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "Solvane/index/shape_lanes_avx2.h"
#include "Solvane/index/hit_rules.h"
#include "Solvane/index/ray_pencil.h"
#include "Solvane/index/scene_index.h"

namespace {

// Bit r set when ray r meets lane l's bounds within [0, limit[r]], as
// block.met(ray r, limit[r]) sets bit l.
__attribute__((target("avx2"))) int entry_met(const PencilEntryBlock& block, int l, const float (&origin)[3][8],
                                              const float (&inv_dir)[3][8], __m256 limit)
{
    __m256 n[3], f[3];
    for (int c = 0; c < 3; ++c) {
        const __m256 from = _mm256_load_ps(origin[c]);
        const __m256 inv = _mm256_load_ps(inv_dir[c]);
        const __m256 a = _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(block.lo[c][l]), from), inv);
        const __m256 b = _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(block.hi[c][l]), from), inv);
        n[c] = _mm256_min_ps(a, b);
        f[c] = _mm256_max_ps(a, b);
    }
    const __m256 near = _mm256_max_ps(_mm256_max_ps(_mm256_setzero_ps(), n[2]), _mm256_max_ps(n[1], n[0]));
    const __m256 far = _mm256_min_ps(_mm256_min_ps(limit, f[2]), _mm256_min_ps(f[1], f[0]));
    return _mm256_movemask_ps(_mm256_cmp_ps(near, far, _CMP_LE_OQ));
}

// Bit r set when lane l's entry lies farther from the apex than reach[r].
__attribute__((target("avx2"))) int entry_beyond(const PencilEntryBlock& block, int l, const float (&reach)[8])
{
    return _mm256_movemask_ps(_mm256_cmp_ps(_mm256_set1_ps(block.apex_distance[l]), _mm256_load_ps(reach), _CMP_GT_OQ));
}

// Calls in_cell(group, cell) once for each cell of the pending lanes, with
// the mask of the lanes in it; returns the masks it answers, or-ed.
template <class InCell>
__attribute__((target("avx2"))) int by_cell(const std::int32_t (&cells)[RayPencil::kPacketRays], int pending,
                                            InCell in_cell)
{
    const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(cells));
    int answered = 0;
    while (pending != 0) {
        const int cell = cells[__builtin_ctz(unsigned(pending))];
        const int group =
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(lanes, _mm256_set1_epi32(cell)))) & pending;
        pending &= ~group;
        answered |= in_cell(group, cell);
    }
    return answered;
}

// Bit r set when lane r's cell is off the grid (-1).
__attribute__((target("avx2"))) int off_grid(const std::int32_t (&cells)[RayPencil::kPacketRays])
{
    const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(cells));
    return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_setzero_si256(), lanes)));
}

} // namespace

struct alignas(32) RayPencil::ShadowPacket
{
    float origin[3][kPacketRays];
    float direction[3][kPacketRays];
    float inv_dir[3][kPacketRays];
    float reach[kPacketRays];
    const Vec3* P = nullptr;
    const Vec3* L = nullptr;

    // Bit r set when ray r meets lane l's bounds, as block.met(ray r, inf) sets bit l.
    __attribute__((target("avx2"))) int met(const PencilEntryBlock& block, int l) const
    {
        return entry_met(block, l, origin, inv_dir, _mm256_set1_ps(std::numeric_limits<float>::infinity()));
    }

    // Bit r set when lane l's entry lies beyond ray r's reach.
    __attribute__((target("avx2"))) int beyond(const PencilEntryBlock& block, int l) const
    {
        return entry_beyond(block, l, reach);
    }
};

struct alignas(32) RayPencil::PrimaryPacket
{
    float origin[3][kPacketRays];
    float direction[3][kPacketRays];
    float inv_dir[3][kPacketRays];
    std::int32_t cover[kPacketRays];
    const Vec3* P = nullptr;
    const Vec3* V = nullptr;
};

namespace {

struct Lanes3
{
    __m256 c[3];
};

__attribute__((target("avx2"))) __m256 dot(const Lanes3& a, const Lanes3& b)
{
    // glm's order: (a.x b.x + a.y b.y) + a.z b.z.
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a.c[0], b.c[0]), _mm256_mul_ps(a.c[1], b.c[1])),
                         _mm256_mul_ps(a.c[2], b.c[2]));
}

__attribute__((target("avx2"))) __m256 dot(const Lanes3& a, const Vec3& b)
{
    return dot(a, Lanes3{{_mm256_set1_ps(b.x), _mm256_set1_ps(b.y), _mm256_set1_ps(b.z)}});
}

// glm's cross, term by term.
__attribute__((target("avx2"))) Lanes3 cross(const Lanes3& x, const Lanes3& y)
{
    return Lanes3{{_mm256_sub_ps(_mm256_mul_ps(x.c[1], y.c[2]), _mm256_mul_ps(y.c[1], x.c[2])),
                   _mm256_sub_ps(_mm256_mul_ps(x.c[2], y.c[0]), _mm256_mul_ps(y.c[2], x.c[0])),
                   _mm256_sub_ps(_mm256_mul_ps(x.c[0], y.c[1]), _mm256_mul_ps(y.c[0], x.c[1]))}};
}

__attribute__((target("avx2"))) __m256 at_least(__m256 a, float b)
{
    return _mm256_cmp_ps(a, _mm256_set1_ps(b), _CMP_GE_OQ);
}

__attribute__((target("avx2"))) __m256 at_most(__m256 a, float b)
{
    return _mm256_cmp_ps(a, _mm256_set1_ps(b), _CMP_LE_OQ);
}

// Eight vectors, one a lane, coordinate by coordinate: the 24 floats read
// four at a time, those of vectors 0-3 into the lower halves and those of
// 4-7 into the upper, then shuffled apart by coordinate.
__attribute__((target("avx2"))) Lanes3 lanes_of(const Vec3 v[8])
{
    static_assert(sizeof(Vec3) == 3 * sizeof(float), "vectors of three packed floats");
    const float* f = &v[0].x;
    const __m256 q03 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(f)), _mm_loadu_ps(f + 12), 1);
    const __m256 q14 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(f + 4)), _mm_loadu_ps(f + 16), 1);
    const __m256 q25 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(f + 8)), _mm_loadu_ps(f + 20), 1);
    const __m256 xy = _mm256_shuffle_ps(q14, q25, _MM_SHUFFLE(2, 1, 3, 2));
    const __m256 yz = _mm256_shuffle_ps(q03, q14, _MM_SHUFFLE(1, 0, 2, 1));
    return Lanes3{{_mm256_shuffle_ps(q03, xy, _MM_SHUFFLE(2, 0, 3, 0)), _mm256_shuffle_ps(yz, xy, _MM_SHUFFLE(3, 1, 2, 0)),
                   _mm256_shuffle_ps(yz, q25, _MM_SHUFFLE(3, 0, 3, 1))}};
}

// SlabRay::prepare_directions in every lane.
__attribute__((target("avx2"))) __m256 inverse_direction(__m256 v)
{
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 tiny = _mm256_set1_ps(1e-30f);
    const __m256 vanishing = _mm256_cmp_ps(_mm256_andnot_ps(sign, v), tiny, _CMP_LT_OQ);
    const __m256 signed_tiny = _mm256_or_ps(_mm256_and_ps(sign, v), tiny);
    return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_blendv_ps(v, signed_tiny, vanishing));
}

// The part of its cell each lane's grid place x, y lies in, as bits of
// an entry's cover: floor(8 x) - 8 floor(x) is its column, exactly.
__attribute__((target("avx2"))) __m256i cover_bits(__m256 x, __m256 y)
{
    static_assert(RayPencil::kCoverSteps == 8, "parts counted by shifts of three");
    const __m256 steps = _mm256_set1_ps(float(RayPencil::kCoverSteps));
    const __m256i column = _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_mul_ps(x, steps)),
                                            _mm256_slli_epi32(_mm256_cvttps_epi32(x), 3));
    const __m256i row = _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_mul_ps(y, steps)),
                                         _mm256_slli_epi32(_mm256_cvttps_epi32(y), 3));
    const __m256i one = _mm256_set1_epi32(1);
    return _mm256_or_si256(_mm256_sllv_epi32(one, column),
                           _mm256_sllv_epi32(one, _mm256_add_epi32(row, _mm256_set1_epi32(RayPencil::kCoverSteps))));
}

// Bit r set when ray r lies in a part of its cell that the entry's cover holds.
__attribute__((target("avx2"))) int covered_lanes(std::uint16_t cover, __m256i lane_bits)
{
    const __m256i held = _mm256_and_si256(_mm256_set1_epi32(int(cover)), lane_bits);
    return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(held, lane_bits)));
}

} // namespace

int RayPencil::packet_members_avx2(const Vec3 Ps[], const Vec3 Vs[], int count, PacketQueries& q,
                                   float origin[3][kPacketRays], float inv_dir[3][kPacketRays],
                                   float (*direction)[kPacketRays], std::int32_t* cover) const
{
    Lanes3 P, V, to_apex;
    if (count == kPacketRays) {
        P = lanes_of(Ps);
        V = lanes_of(Vs);
    } else {
        Vec3 from[kPacketRays], toward[kPacketRays];
        for (int r = 0; r < kPacketRays; ++r) {
            from[r] = r < count ? Ps[r] : Vec3(0.0f);
            toward[r] = r < count ? Vs[r] : Vec3(0.0f);
        }
        P = lanes_of(from);
        V = lanes_of(toward);
    }
    __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    for (int c = 0; c < 3; ++c) {
        ok = _mm256_and_ps(ok, _mm256_and_ps(at_least(P.c[c], origins_.lo[c]), at_most(P.c[c], origins_.hi[c])));
        to_apex.c[c] = _mm256_sub_ps(_mm256_set1_ps(f_.apex[c]), P.c[c]);
        _mm256_storeu_ps(origin[c], P.c[c]);
        if (direction != nullptr)
            _mm256_storeu_ps(direction[c], V.c[c]);
        _mm256_storeu_ps(inv_dir[c], inverse_direction(V.c[c]));
    }
    const __m256 length2 = dot(V, V);
    ok = _mm256_and_ps(ok, _mm256_and_ps(at_least(length2, f_.min_length2), at_most(length2, f_.max_length2)));
    const Lanes3 offset = cross(to_apex, V);
    const __m256 on_line = _mm256_cmp_ps(dot(offset, offset), _mm256_mul_ps(_mm256_set1_ps(f_.line_tolerance2), length2),
                                         _CMP_LE_OQ);
    const __m256 along = dot(V, f_.w);
    const __m256 near_axis = _mm256_cmp_ps(_mm256_mul_ps(along, along),
                                           _mm256_mul_ps(_mm256_set1_ps(f_.min_axis_cosine2), length2), _CMP_GE_OQ);
    ok = _mm256_and_ps(ok, _mm256_and_ps(on_line, near_axis));
    if (outward_) {
        const __m256 ahead = _mm256_and_ps(_mm256_cmp_ps(along, _mm256_setzero_ps(), _CMP_GT_OQ),
                                           at_most(dot(to_apex, V), 0.0f));
        ok = _mm256_and_ps(ok, ahead);
    }
    const __m256 apex_distance = _mm256_sqrt_ps(dot(to_apex, to_apex));
    ok = _mm256_and_ps(ok, at_most(apex_distance, f_.max_origin_distance));
    const __m256 inverse = _mm256_div_ps(_mm256_set1_ps(1.0f), along);
    const __m256 x = _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(dot(V, f_.u), inverse), _mm256_set1_ps(f_.x0)),
                                   _mm256_set1_ps(f_.cells_per_unit_x));
    const __m256 y = _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(dot(V, f_.v), inverse), _mm256_set1_ps(f_.y0)),
                                   _mm256_set1_ps(f_.cells_per_unit_y));
    const __m256 in_grid =
        _mm256_and_ps(_mm256_and_ps(at_least(x, 0.0f), _mm256_cmp_ps(x, _mm256_set1_ps(f_.cells_x), _CMP_LT_OQ)),
                      _mm256_and_ps(at_least(y, 0.0f), _mm256_cmp_ps(y, _mm256_set1_ps(f_.cells_y), _CMP_LT_OQ)));
    // The grid holds every primitive of an inward pencil, not of an outward one.
    if (outward_)
        ok = _mm256_and_ps(ok, in_grid);
    // int(y) * cells_x + int(x), -1 off the grid.
    const __m256i cell = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_cvttps_epi32(y), _mm256_set1_epi32(cells_x_)),
                                          _mm256_cvttps_epi32(x));
    if (cover != nullptr)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cover), cover_bits(x, y));
    _mm256_store_si256(reinterpret_cast<__m256i*>(q.cell),
                       _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(_mm256_set1_epi32(-1)),
                                                            _mm256_castsi256_ps(cell), in_grid)));
    _mm256_store_ps(q.apex_distance, apex_distance);
    _mm256_store_ps(q.length, _mm256_sqrt_ps(length2));
    _mm256_store_ps(q.along, along);
    return _mm256_movemask_ps(ok) & ((1 << count) - 1);
}

int RayPencil::closest_packet_avx2(const Vec3 P[], const Vec3 V[], int count, InterLanes I) const
{
    if (!usable_ || !covered_)
        return 0;
    count = std::min(count, int(kPacketRays));
    PrimaryPacket rays;
    rays.P = P;
    rays.V = V;
    PacketQueries q;
    const int members = packet_members_avx2(P, V, count, q, rays.origin, rays.inv_dir, rays.direction, rays.cover);
    const int answered = members & off_grid(q.cell);
    return answered | by_cell(q.cell, members & ~answered,
                              [&](int group, int cell) { return closest_cell_avx2(rays, q, group, cell, I); });
}

namespace {

// The records of a packet's rays lane by lane while they walk their cell:
// Inter's fields, with the primitive that set each (-1: none yet) and its
// walk place (-1 for the starting record, which wins ties). A record set by
// a cube, a sphere or a cylinder holds its primitive's node; `by_other`
// marks those set by another shape, whose node is the one it recorded.
struct alignas(32) LaneRecords
{
    float a_min[RayPencil::kPacketRays];
    std::int32_t inter_dir[RayPencil::kPacketRays];
    std::int32_t winner[RayPencil::kPacketRays];
    std::int32_t winner_order[RayPencil::kPacketRays];
    float O[3][RayPencil::kPacketRays];
    float D[3][RayPencil::kPacketRays];
    Node* node[RayPencil::kPacketRays];
    int by_other = 0;
};

// All ones in the lanes whose bit is set.
__attribute__((target("avx2"))) __m256i lane_mask(int bits)
{
    const __m256i lane_bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(bits), lane_bit), lane_bit);
}

__attribute__((target("avx2"))) void blend_into(float (&to)[RayPencil::kPacketRays],
                                               const float (&from)[RayPencil::kPacketRays], __m256 mask)
{
    _mm256_store_ps(to, _mm256_blendv_ps(_mm256_load_ps(to), _mm256_load_ps(from), mask));
}

__attribute__((target("avx2"))) void blend_into(std::int32_t (&to)[RayPencil::kPacketRays], __m256i from,
                                               __m256 mask)
{
    __m256i* lanes = reinterpret_cast<__m256i*>(to);
    _mm256_store_si256(lanes, _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(_mm256_load_si256(lanes)),
                                                                   _mm256_castsi256_ps(from), mask)));
}

// cull_limit in every lane.
__attribute__((target("avx2"))) __m256 cull_limits(__m256 a_min)
{
    return _mm256_add_ps(a_min, _mm256_mul_ps(a_min, _mm256_set1_ps(0x1p-20f)));
}

// closest_reach in every lane, from the queries' distances and lengths.
__attribute__((target("avx2"))) __m256 closest_reaches(const float (&apex_distance)[RayPencil::kPacketRays],
                                                      const float (&length)[RayPencil::kPacketRays], float growth,
                                                      __m256 a_min)
{
    return _mm256_mul_ps(_mm256_add_ps(_mm256_load_ps(apex_distance), _mm256_mul_ps(a_min, _mm256_load_ps(length))),
                         _mm256_set1_ps(growth));
}

// closest_candidate for the lanes of `met`, prim p of the index's list;
// returns those whose record p took.
int candidates(const Vec3 P[], const Vec3 V[], const TreePrim& p, int prim, int met, LaneRecords& best)
{
    int taken = 0;
    for (; met != 0; met &= met - 1) {
        const int r = __builtin_ctz(unsigned(met));
        Inter I;
        I.a_min = best.a_min[r];
        I.inter_dir = best.inter_dir[r];
        I.O = Vec3(best.O[0][r], best.O[1][r], best.O[2][r]);
        I.D = Vec3(best.D[0][r], best.D[1][r], best.D[2][r]);
        if (!closest_candidate(p, P[r], V[r], I, best.winner_order[r]))
            continue;
        best.a_min[r] = I.a_min;
        best.inter_dir[r] = I.inter_dir;
        for (int c = 0; c < 3; ++c) {
            best.O[c][r] = I.O[c];
            best.D[c][r] = I.D[c];
        }
        best.node[r] = I.node;
        best.winner[r] = prim;
        taken |= 1 << r;
    }
    best.by_other |= taken;
    return taken;
}

// The lanes of a cube, a sphere or a cylinder against p, in all lanes at
// once; inlined into the walks, which it would otherwise cost a call per entry.
__attribute__((target("avx2"), always_inline)) inline void
shape_lanes(const TreePrim& p, const float (&origin)[3][RayPencil::kPacketRays],
            const float (&direction)[3][RayPencil::kPacketRays], const float (&record)[RayPencil::kPacketRays],
            ShapeLanes& lanes)
{
    switch (p.shape) {
    case TreePrim::Shape::cube: cube_lanes_nearest(p.frame, origin, direction, record, lanes); break;
    case TreePrim::Shape::sphere: sphere_lanes_nearest(p.frame, origin, direction, record, lanes); break;
    default: cylinder_lanes_nearest(p.frame, origin, direction, record, lanes); break;
    }
}

bool has_lanes_test(const TreePrim& p)
{
    return p.shape != TreePrim::Shape::other;
}

// The same for a cube, a sphere or a cylinder, its test run in all lanes
// at once, and the records it takes set in all of them at once.
__attribute__((target("avx2"))) int shape_candidates(const float (&origin)[3][RayPencil::kPacketRays],
                                                    const float (&direction)[3][RayPencil::kPacketRays],
                                                    const TreePrim& p, int prim, int met, LaneRecords& best)
{
    alignas(32) float record[RayPencil::kPacketRays];
    _mm256_store_ps(record, _mm256_load_ps(best.a_min));
    // closest_candidate's allowance for a tie won by walk order.
    const __m256i later = _mm256_cmpgt_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(best.winner_order)),
                                             _mm256_set1_epi32(p.order));
    for (int rest = _mm256_movemask_ps(_mm256_castsi256_ps(later)) & met; rest != 0; rest &= rest - 1) {
        const int r = __builtin_ctz(unsigned(rest));
        record[r] = std::nextafter(record[r], std::numeric_limits<float>::infinity());
    }
    ShapeLanes lanes;
    shape_lanes(p, origin, direction, record, lanes);
    const __m256i crossed =
        _mm256_cmpgt_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.face)), _mm256_set1_epi32(-1));
    const int taken = _mm256_movemask_ps(_mm256_castsi256_ps(crossed)) & met;
    if (taken == 0)
        return 0;
    const __m256 take = _mm256_castsi256_ps(lane_mask(taken));
    blend_into(best.a_min, lanes.a, take);
    for (int c = 0; c < 3; ++c) {
        blend_into(best.O[c], lanes.O[c], take);
        blend_into(best.D[c], lanes.D[c], take);
    }
    if (p.shape != TreePrim::Shape::sphere) // a sphere's crossing leaves it
        blend_into(best.inter_dir, _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.face)), take);
    blend_into(best.winner, _mm256_set1_epi32(prim), take);
    blend_into(best.winner_order, _mm256_set1_epi32(p.order), take);
    best.by_other &= ~taken;
    return taken;
}

// The lanes of `met` whose ray crosses p, as crosses() answers.
int crossings(const Vec3 P[], const Vec3 L[], const TreePrim& p, int met)
{
    int crossing = 0;
    for (; met != 0; met &= met - 1) {
        const int r = __builtin_ctz(unsigned(met));
        if (crosses(p, P[r], L[r]))
            crossing |= 1 << r;
    }
    return crossing;
}

// The same for a cube, a sphere or a cylinder, in all lanes at once.
// Inlined into the shadow walk, which a call would make save its vector registers.
__attribute__((target("avx2"), always_inline)) inline int
shape_crossings(const float (&origin)[3][RayPencil::kPacketRays], const float (&direction)[3][RayPencil::kPacketRays],
                const TreePrim& p, int met)
{
    alignas(32) float unlimited[RayPencil::kPacketRays];
    std::fill(unlimited, unlimited + RayPencil::kPacketRays, std::numeric_limits<float>::infinity());
    ShapeLanes lanes;
    shape_lanes(p, origin, direction, unlimited, lanes);
    return lanes.crossed & met;
}

// The primitives of the first `used` entries of `block`, which the walk
// reaches next: in a large scene they lie far apart, outside the caches.
// Inlined where it is called: alone, the compiler would find it without
// effect and drop the call.
__attribute__((always_inline)) inline void ask_for_primitives(const PencilEntryBlock* block, int used, const std::vector<SceneIndex::Prim>& prims)
{
    for (int l = 0; l < used; ++l)
        __builtin_prefetch(&prims[std::size_t(block->prim[l])]);
}

} // namespace

int RayPencil::closest_cell_avx2(const PrimaryPacket& rays, const PacketQueries& q, int group, int cell,
                                 InterLanes I) const
{
    constexpr int lanes = PencilEntryBlock::kLanes;
    const std::vector<SceneIndex::Prim>& prims = index_.scene_prims();
    const int count = cell_start_[std::size_t(cell) + 1] - cell_start_[std::size_t(cell)];
    if (count == 0)
        return group; // the rays meet nothing: their records stand
    const PencilEntryBlock* blocks = &blocks_[std::size_t(cell_block_[std::size_t(cell)])];
    const std::uint16_t* covers = &covers_[std::size_t(cell_block_[std::size_t(cell)]) * std::size_t(lanes)];
    const __m256i lane_bits = _mm256_load_si256(reinterpret_cast<const __m256i*>(rays.cover));
    LaneRecords best;
    for (int r = 0; r < kPacketRays; ++r) {
        const bool in_group = ((group >> r) & 1) != 0;
        best.a_min[r] = in_group ? I[r].a_min : 0.0f;
        best.inter_dir[r] = in_group ? I[r].inter_dir : -1;
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(best.winner), _mm256_set1_epi32(-1));
    _mm256_store_si256(reinterpret_cast<__m256i*>(best.winner_order), _mm256_set1_epi32(-1));
    const float growth = f_.distance_growth;
    alignas(32) float reach[kPacketRays];
    __m256 limit = cull_limits(_mm256_load_ps(best.a_min));
    _mm256_store_ps(reach, closest_reaches(q.apex_distance, q.length, growth, _mm256_load_ps(best.a_min)));
    // Rays still walking the list: a ray leaves at the first entry beyond
    // its reach, as its single walk does. A record taken inside a block of
    // four narrows the bounds limit from the next block on, as there.
    int open = group;
    int narrowed = 0;
    int won = 0; // rays whose record a primitive took
    for (int k0 = 0; open != 0 && k0 < count; k0 += lanes, ++blocks) {
        if (narrowed != 0)
            limit = _mm256_blendv_ps(limit, cull_limits(_mm256_load_ps(best.a_min)),
                                     _mm256_castsi256_ps(lane_mask(narrowed)));
        narrowed = 0;
        const PencilEntryBlock& block = *blocks;
        const int used = std::min(lanes, count - k0);
        ask_for_primitives(blocks + 1, std::min(lanes, count - k0 - lanes), prims);
        for (int l = 0; open != 0 && l < used; ++l) {
            open &= ~entry_beyond(block, l, reach);
            // Rays in parts of the cell the entry does not cover cannot hit it.
            const int near = covered_lanes(covers[k0 + l], lane_bits) & open;
            if (near == 0)
                continue;
            const int met = entry_met(block, l, rays.origin, rays.inv_dir, limit) & near;
            if (met == 0)
                continue;
            const int prim = block.prim[l];
            const SceneIndex::Prim& p = prims[std::size_t(prim)];
            const int taken = has_lanes_test(p) ? shape_candidates(rays.origin, rays.direction, p, prim, met, best)
                                                : candidates(rays.P, rays.V, p, prim, met, best);
            if (taken == 0)
                continue;
            narrowed |= taken;
            won |= taken;
            _mm256_store_ps(reach, _mm256_blendv_ps(_mm256_load_ps(reach), closest_reaches(q.apex_distance, q.length, growth, _mm256_load_ps(best.a_min)),
                                                    _mm256_castsi256_ps(lane_mask(taken))));
        }
    }
    // Neighbouring rays often win on one primitive: its certificate, which
    // reads the starting record only as to whether it is FLT_MAX, holds for all.
    int known_winner = -1;
    bool known_unbounded = false, known_certified = false;
    // The rays no primitive took keep their records.
    int answered = group & ~won;
    for (int rest = won; rest != 0; rest &= rest - 1) {
        const int r = __builtin_ctz(unsigned(rest));
        const int winner = best.winner[r];
        const bool unbounded = I[r].a_min == FLT_MAX;
        if (winner != known_winner || unbounded != known_unbounded) {
            known_winner = winner;
            known_unbounded = unbounded;
            known_certified = certified(winner, cell, I[r].a_min);
        }
        if (!known_certified &&
            !index_.walk_enters_path(index_.scene_prim_box(std::size_t(winner)), rays.P[r], rays.V[r], I[r].a_min,
                                     best.a_min[r]))
            continue; // left to the index
        Inter& record = I[r];
        record.a_min = best.a_min[r];
        record.inter_dir = best.inter_dir[r];
        record.node = ((best.by_other >> r) & 1) != 0 ? best.node[r] : prims[std::size_t(winner)].node;
        record.O = Vec3(best.O[0][r], best.O[1][r], best.O[2][r]);
        record.D = Vec3(best.D[0][r], best.D[1][r], best.D[2][r]);
        answered |= 1 << r;
    }
    return answered;
}

int RayPencil::shadow_packet_avx2(const Vec3 P[], const Vec3 L[], int count, float sha[]) const
{
    if (!index_.shadows_by_opaque_occluders() || !usable_ || count <= 0)
        return 0;
    ShadowPacket rays;
    rays.P = P;
    rays.L = L;
    count = std::min(count, int(kPacketRays));
    PacketQueries q;
    const int members = packet_members_avx2(P, L, count, q, rays.origin, rays.inv_dir, rays.direction);
    // shadow_reach in every lane.
    const __m256 toward_apex = _mm256_cmp_ps(_mm256_load_ps(q.along), _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256 bounded = _mm256_mul_ps(_mm256_add_ps(_mm256_load_ps(q.apex_distance),
                                                       _mm256_set1_ps(f_.shadow_reach_extra)),
                                         _mm256_set1_ps(f_.distance_growth));
    _mm256_store_ps(rays.reach, _mm256_blendv_ps(_mm256_set1_ps(std::numeric_limits<float>::infinity()), bounded,
                                                 toward_apex));
    for (int rest = members; rest != 0; rest &= rest - 1)
        sha[__builtin_ctz(unsigned(rest))] = 0.0f;
    const int answered = members & off_grid(q.cell);
    return answered | by_cell(q.cell, members & ~answered,
                              [&](int group, int cell) { return shadow_cell_avx2(rays, group, cell, sha); });
}

namespace {

// Four bits (entries) of one ray as the lowest bits of four bytes.
std::uint32_t by_entry(int entries)
{
    // The four shifted copies of a four-bit value do not overlap.
    return (std::uint32_t(entries) * 0x00204081u) & 0x01010101u;
}

// A few rays of one cell, two in each register: a block's four entries
// tested against both rays of a pair at once, ray a in the lower half, ray
// b in the upper. Each lane does entry_met's and entry_beyond's operations
// for its entry and ray.
struct ShadowPairs
{
    // From three rays on, testing entry by entry in eight lanes costs less.
    static constexpr int kMaxPairs = 1;

    int pairs = 0;
    int ray[kMaxPairs][2];
    __m256 origin[kMaxPairs][3];
    __m256 inv_dir[kMaxPairs][3];
    __m256 reach[kMaxPairs];
};

__attribute__((target("avx2"))) __m256 pair_of(float a, float b)
{
    return _mm256_set_m128(_mm_set1_ps(b), _mm_set1_ps(a));
}

// The rays of `group`, at most 2 kMaxPairs of them; an odd one out pairs with itself.
__attribute__((target("avx2"))) void make_pairs(const float (&origin)[3][RayPencil::kPacketRays],
                                               const float (&inv_dir)[3][RayPencil::kPacketRays],
                                               const float (&reach)[RayPencil::kPacketRays], int group,
                                               ShadowPairs& pairs)
{
    for (int rest = group; rest != 0; ++pairs.pairs) {
        const int a = __builtin_ctz(unsigned(rest));
        rest &= rest - 1;
        const int b = rest != 0 ? __builtin_ctz(unsigned(rest)) : a;
        rest &= rest - 1;
        const int k = pairs.pairs;
        pairs.ray[k][0] = a;
        pairs.ray[k][1] = b;
        for (int c = 0; c < 3; ++c) {
            pairs.origin[k][c] = pair_of(origin[c][a], origin[c][b]);
            pairs.inv_dir[k][c] = pair_of(inv_dir[c][a], inv_dir[c][b]);
        }
        pairs.reach[k] = pair_of(reach[a], reach[b]);
    }
}

// Byte l of `met` gets the rays meeting entry l's bounds (limit infinity),
// byte l of `beyond` those whose reach entry l lies beyond.
__attribute__((target("avx2"))) void test_pairs(const ShadowPairs& pairs, const PencilEntryBlock& block,
                                               std::uint32_t& met, std::uint32_t& beyond)
{
    __m256 lo[3], hi[3];
    for (int c = 0; c < 3; ++c) {
        lo[c] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(block.lo[c]));
        hi[c] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(block.hi[c]));
    }
    const __m256 distance = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(block.apex_distance));
    const __m256 unlimited = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    met = 0;
    beyond = 0;
    for (int k = 0; k < pairs.pairs; ++k) {
        __m256 n[3], f[3];
        for (int c = 0; c < 3; ++c) {
            const __m256 a = _mm256_mul_ps(_mm256_sub_ps(lo[c], pairs.origin[k][c]), pairs.inv_dir[k][c]);
            const __m256 b = _mm256_mul_ps(_mm256_sub_ps(hi[c], pairs.origin[k][c]), pairs.inv_dir[k][c]);
            n[c] = _mm256_min_ps(a, b);
            f[c] = _mm256_max_ps(a, b);
        }
        const __m256 near = _mm256_max_ps(_mm256_max_ps(_mm256_setzero_ps(), n[2]), _mm256_max_ps(n[1], n[0]));
        const __m256 far = _mm256_min_ps(_mm256_min_ps(unlimited, f[2]), _mm256_min_ps(f[1], f[0]));
        const int meets = _mm256_movemask_ps(_mm256_cmp_ps(near, far, _CMP_LE_OQ));
        const int passed = _mm256_movemask_ps(_mm256_cmp_ps(distance, pairs.reach[k], _CMP_GT_OQ));
        met |= (by_entry(meets & 15) << pairs.ray[k][0]) | (by_entry(meets >> 4) << pairs.ray[k][1]);
        beyond |= (by_entry(passed & 15) << pairs.ray[k][0]) | (by_entry(passed >> 4) << pairs.ray[k][1]);
    }
}

} // namespace

int RayPencil::shadow_cell_avx2(const ShadowPacket& rays, int group, int cell, float sha[]) const
{
    constexpr int lanes = PencilEntryBlock::kLanes;
    const std::vector<SceneIndex::Prim>& prims = index_.scene_prims();
    const int count = cell_start_[std::size_t(cell) + 1] - cell_start_[std::size_t(cell)];
    const PencilEntryBlock* blocks = &blocks_[std::size_t(cell_block_[std::size_t(cell)])];
    // Rays still looking for an occluder; those whose reach the list
    // passes, or whose list ends, are unshadowed.
    int open = group;
    int answered = 0;
    // The open rays of `met` against lane l's primitive: those it occludes
    // are answered, or left to the index, and stop. For AVX2 as the walk, so
    // that the lanes' shape test is inlined.
    const auto occluders = [&](const PencilEntryBlock& block, int l, int met) __attribute__((target("avx2"))) {
        const int prim = block.prim[l];
        const SceneIndex::Prim& p = prims[std::size_t(prim)];
        const int crossing = has_lanes_test(p) ? shape_crossings(rays.origin, rays.direction, p, met)
                                               : crossings(rays.P, rays.L, p, met);
        if (crossing == 0)
            return;
        open &= ~crossing;
        const bool sure = certified_inline(prim, cell, FLT_MAX);
        const int box = index_.scene_prim_box(std::size_t(prim));
        for (int rest = crossing; rest != 0; rest &= rest - 1) {
            const int r = __builtin_ctz(unsigned(rest));
            if (!sure && !index_.walk_enters_path_any(box, rays.P[r], rays.L[r]))
                continue; // left to the index
            sha[r] = 1.0f;
            answered |= 1 << r;
        }
    };
    if (__builtin_popcount(unsigned(group)) <= 2 * ShadowPairs::kMaxPairs) {
        // Few rays: a block's entries at once against each pair of them.
        // Most of a packet's shadow rays fall in cells of their own.
        ShadowPairs pairs;
        make_pairs(rays.origin, rays.inv_dir, rays.reach, group, pairs);
        for (int k0 = 0; open != 0 && k0 < count; k0 += lanes, ++blocks) {
            std::uint32_t met_by_entry, beyond_by_entry;
            test_pairs(pairs, *blocks, met_by_entry, beyond_by_entry);
            const int used = std::min(lanes, count - k0);
            // Bytes of the entries still ahead, in list order; the entries
            // where no open ray is met or passed change nothing.
            std::uint32_t ahead = used == lanes ? ~0u : (1u << (8 * used)) - 1;
            for (;;) {
                const std::uint32_t open_bytes = std::uint32_t(open) * 0x01010101u;
                const std::uint32_t events = (met_by_entry | beyond_by_entry) & open_bytes & ahead;
                if (events == 0)
                    break;
                const int l = __builtin_ctz(events) / 8;
                ahead &= l == lanes - 1 ? 0u : ~0u << (8 * (l + 1));
                const int beyond = int((beyond_by_entry >> (8 * l)) & 0xffu) & open;
                answered |= beyond;
                open &= ~beyond;
                const int met = int((met_by_entry >> (8 * l)) & 0xffu) & open;
                if (met != 0)
                    occluders(*blocks, l, met);
            }
        }
        return answered | open;
    }
    for (int k = 0; open != 0 && k < count; ++k) {
        const PencilEntryBlock& block = blocks[k / lanes];
        const int l = k % lanes;
        const int beyond = rays.beyond(block, l) & open;
        answered |= beyond;
        open &= ~beyond;
        const int met = rays.met(block, l) & open;
        if (met != 0)
            occluders(block, l, met);
    }
    return answered | open;
}
