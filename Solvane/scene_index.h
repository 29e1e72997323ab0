#pragma once
// Acceleration index over a finished scene hierarchy. It answers the two
// queries of the shading with the same results as the hierarchy itself.

#include "Solvane/solvane.h"

class SceneIndex
{
public:
    explicit SceneIndex(BVH* root);

    void closest_hit(const Vec3& P, const Vec3& V, Inter& I) const;
    float shadow(const Vec3& P, const Vec3& L) const;

private:
    BVH* root_;
};
