#pragma once
// The hierarchy's own answers to the two queries of the shading, and exact
// comparisons, for the tests of the structures that must give the same.

#include <cfloat>
#include <cstring>

#include "Solvane/solvane.h"

inline bool same_bits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline bool same_bits(const Vec3& a, const Vec3& b)
{
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}

inline Inter fresh_record()
{
    Inter I;
    I.a_min = FLT_MAX;
    I.node = nullptr;
    return I;
}

struct Hierarchy
{
    const BVH* root;
    void closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
    {
        const_cast<BVH*>(root)->intersecte(P, V, &I, [](Node*) { return true; });
    }
    float shadow(const Vec3& P, const Vec3& L) const
    {
        float sha = 0.0f;
        const_cast<BVH*>(root)->intersecte(P, L, nullptr, [&sha](Node* n) {
            sha += 1.0f - n->transp;
            return sha >= 1.0f;
        });
        return sha < 1.0f ? sha : 1.0f;
    }
};
