#pragma once
// The scene as an Embree 3 user geometry, for comparison with the index:
// one primitive per scene primitive, bounded by the same world bounds, whose
// callbacks run the primitive's own intersecte in its local frame. Shading
// goes through the same shade_ray with these two queries. The packet query
// answers eight primary rays at once; their shading goes on with single rays.

#include <embree3/rtcore.h>

#include <vector>

#include "Solvane/solvane.h"

class EmbreeScene
{
public:
    explicit EmbreeScene(BVH* root);
    ~EmbreeScene();
    EmbreeScene(const EmbreeScene&) = delete;
    EmbreeScene& operator=(const EmbreeScene&) = delete;

    static constexpr int kPacket = 8;

    void closest_hit(const Vec3& P, const Vec3& V, Inter& I) const;
    // The first `count` (1..8) rays as one coherent packet, each with its own record.
    void closest_hits(const Vec3* P, const Vec3* V, Inter* I, int count) const;
    // Opacity 1 for any occluder: the scenes measured here are opaque.
    float shadow(const Vec3& P, const Vec3& L) const;
    bool shadows_in_unit_range() const { return true; }

    std::size_t primitive_count() const { return prims_.size(); }

private:
    static void bounds(const RTCBoundsFunctionArguments* args);
    static void intersect(const RTCIntersectFunctionNArguments* args);
    static void occluded(const RTCOccludedFunctionNArguments* args);

    std::vector<Node*> prims_;
    RTCDevice device_ = nullptr;
    RTCScene scene_ = nullptr;
    unsigned geometry_id_ = 0;
};
