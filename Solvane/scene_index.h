#pragma once
// Acceleration index over a finished scene hierarchy. It answers the two
// queries of the shading with the same results as the hierarchy itself, bit
// for bit: it walks the same boxes in the same order with the same box test,
// and replaces only the loop over a box's primitives by a small tree over
// their world bounds. Each primitive still runs its own intersecte on the ray
// from to_local, so hit parameters, local rays and faces are the same.
//
// Rays whose numbers are not finite or whose rounding cannot be bounded
// cheaply go to the hierarchy itself, as do all shadow rays when some
// primitive's transparency lies outside [0, 1].

#include <cstddef>
#include <vector>

#include "Solvane/prim_bvh.h"
#include "Solvane/solvane.h"

class SceneIndex
{
public:
    explicit SceneIndex(BVH* root);

    void closest_hit(const Vec3& P, const Vec3& V, Inter& I) const;
    float shadow(const Vec3& P, const Vec3& L) const;

    std::size_t primitive_count() const { return primitive_count_; }
    std::size_t box_count() const { return boxes_.size(); }
    // Bytes held by the index's own arrays.
    std::size_t memory_bytes() const;
    bool shadows_use_hierarchy() const { return shadow_by_hierarchy_; }

private:
    // A primitive as the inner trees see it; `order` is its position in its box's list.
    struct Prim
    {
        Mat4 inv_transfo;
        Node* node;
        int order;
    };

    // A hierarchy box with its world bounds (the tolerant face bounds of the
    // box test included) and where its contents live in the flat arrays.
    struct Box
    {
        Mat4 inv_transfo;
        Vec3 lo;
        Vec3 hi;
        MarginWeights weights;
        int first_child;
        int child_count;
        int closest_root;  // tree over all primitives; -1 when there are none
        int occluder_root; // tree over the opaque ones; -1 when there are none
        int first_translucent;
        int translucent_count;
    };

    struct Translucent
    {
        Prim prim;
        WorldBounds bounds;
        MarginWeights weights;
    };

    int add_box(const BVH* bvh);
    int add_tree(const std::vector<Node*>& list, const std::vector<int>& members);
    bool prepare(const Vec3& P, const Vec3& V, SlabRay& ray) const;

    void closest_in_box(int box, const Vec3& P, const Vec3& V, const SlabRay& ray, Inter& I) const;
    void closest_in_tree(int root, const Vec3& P, const Vec3& V, const SlabRay& ray, Inter& I) const;
    bool shadow_in_box(int box, const Vec3& P, const Vec3& L, const SlabRay& ray, float& sha) const;
    bool any_in_tree(int root, const Vec3& P, const Vec3& L, const SlabRay& ray) const;

    float reference_shadow(const Vec3& P, const Vec3& L) const;

    BVH* root_;
    std::vector<Box> boxes_;
    std::vector<int> children_;
    std::vector<PrimBvhNode> nodes_;
    std::vector<Prim> prims_;
    std::vector<Translucent> translucents_;
    std::size_t primitive_count_ = 0;
    // Largest distance from the world origin of any box or primitive bound.
    float scene_reach_ = 0.0f;
    bool shadow_by_hierarchy_ = false;
};
