#pragma once
// Shading of one ray, written once for every way of answering its two
// queries: the hierarchy, the acceleration index, or another ray engine.
//
// Queries provides:
//   void closest_hit(const Vec3& P, const Vec3& V, Inter& I) const;
//   float shadow(const Vec3& P, const Vec3& L) const;   // opacity, clamped to 1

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

inline Vec3 to_world(const Node& node, const Vec3& local_point)
{
    return Vec3(node.transfo * Vec4(local_point, 1.0f));
}

} // namespace shading

template <class Queries>
Vec3 shade_ray(const Queries& queries, const Vec3& posLum, const Vec3& P, const Vec3& V, int rec)
{
    using namespace shading;

    Inter I;
    I.a_min = FLT_MAX;
    I.node = nullptr;
    queries.closest_hit(P, V, I);
    if (I.node == nullptr)
        return Vec3(0.0f);

    Node& node = *I.node;
    const Vec3 Pl = I.O + I.a_min * I.D;
    const Vec3 Po = to_world(node, Pl);
    const Vec3 Lu = glm::normalize(posLum - Po);
    const Vec3 N = node.normal(I, Pl);
    const Vec3 No = glm::normalize(to_world(node, Pl + N) - Po);

    const float sha = queries.shadow(Po, Lu);

    const float lambert = 0.3f + ((1.0f - sha) * 0.7f) * positive_or_zero(glm::dot(No, Lu));

    const Vec3 inci = glm::normalize(I.D);
    const Vec3 R = inci - (2.0f * glm::dot(N, inci)) * N;
    const Vec3 RR = glm::normalize(to_world(node, Pl + R) - Po);

    const float hl = ((1.0f - sha) * node.spec) * std::pow(positive_or_zero(glm::dot(RR, Lu)), 40.0f);

    Vec3 final_colour;
    if (rec > 0) {
        Vec3 col2(0.0f);
        if (node.spec > 0.0f)
            col2 = shade_ray(queries, posLum, Po, RR, rec - 1);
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
