#include "Solvane/scene_index.h"

SceneIndex::SceneIndex(BVH* root) : root_(root) {}

void SceneIndex::closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
{
    root_->intersecte(P, V, &I, [](Node*) { return true; });
}

float SceneIndex::shadow(const Vec3& P, const Vec3& L) const
{
    float sha = 0.0f;
    root_->intersecte(P, L, nullptr, [&sha](Node* n) {
        sha += 1.0f - n->transp;
        return sha >= 1.0f;
    });
    return sha < 1.0f ? sha : 1.0f;
}
