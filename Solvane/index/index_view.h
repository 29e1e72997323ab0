#pragma once
// What the ray pencils read of a finished index, and nothing else: the
// scene tree's primitives in leaf order with their bounds and clearances,
// the boxes, the margins of a ray, the walk's own box tests that certify a
// winner, and the scene's large flat mirrors. Read only.

#include <cstddef>
#include <vector>

#include "Solvane/index/scene_index.h"

class IndexView
{
public:
    explicit IndexView(const SceneIndex& index) : index_(index) {}

    const WorldBounds& scene_bounds() const { return index_.scene_bounds_; }
    // By scene tree position: the primitives, the boxes that list them, their bounds and weights, and
    // the least world distance from each to the faces of its boxes.
    const std::vector<SceneIndex::Prim>& scene_prims() const { return index_.scene_tree_.prims; }
    int scene_prim_box(std::size_t prim) const { return index_.scene_tree_.boxes[prim]; }
    const std::vector<PrimBvhItem>& scene_items() const { return index_.scene_items_; }
    float path_clearance(std::size_t prim) const { return index_.scene_path_clearances_[prim]; }
    const std::vector<SceneIndex::Box>& boxes() const { return index_.boxes_; }
    const std::vector<MirrorFace>& mirror_faces() const { return index_.mirror_faces_; }
    std::size_t primitive_count() const { return index_.primitive_count(); }

    // The index's own answers, for the rays a pencil leaves.
    void closest_hit(const Vec3& P, const Vec3& V, Inter& I) const { index_.closest_hit(P, V, I); }
    float shadow(const Vec3& P, const Vec3& L) const { return index_.shadow(P, L); }
    // Whether any one occluder shadows fully, so a shadow is the first one found.
    bool shadows_by_opaque_occluders() const { return index_.all_opaque_ && !index_.shadow_by_hierarchy_; }

    bool margins_for(float origin_length, float direction_length, float& frame_margin, float& quadric_margin) const
    {
        return index_.margins_for(origin_length, direction_length, frame_margin, quadric_margin);
    }
    // Whether the walk enters every box from `box` up to the root before it
    // records a hit at a_hit, starting from a record of a_start.
    bool walk_enters_path(int box, const Vec3& P, const Vec3& V, float a_start, float a_hit) const
    {
        return index_.walk_enters_path(box, P, V, nullptr, a_start, a_hit);
    }
    bool walk_enters_path_any(int box, const Vec3& P, const Vec3& L) const
    {
        return index_.walk_enters_path_any(box, P, L);
    }

private:
    const SceneIndex& index_;
};
