#pragma once
// Shading of one ray, written once for every way of answering its two
// queries: the hierarchy, the acceleration index, or another ray engine.
//
// Queries provides:
//   void closest_hit(const Vec3& P, const Vec3& V, Inter& I) const;
//   float shadow(const Vec3& P, const Vec3& L) const;   // opacity, clamped to 1
//   bool shadows_in_unit_range() const;  // true: every shadow value lies in [0, 1]

#include <emmintrin.h>

#include <cfloat>
#include <cmath>

#include "Solvane/scene/model.h"
#include "Solvane/scene/palette.h"

namespace shading {

// max(0, x), with a NaN going to 0.
inline float positive_or_zero(float x)
{
    return x > 0.0f ? x : 0.0f;
}

// transfo * (p, 1) in SSE2 lanes, a row a lane: glm's operations in glm's
// order, (m0 x + m1 y) + (m2 z + m3 * 1), so the bits are glm's.
inline Vec3 to_world(const Node& node, const Vec3& local_point)
{
    const float* m = &node.transfo[0][0];
    const __m128 xy = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(m), _mm_set1_ps(local_point.x)),
                                 _mm_mul_ps(_mm_loadu_ps(m + 4), _mm_set1_ps(local_point.y)));
    const __m128 zw = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(m + 8), _mm_set1_ps(local_point.z)),
                                 _mm_mul_ps(_mm_loadu_ps(m + 12), _mm_set1_ps(1.0f)));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_add_ps(xy, zw));
    return Vec3(lanes[0], lanes[1], lanes[2]);
}

} // namespace shading

// What the shading of a ray knows once its closest hit is found: enough to
// ask the hit's shadow query, and, given its answer, to finish the colour.
// A row of pixels finds its hits first and asks their shadows together.
struct SurfaceHit
{
    Inter I;
    Vec3 Pl; // the hit in the primitive's frame
    Vec3 Po; // the hit in the world
    Vec3 Lu; // toward the light, of length 1
};

// The rest of the hit once hit.I holds the ray's closest hit (a primary
// ray's may come from a packet); false when there is none.
inline bool complete_surface(const Vec3& posLum, SurfaceHit& hit)
{
    const Inter& I = hit.I;
    if (I.node == nullptr)
        return false;
    hit.Pl = I.O + I.a_min * I.D;
    hit.Po = shading::to_world(*I.node, hit.Pl);
    hit.Lu = glm::normalize(posLum - hit.Po);
    return true;
}

// False when the ray meets nothing: its colour is black. Both halves are
// inlined where they are used, as the whole shading was before the split.
template <class Queries>
__attribute__((always_inline)) inline bool find_surface(const Queries& queries, const Vec3& posLum, const Vec3& P,
                                                        const Vec3& V, SurfaceHit& hit)
{
    Inter& I = hit.I;
    I.a_min = FLT_MAX;
    I.node = nullptr;
    queries.closest_hit(P, V, I);
    return complete_surface(posLum, hit);
}

// What a hit's colour takes from its geometry alone, before its shadow
// value is known.
struct SurfaceGeometry
{
    Vec3 RR;       // the reflected ray's direction
    float diffuse; // max(0, No . Lu)
    float shine;   // max(0, RR . Lu) ^ 40
};

inline SurfaceGeometry geometry_of(const SurfaceHit& hit)
{
    using namespace shading;

    const Inter& I = hit.I;
    Node& node = *I.node;
    const Vec3& Pl = hit.Pl;
    const Vec3& Po = hit.Po;
    const Vec3& Lu = hit.Lu;
    const Vec3 N = node.normal(I, Pl);
    const Vec3 No = glm::normalize(to_world(node, Pl + N) - Po);

    SurfaceGeometry g;
    g.diffuse = positive_or_zero(glm::dot(No, Lu));

    const Vec3 inci = glm::normalize(I.D);
    const Vec3 R = inci - (2.0f * glm::dot(N, inci)) * N;
    g.RR = glm::normalize(to_world(node, Pl + R) - Po);
    g.shine = std::pow(positive_or_zero(glm::dot(g.RR, Lu)), 40.0f);
    return g;
}

// False when the hit's colour is the same whatever its shadow value in
// [0, 1]: with diffuse and shine both +0 and a finite spec, the terms the
// shadow scales are +0 for every such value (lambert exactly 0.3, the
// highlight a zero of spec's sign), so the query can be left out.
inline bool colour_needs_shadow(const SurfaceHit& hit, const SurfaceGeometry& g, bool shadows_in_unit_range)
{
    return !shadows_in_unit_range || g.diffuse != 0.0f || g.shine != 0.0f || !std::isfinite(hit.I.node->spec);
}

// The colour of a hit of geometry g whose shadow value is `sha`, with rec
// more levels of reflection and transmission.
template <class Queries>
__attribute__((always_inline)) inline Vec3 shade_lit_surface(const Queries& queries, const Vec3& posLum,
                                                             const SurfaceHit& hit, const SurfaceGeometry& g,
                                                             float sha, int rec);

template <class Queries>
Vec3 shade_ray(const Queries& queries, const Vec3& posLum, const Vec3& P, const Vec3& V, int rec)
{
    SurfaceHit hit;
    if (!find_surface(queries, posLum, P, V, hit))
        return Vec3(0.0f);
    const SurfaceGeometry g = geometry_of(hit);
    const float sha =
        colour_needs_shadow(hit, g, queries.shadows_in_unit_range()) ? queries.shadow(hit.Po, hit.Lu) : 0.0f;
    return shade_lit_surface(queries, posLum, hit, g, sha, rec);
}

template <class Queries>
inline Vec3 shade_lit_surface(const Queries& queries, const Vec3& posLum, const SurfaceHit& hit,
                              const SurfaceGeometry& g, float sha, int rec)
{
    using namespace shading;

    const Inter& I = hit.I;
    Node& node = *I.node;
    const Vec3& Pl = hit.Pl;
    const Vec3& Po = hit.Po;

    const float lambert = 0.3f + ((1.0f - sha) * 0.7f) * g.diffuse;
    const float hl = ((1.0f - sha) * node.spec) * g.shine;

    Vec3 final_colour;
    if (rec > 0) {
        Vec3 col2(0.0f);
        if (node.spec > 0.0f)
            col2 = shade_ray(queries, posLum, Po, g.RR, rec - 1);
        Vec3 col3(0.0f);
        if (node.transp > 0.0f) {
            const Vec3 T = to_world(node, Pl + I.D) - Po;
            col3 = shade_ray(queries, posLum, Po, T, rec - 1);
        }
        final_colour = (1.0f - node.transp) * ((1.0f - node.spec) * node.Col * lambert + node.spec * col2) +
                       node.transp * col3 + Vec3(hl);
    } else {
        final_colour = node.Col * lambert + Vec3(hl);
    }
    return Color(final_colour);
}
