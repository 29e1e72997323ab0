#pragma once
// The record rules of the hierarchy's list loop, for searches that test
// primitives in another order than the walk's, and the any-hit test of one
// primitive that the shadow searches share.

#include <cmath>
#include <limits>

#include "Solvane/index/rounding.h"
#include "Solvane/index/tree_prim.h"
#include "Solvane/scene/model.h"

// Bounds whose slab starts beyond this cannot beat the record; the small
// widening covers the rounding of the slab parameters themselves.
inline float cull_limit(float a_min)
{
    return a_min + a_min * 0x1p-20f;
}

inline void record_from(const Inter& candidate, Inter& I)
{
    I.a_min = candidate.a_min;
    I.node = candidate.node;
    I.O = candidate.O;
    I.D = candidate.D;
    if (candidate.inter_dir >= 0)
        I.inter_dir = candidate.inter_dir;
}

// std::nextafter(record, infinity). Callers compiled for AVX2 keep vectors
// in registers across their candidates, which a library call would make
// them save, so they take the same float from its bits.
template <bool InAvx2>
inline float next_up(float record)
{
    const float infinity = std::numeric_limits<float>::infinity();
    if constexpr (InAvx2)
        return record < infinity ? next_float(record, true) : record;
    return std::nextafter(record, infinity);
}

// The list loop keeps, of the primitives whose own nearest crossing beats
// the record it started with, the nearest one and at equal parameters the
// earliest in walk order. Tests primitive p against the record I, whose
// primitive has walk place `winner_order` (-1 for a record from before the
// search, which wins ties), through `intersect(&I)`, p's own test on the
// ray carried into its frame; true when it takes the record.
template <bool InAvx2, class Intersect>
inline bool closest_candidate_by(const TreePrim& p, Inter& I, int& winner_order, const Intersect& intersect)
{
    // The primitive records into I itself, from a record that it must beat,
    // and lowers it when it does: a shape records a crossing only below the
    // record it finds.
    const float record = I.a_min;
    const bool earlier = p.order < winner_order;
    const float start = earlier ? next_up<InAvx2>(record) : record;
    I.a_min = start;
    intersect(&I);
    if (!(I.a_min < start)) {
        I.a_min = record;
        return false;
    }
    winner_order = p.order;
    return true;
}

// closest_candidate_by on the ray from P along V. `InAvx2`: the caller is
// compiled for AVX2 and the shape tests are inlined.
template <bool InAvx2 = false>
inline bool closest_candidate(const TreePrim& p, const Vec3& P, const Vec3& V, Inter& I, int& winner_order)
{
    Vec3 O, D;
    p.to_local(P, V, O, D);
    return closest_candidate_by<InAvx2>(p, I, winner_order, [&p, &O, &D](Inter* record) {
        if constexpr (InAvx2)
            p.intersecte_avx2(O, D, record);
        else
            p.intersecte(O, D, record);
    });
}

// The same for callers compiled for AVX2, on the ray from its two ends in lanes.
__attribute__((target("avx2"))) inline bool closest_candidate_avx2(const TreePrim& p, const RayEndsAvx2& ray, Inter& I,
                                                                  int& winner_order)
{
    __m128 o, d;
    p.frame.to_local_avx2(ray, o, d);
    return closest_candidate_by<true>(p, I, winner_order, [&p, o, d](Inter* record) { p.intersecte_avx2(o, d, record); });
}

// The any-hit test of one primitive, on the ray carried into its frame.
template <bool InAvx2 = false>
inline bool crosses(const TreePrim& p, const Vec3& P, const Vec3& L)
{
    Vec3 O, D;
    p.to_local(P, L, O, D);
    if constexpr (InAvx2)
        return p.intersecte_avx2(O, D, nullptr);
    return p.intersecte(O, D, nullptr);
}
