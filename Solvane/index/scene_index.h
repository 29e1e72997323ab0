#pragma once
// Acceleration index over a finished scene hierarchy. It answers the two
// queries of the shading with the same results as the hierarchy's own walk,
// bit for bit. Each primitive still runs its own intersecte on the ray from
// to_local, so hit parameters, local rays and faces are the same; only the
// choice of which primitives to test changes, through trees over world
// bounds that are inflated per ray so that rounding never drops a hit.
//
// A closest hit is first sought in one tree over all primitives of the
// scene, ties going to the earlier in walk order. It is kept when the walk
// certainly enters every box on the winner's path, for then the walk records
// the same winner; otherwise the walk itself runs, box by box as the
// hierarchy does, with a small tree over each box's primitives in place of
// its list loop. Shadows in a scene of opaque primitives work the same way;
// with partly transparent ones the walk sums them in its own order.
//
// Rays whose numbers are not finite or whose rounding cannot be bounded
// cheaply go to the hierarchy itself, as do all shadow rays when some
// primitive's transparency lies outside [0, 1].

#include <cstddef>
#include <vector>

#include "Solvane/index/local_frame.h"
#include "Solvane/index/mirror_faces.h"
#include "Solvane/index/path_crossings.h"
#include "Solvane/index/slab_ray.h"
#include "Solvane/index/wide8_bvh.h"
#include "Solvane/index/wide_bvh.h"
#include "Solvane/scene/model.h"

class SceneIndex
{
public:
    explicit SceneIndex(BVH* root);

    void closest_hit(const Vec3& P, const Vec3& V, Inter& I) const;
    float shadow(const Vec3& P, const Vec3& L) const;
    // The same for a ray beside one whose occluder was `occluder` (a place
    // in the scene tree, -1 for none): neighbouring shadow rays are mostly
    // stopped by the same primitive, so it is tried before any search.
    // `occluder` becomes the one this ray's search found, if any.
    float shadow(const Vec3& P, const Vec3& L, int& occluder) const;

    std::size_t primitive_count() const { return primitive_count_; }
    std::size_t box_count() const { return boxes_.size(); }
    // Bytes held by the index's own arrays.
    std::size_t memory_bytes() const;
    bool shadows_use_hierarchy() const { return shadow_by_hierarchy_; }
    // Union of the world bounds of all primitives; lo > hi when there are none.
    const WorldBounds& scene_bounds() const { return scene_bounds_; }

    // A primitive as the trees see it: its `order` is its place in the walk
    // (within its box's list for the box trees, in the whole walk for the
    // scene tree).
    using Prim = TreePrim;
    // A primitive to be placed in a tree, with the box that lists it.
    struct Member
    {
        Node* node;
        int order;
        int box;
    };

    // A hierarchy box with its world bounds (the tolerant face bounds of the
    // box test included) and where its contents live in the flat arrays.
    struct Box
    {
        Mat4 transfo;
        Mat4 inv_transfo;
        LocalFrame frame; // of inv_transfo, for the walk's box tests
        int parent; // -1 for the root
        Vec3 lo;
        Vec3 hi;
        MarginWeights weights;
        int first_child;
        int child_count;
        int closest_root;  // tree over all primitives; -1 when there are none
        // Where that tree's one primitive lies in box_trees_.prims when it
        // holds only one, which is then tested without the tree; else -1.
        int lone_prim;
        int occluder_root; // tree over the opaque ones; -1 when there are none
        int first_translucent;
        int translucent_count;
        // World bounds of every primitive in the subtree; lo > hi when none.
        WorldBounds content;
        MarginWeights content_weights;
        // The contents of the siblings listed before this box, four to a
        // block in earlier_siblings_.
        int first_sibling_block;
        int sibling_block_count;
        // What the walk may record in the parent before it tests this box
        // (the parent's own primitives and the earlier siblings' contents):
        // the least world gap along an axis from any of it to the box and
        // its contents, infinity when there is none and not positive when
        // they touch; and the weights of the box's and their margins, summed.
        float step_gap;
        float step_frame_weight;
        float step_quadric_weight;
        // The hull of the box, its contents and all that (MarginBound).
        Vec3 step_centre;
        float step_hull_term;
        // The same for the earlier siblings' contents alone, within that hull.
        float sibling_gap;
        float sibling_frame_weight;
        float sibling_quadric_weight;
    };

private:
    // Pencils read the index through this view alone.
    friend class IndexView;

    // One tree over world bounds: its wide nodes, eight lanes a node where
    // the processor has AVX2 and four elsewhere, and its primitives in leaf order.
    struct Tree
    {
        bool eight_wide = false;
        std::vector<WideBvhNode> nodes;
        std::vector<Wide8BvhNode> nodes8;
        std::vector<Prim> prims;
        // By position in prims: the box that lists the primitive.
        std::vector<int> boxes;
        // Returns the root; `leaf_items`, when given, receives the items in the prims' order.
        int add(const std::vector<PrimBvhItem>& items, const std::vector<Member>& members,
                std::vector<PrimBvhItem>* leaf_items = nullptr);
        std::size_t bytes() const;
        int closest(int root, const Vec3& P, const Vec3& V, const SlabRay& ray, Inter& I) const;
        int any(int root, const Vec3& P, const Vec3& L, const SlabRay& ray) const;
    };

    struct Translucent
    {
        Prim prim;
        WorldBounds bounds;
        MarginWeights weights;
    };

    int add_box(const BVH* bvh, int parent, std::vector<const BVH*>& lists);
    int add_box_tree(const BVH* bvh, int box, const std::vector<int>& members);
    void add_scene_tree(const std::vector<const BVH*>& lists);
    // The rounding margins of a ray by the length of its origin and of its
    // direction; false for rays that go to the hierarchy instead.
    bool margins_for(float origin_length, float direction_length, float& frame_margin, float& quadric_margin) const;
    bool prepare(const Vec3& P, const Vec3& V, SlabRay& ray) const;

    bool closest_by_scene_tree(const Vec3& P, const Vec3& V, const SlabRay& ray, Inter& I) const;
    // `ray` may be null: it is prepared here when the path needs it.
    bool walk_enters_path(int box, const Vec3& P, const Vec3& V, const SlabRay* ray, float a_start,
                          float a_hit) const;
    // The same, inlined where it is called.
    bool walk_enters_path_inline(int box, const Vec3& P, const Vec3& V, const SlabRay* ray, float a_start,
                                 float a_hit) const;
    // The walk down a path, from its boxes as Levels gives them, with the
    // levels that the winner's parameter does not show entered.
    struct PathInLanes;
    struct PathBoxByBox;
    template <class Levels>
    bool walk_down_path(const Levels& levels, const Vec3& P, const Vec3& V, const SlabRay* ray, float a_start) const;
    float walked_before_child(int next, const Vec3& P, const Vec3& V, const SlabRay& ray, float bound,
                              bool last_step) const;
    static float first_face_crossing(const Box& box, const Vec3& P, const Vec3& V);
    static bool root_entered_surely(const Box& box, const Vec3& P, const Vec3& V, float a_start);
    bool walk_enters_path_any(int box, const Vec3& P, const Vec3& L) const;
    // The same, inlined where it is called.
    bool walk_enters_path_any_inline(int box, const Vec3& P, const Vec3& L) const;
    // True when the walk reaches the primitive at scene tree position k and it stops the ray.
    bool stops_on_walk(int k, const Vec3& P, const Vec3& L) const;

    void closest_in_box(int box, const Vec3& P, const Vec3& V, const SlabRay& ray, Inter& I) const;
    bool shadow_in_box(int box, const Vec3& P, const Vec3& L, const SlabRay& ray, float& sha) const;

    BVH* root_;
    std::vector<Box> boxes_;
    // By box: the frames of its path up to the root, for the certifying
    // walk in lanes; depth 0 when the path is longer than the lanes.
    std::vector<PathFrames> path_frames_;
    void add_path_frames();
    std::vector<int> children_;
    std::vector<WideBvhNode> earlier_siblings_;
    void add_sibling_blocks();
    void measure_step_gaps(const std::vector<const BVH*>& lists);
    Tree box_trees_;
    Tree scene_tree_;
    int scene_root_ = -1;
    // Bounds and weights of scene_tree_.prims, position for position, and their union.
    std::vector<PrimBvhItem> scene_items_;
    WorldBounds scene_bounds_;
    // Also by scene tree position: the least world distance from the
    // primitive's unit cube to the faces of the boxes on its path (not
    // positive when it is not inside them all).
    std::vector<float> scene_path_clearances_;
    void measure_paths();

    std::vector<MirrorFace> mirror_faces_;
    std::vector<Translucent> translucents_;
    std::size_t primitive_count_ = 0;
    // Largest distance from the world origin of any box or primitive bound.
    float scene_reach_ = 0.0f;
    bool shadow_by_hierarchy_ = false;
    bool all_opaque_ = true;
    // Whether the trees are four-wide, the SSE2 ones, which read the ray's
    // four-lane fields; prepare fills those only then.
    bool four_wide_trees_ = true;
};
