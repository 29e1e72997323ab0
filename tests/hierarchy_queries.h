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

// The walk of the hierarchy itself is the rule that the index and the
// pencils must follow, bit for bit.
struct Hierarchy
{
    const BVH* root;
    void closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
    {
        closest_hit_in_hierarchy(*const_cast<BVH*>(root), P, V, I);
    }
    float shadow(const Vec3& P, const Vec3& L) const { return shadow_in_hierarchy(*const_cast<BVH*>(root), P, L); }
    // Asks every shadow, as the hierarchy's own shading always did.
    bool shadows_in_unit_range() const { return false; }
};
