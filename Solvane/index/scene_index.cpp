#include "Solvane/index/scene_index.h"

#include "Solvane/index/beyond_face.h"
#include "Solvane/index/hit_rules.h"
#include "Solvane/index/margin_bound.h"
#include "Solvane/index/rounding.h"
#include "Solvane/scene/cube_faces.h"
#include "Solvane/scene/cube_faces_avx2.h"
#include "Solvane/support/simd_support.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Rays beyond these go to the hierarchy: their rounding would make the
// margins so wide that culling is lost, or the bound of it would not hold.
constexpr float kMaxReachOverDirection = 1e5f;
constexpr float kMaxReach = 1e7f;

MarginWeights::Quadric quadric_test_of(const Node* n)
{
    if (dynamic_cast<const Sphere*>(n) != nullptr)
        return MarginWeights::Quadric::all_axes;
    if (dynamic_cast<const Cylinder*>(n) != nullptr)
        return MarginWeights::Quadric::xy_axes;
    return MarginWeights::Quadric::none;
}

bool is_finite(const Vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// The world error of carrying a ray into a frame grows with the distance
// travelled over the length of the direction (the local direction is a
// difference of two transformed points). The root tests of the quadrics lose
// precision with the square of the local distance to the origin: the
// discriminant's rounding reaches 16 ulps of |O|^2 |D|^2, so a reported hit
// lies within sqrt(1 + 16 u |O|^2) of the centre; the margin takes twice that.
bool margins_of(float scene_reach, float origin_length, float direction_length, float& frame_margin,
                float& quadric_margin)
{
    const float reach = origin_length + scene_reach;
    if (!(reach <= kMaxReach) || !(direction_length > 0.0f))
        return false;
    const float ratio = reach / direction_length;
    if (!(ratio <= kMaxReachOverDirection))
        return false;
    frame_margin = 64.0f * kRoundoff * reach * (2.0f + ratio);
    quadric_margin = kQuadricMargin;
    return true;
}

float reach_of(const WorldBounds& b)
{
    return std::max(glm::length(b.lo), glm::length(b.hi));
}

PrimBvhItem item_of(const Node* n)
{
    return PrimBvhItem{bounds_of(n->transfo, 1.0f), MarginWeights::of(n->transfo, quadric_test_of(n))};
}

// The least world gap along an axis from any of `items` to `near` (not
// positive when one touches it, -infinity when a bound is not finite),
// rounded down; `all` and `weights` receive the items' union.
float gap_to(const WorldBounds& near, const std::vector<PrimBvhItem>& items, WorldBounds& all, MarginWeights& weights)
{
    double gap = std::numeric_limits<double>::infinity();
    all = WorldBounds{};
    weights = MarginWeights{};
    for (const PrimBvhItem& item : items) {
        double apart = -std::numeric_limits<double>::infinity();
        for (int k = 0; k < 3; ++k) {
            const double below = double(near.lo[k]) - double(item.bounds.hi[k]);
            const double above = double(item.bounds.lo[k]) - double(near.hi[k]);
            apart = std::max(apart, std::max(below, above));
        }
        const bool finite =
            is_finite(item.bounds.lo) && is_finite(item.bounds.hi) && is_finite(near.lo) && is_finite(near.hi);
        gap = finite ? std::min(gap, apart) : -std::numeric_limits<double>::infinity();
        all.grow(item.bounds);
        weights.grow(item.weights);
    }
    return round_down(gap);
}

} // namespace

// ---------------------------------------------------------------- construction

SceneIndex::SceneIndex(BVH* root) : root_(root)
{
    if (root_ == nullptr)
        return;
    four_wide_trees_ = !simd_uses_avx2();
    std::vector<const BVH*> lists;
    add_box(root_, -1, lists);
    add_path_frames();
    add_sibling_blocks();
    measure_step_gaps(lists);
    add_scene_tree(lists);
}

int SceneIndex::Tree::add(const std::vector<PrimBvhItem>& items, const std::vector<Member>& members,
                          std::vector<PrimBvhItem>* leaf_items)
{
    if (items.empty())
        return -1;
    eight_wide = simd_uses_avx2();
    const int first_node = eight_wide ? int(nodes8.size()) : int(nodes.size());
    std::vector<int> order;
    const int root = eight_wide ? build_wide8_bvh(items, nodes8, order) : build_wide_bvh(items, nodes, order);
    const int base = int(prims.size());
    for (int slot : order) {
        prims.emplace_back(members[slot].node, members[slot].order);
        boxes.push_back(members[slot].box);
        if (leaf_items != nullptr)
            leaf_items->push_back(items[slot]);
    }
    auto rebase = [first_node, base](auto& wide) {
        for (std::size_t i = std::size_t(first_node); i < wide.size(); ++i)
            for (int l = 0; l < int(sizeof wide[i].count / sizeof wide[i].count[0]); ++l)
                if (wide[i].count[l] > 0)
                    wide[i].index[l] += base;
    };
    if (eight_wide)
        rebase(nodes8);
    else
        rebase(nodes);
    return root;
}

// Both searches are inlined into their callers: the choice of width is all they add.
__attribute__((always_inline)) inline int SceneIndex::Tree::closest(int root, const Vec3& P, const Vec3& V,
                                                                    const SlabRay& ray, Inter& I) const
{
    if (eight_wide)
        return closest_in_wide8_avx2(nodes8, prims, root, P, V, ray, I);
    return closest_in_tree(nodes, prims, root, P, V, ray, I);
}

__attribute__((always_inline)) inline int SceneIndex::Tree::any(int root, const Vec3& P, const Vec3& L,
                                                                const SlabRay& ray) const
{
    if (eight_wide)
        return any_in_wide8_avx2(nodes8, prims, root, P, L, ray);
    return any_in_tree(nodes, prims, root, P, L, ray);
}

std::size_t SceneIndex::Tree::bytes() const
{
    return nodes.capacity() * sizeof(WideBvhNode) + nodes8.capacity() * sizeof(Wide8BvhNode) +
           prims.capacity() * sizeof(Prim) + boxes.capacity() * sizeof(int);
}

// Boxes are numbered in walk order, `lists` keeps them by number.
int SceneIndex::add_box(const BVH* bvh, int parent, std::vector<const BVH*>& lists)
{
    const int id = int(boxes_.size());
    lists.push_back(bvh);
    const WorldBounds bounds = bounds_of(bvh->transfo, kBoxFaceHalf);
    scene_reach_ = std::max(scene_reach_, reach_of(bounds));

    Box box{};
    box.parent = parent;
    box.transfo = bvh->transfo;
    box.inv_transfo = bvh->inv_transfo;
    box.frame = LocalFrame(bvh->inv_transfo);
    box.lo = bounds.lo;
    box.hi = bounds.hi;
    box.weights = MarginWeights::of(bvh->transfo, MarginWeights::Quadric::none);

    std::vector<int> all, opaque;
    box.first_translucent = int(translucents_.size());
    for (int k = 0; k < int(bvh->nodes.size()); ++k) {
        Node* n = bvh->nodes[k];
        const PrimBvhItem item = item_of(n);
        scene_reach_ = std::max(scene_reach_, reach_of(item.bounds));
        box.content.grow(item.bounds);
        box.content_weights.grow(item.weights);
        all.push_back(k);
        const float tr = n->transp;
        if (!(tr >= 0.0f && tr <= 1.0f))
            shadow_by_hierarchy_ = true;
        if (tr != 0.0f)
            all_opaque_ = false;
        if (tr == 0.0f) {
            opaque.push_back(k);
        } else if (tr > 0.0f && tr < 1.0f) {
            // Partly transparent occluders add up in list order.
            translucents_.push_back(Translucent{Prim(n, k), item.bounds, item.weights});
        }
        // A transparency of 1 adds nothing to a shadow.
    }
    box.translucent_count = int(translucents_.size()) - box.first_translucent;
    primitive_count_ += all.size();

    box.lone_prim = all.size() == 1 ? int(box_trees_.prims.size()) : -1;
    box.closest_root = add_box_tree(bvh, id, all);
    box.occluder_root = opaque.size() == all.size() ? box.closest_root : add_box_tree(bvh, id, opaque);

    boxes_.push_back(box);
    const int first_child = int(children_.size());
    const int child_count = int(bvh->children.size());
    children_.resize(children_.size() + bvh->children.size());
    for (int c = 0; c < child_count; ++c) {
        const int child = add_box(bvh->children[c], id, lists);
        children_[first_child + c] = child;
        boxes_[id].content.grow(boxes_[child].content);
        boxes_[id].content_weights.grow(boxes_[child].content_weights);
    }
    boxes_[id].first_child = first_child;
    boxes_[id].child_count = child_count;
    return id;
}

void SceneIndex::add_path_frames()
{
    path_frames_.assign(boxes_.size(), PathFrames{});
    for (std::size_t b = 0; b < boxes_.size(); ++b) {
        PathFrames& path = path_frames_[b];
        int depth = 0;
        for (int id = int(b); id >= 0; id = boxes_[std::size_t(id)].parent, ++depth) {
            if (depth == kPathLanes) {
                path = PathFrames{};
                depth = 0;
                break;
            }
            path.box[depth] = id;
            for (int k = 0; k < 12; ++k)
                path.columns[k][depth] = boxes_[std::size_t(id)].frame.columns[k];
        }
        path.depth = depth;
        path.paired = depth > 0 && depth <= kPathLanes / 2;
        if (path.paired)
            for (int l = 0; l < depth; ++l) {
                path.box[l + kPathLanes / 2] = path.box[l];
                for (int k = 0; k < 12; ++k)
                    path.columns[k][l + kPathLanes / 2] = path.columns[k][l];
            }
    }
}

// For each box, the contents of its earlier siblings that are not empty,
// tested four at a time when the walk's record before the box is bounded;
// unused lanes hold count -1.
void SceneIndex::add_sibling_blocks()
{
    for (Box& box : boxes_) {
        box.first_sibling_block = int(earlier_siblings_.size());
        box.sibling_block_count = 0;
    }
    for (const Box& parent : boxes_)
        for (int c = 1; c < parent.child_count; ++c) {
            Box& box = boxes_[std::size_t(children_[std::size_t(parent.first_child + c)])];
            box.first_sibling_block = int(earlier_siblings_.size());
            int lane = 4;
            for (int e = 0; e < c; ++e) {
                const Box& sibling = boxes_[std::size_t(children_[std::size_t(parent.first_child + e)])];
                if (!(sibling.content.lo.x <= sibling.content.hi.x))
                    continue;
                if (lane == 4) {
                    WideBvhNode block{};
                    for (int l = 0; l < 4; ++l)
                        block.count[l] = -1;
                    earlier_siblings_.push_back(block);
                    lane = 0;
                }
                WideBvhNode& block = earlier_siblings_.back();
                for (int k = 0; k < 3; ++k) {
                    block.lo[k][lane] = sibling.content.lo[k];
                    block.hi[k][lane] = sibling.content.hi[k];
                }
                block.frame[lane] = sibling.content_weights.frame;
                block.quadric[lane] = sibling.content_weights.quadric;
                block.count[lane] = 1;
                ++lane;
            }
            box.sibling_block_count = int(earlier_siblings_.size()) - box.first_sibling_block;
        }
}

// For each box, how far from it and its contents lies what the walk tests
// in its parent before it (see walk_enters_path). Gaps are taken in double
// and rounded down; bounds that are not finite leave no gap.
void SceneIndex::measure_step_gaps(const std::vector<const BVH*>& lists)
{
    for (std::size_t id = 0; id < boxes_.size(); ++id) {
        Box& box = boxes_[id];
        WorldBounds near{box.lo, box.hi};
        near.grow(box.content);
        MarginWeights near_weights = box.weights;
        near_weights.grow(box.content_weights);
        box.step_gap = std::numeric_limits<float>::infinity();
        box.step_frame_weight = near_weights.frame;
        box.step_quadric_weight = near_weights.quadric;
        box.step_hull_term = MarginBound::hull_term(near, box.step_centre);
        box.sibling_gap = box.step_gap;
        box.sibling_frame_weight = near_weights.frame;
        box.sibling_quadric_weight = near_weights.quadric;
        if (box.parent < 0)
            continue;
        std::vector<PrimBvhItem> siblings;
        const Box& parent = boxes_[std::size_t(box.parent)];
        for (int c = 0; c < parent.child_count; ++c) {
            const Box& sibling = boxes_[std::size_t(children_[std::size_t(parent.first_child + c)])];
            if (&sibling == &box)
                break;
            if (sibling.content.lo.x <= sibling.content.hi.x)
                siblings.push_back(PrimBvhItem{sibling.content, sibling.content_weights});
        }
        std::vector<PrimBvhItem> items;
        for (const Node* n : lists[std::size_t(box.parent)]->nodes)
            items.push_back(item_of(n));
        items.insert(items.end(), siblings.begin(), siblings.end());
        // Summed in double and rounded up: the sum bounds both margins.
        const auto summed = [](float a, float b) { return round_up(double(a) + double(b)); };
        WorldBounds all;
        MarginWeights weights;
        if (!items.empty()) {
            box.step_gap = gap_to(near, items, all, weights);
            all.grow(near);
            box.step_hull_term = MarginBound::hull_term(all, box.step_centre);
            box.step_frame_weight = summed(near_weights.frame, weights.frame);
            box.step_quadric_weight = summed(near_weights.quadric, weights.quadric);
        }
        if (!siblings.empty()) {
            box.sibling_gap = gap_to(near, siblings, all, weights);
            box.sibling_frame_weight = summed(near_weights.frame, weights.frame);
            box.sibling_quadric_weight = summed(near_weights.quadric, weights.quadric);
        }
    }
}

int SceneIndex::add_box_tree(const BVH* bvh, int box, const std::vector<int>& members)
{
    std::vector<PrimBvhItem> items;
    std::vector<Member> prims;
    for (int k : members) {
        Node* n = bvh->nodes[k];
        items.push_back(item_of(n));
        prims.push_back(Member{n, k, box});
    }
    return box_trees_.add(items, prims);
}

// Each box lists its primitives before its children's are walked, so
// numbering the lists box by box in walk order gives the walk's order.
void SceneIndex::add_scene_tree(const std::vector<const BVH*>& lists)
{
    std::vector<PrimBvhItem> items;
    std::vector<Member> prims;
    for (int b = 0; b < int(lists.size()); ++b)
        for (Node* n : lists[b]->nodes) {
            items.push_back(item_of(n));
            scene_bounds_.grow(items.back().bounds);
            prims.push_back(Member{n, int(prims.size()), b});
        }
    scene_root_ = scene_tree_.add(items, prims, &scene_items_);
    measure_paths();
    std::vector<const Node*> nodes;
    for (const Prim& p : scene_tree_.prims)
        nodes.push_back(p.node);
    mirror_faces_ = find_mirror_faces(nodes, scene_bounds_);
}

void SceneIndex::measure_paths()
{
    // A local distance shrinks to the world by at most a box's smallest
    // stretch, which the Frobenius norm of its inverse bounds.
    std::vector<double> least_stretch(boxes_.size());
    for (std::size_t b = 0; b < boxes_.size(); ++b) {
        const glm::dmat3 inverse(glm::dmat4(boxes_[b].inv_transfo));
        double frobenius = 0.0;
        for (int i = 0; i < 3; ++i)
            frobenius += glm::dot(inverse[i], inverse[i]);
        least_stretch[b] = 1.0 / std::sqrt(frobenius);
    }
    scene_path_clearances_.assign(scene_tree_.prims.size(), 0.0f);
    for (std::size_t k = 0; k < scene_tree_.prims.size(); ++k) {
        const Prim& p = scene_tree_.prims[k];
        const glm::dmat4 shape(p.node->transfo);
        double clearance = std::numeric_limits<double>::infinity();
        for (int id = scene_tree_.boxes[k]; id >= 0; id = boxes_[std::size_t(id)].parent) {
            const Box& box = boxes_[std::size_t(id)];
            const glm::dmat4 to_box = glm::dmat4(box.inv_transfo) * shape;
            double reach = 0.0;
            for (int corner = 0; corner < 8; ++corner) {
                const glm::dvec4 c((corner & 1) ? 1.0 : -1.0, (corner & 2) ? 1.0 : -1.0, (corner & 4) ? 1.0 : -1.0,
                                   1.0);
                const glm::dvec3 local(to_box * c);
                reach = std::max(reach, std::max(std::fabs(local.x), std::max(std::fabs(local.y), std::fabs(local.z))));
            }
            clearance = std::min(clearance, (1.0 - reach) * least_stretch[std::size_t(id)]);
        }
        scene_path_clearances_[k] = float(clearance * (1.0 - 1e-6));
    }
}

std::size_t SceneIndex::memory_bytes() const
{
    return boxes_.capacity() * sizeof(Box) + children_.capacity() * sizeof(int) +
           earlier_siblings_.capacity() * sizeof(WideBvhNode) + box_trees_.bytes() +
           scene_tree_.bytes() + scene_items_.capacity() * sizeof(PrimBvhItem) +
           scene_path_clearances_.capacity() * sizeof(float) +
           translucents_.capacity() * sizeof(Translucent);
}

// See margins_of.
bool SceneIndex::margins_for(float origin_length, float direction_length, float& frame_margin,
                             float& quadric_margin) const
{
    return margins_of(scene_reach_, origin_length, direction_length, frame_margin, quadric_margin);
}

// Inlined: it runs once for every query.
__attribute__((always_inline)) inline bool SceneIndex::prepare(const Vec3& P, const Vec3& V, SlabRay& ray) const
{
    // A component that is NaN or infinite makes its vector's length so: the
    // origin's margins_of refuses, the direction's is refused here, with the
    // finite directions too long for their length to be a float.
    const float direction_length = glm::length(V);
    if (!(direction_length <= std::numeric_limits<float>::max()))
        return false;
    if (!margins_of(scene_reach_, glm::length(P), direction_length, ray.frame_margin, ray.quadric_margin))
        return false;
    ray.origin = P;
    ray.prepare_directions(V);
    // Eight-wide trees read the scalar fields alone.
    if (four_wide_trees_)
        ray.broadcast();
    return true;
}

// ---------------------------------------------------------------- closest hit

// Whether the walk's box test, from a record of a_start, surely enters a box
// that the ray starts well inside (cube_exit_certain), without running it.
// This and first_face_crossing are inlined into walk_enters_path, which runs
// for nearly every closest hit.
__attribute__((always_inline)) inline bool SceneIndex::root_entered_surely(const Box& box, const Vec3& P,
                                                                           const Vec3& V, float a_start)
{
    Vec3 O, D;
    box.frame.to_local(P, V, O, D);
    float beyond;
    return cube_exit_certain(O, D, Node::Epsilon, kBoxFaceHalf, beyond) && a_start >= beyond;
}

// The same from the root's lane of a path's crossings.
static bool root_lane_entered_surely(const PathCrossings& lanes, int l, float a_start)
{
    const Vec3 O(lanes.O[0][l], lanes.O[1][l], lanes.O[2][l]);
    const Vec3 D(lanes.D[0][l], lanes.D[1][l], lanes.D[2][l]);
    float beyond;
    return cube_exit_certain(O, D, Node::Epsilon, kBoxFaceHalf, beyond) && a_start >= beyond;
}

// The least parameter at which the walk's box test sees a face of the box
// crossed, infinity when none is: the box is entered with a record beyond it.
// Only asked where the path is not tested in lanes, mostly without AVX2, so
// the four-lane face test is called directly (both widths give the same bits).
__attribute__((always_inline)) inline float SceneIndex::first_face_crossing(const Box& box, const Vec3& P,
                                                                            const Vec3& V)
{
    Vec3 O, D;
    box.frame.to_local(P, V, O, D);
    float a[8];
    float first = std::numeric_limits<float>::infinity();
    for (unsigned crossed = unsigned(cube_faces_crossed_sse2(O, D, Node::Epsilon, kBoxFaceHalf, a)); crossed != 0;
         crossed &= crossed - 1)
        first = std::min(first, a[__builtin_ctz(crossed)]);
    return first;
}

// The boxes of a path as walk_down_path reads them: carried and tested
// together in lanes ...
struct SceneIndex::PathInLanes
{
    const int* path;
    int depth;
    // Bit l for each level below the root with no face crossed before the winner.
    std::uint64_t open;
    PathCrossings lanes;

    float first(int level) const { return lanes.first[level]; }
    bool root_entered(int level, float a_start) const
    {
        return a_start > lanes.first[level] || root_lane_entered_surely(lanes, level, a_start);
    }
};

// ... or one by one when they are asked.
struct SceneIndex::PathBoxByBox
{
    const std::vector<Box>& boxes;
    const Vec3& P;
    const Vec3& V;
    int path[kPrimBvhMaxDepth];
    int depth = 0;
    std::uint64_t open = 0;
    float firsts[kPrimBvhMaxDepth];

    PathBoxByBox(const std::vector<Box>& path_boxes, const Vec3& from, const Vec3& direction)
        : boxes(path_boxes), P(from), V(direction)
    {
    }
    // Fills firsts and open once the path is set.
    void cross_below_root(float a_hit)
    {
        static_assert(kPrimBvhMaxDepth <= 64, "one bit of open per level");
        for (int level = 0; level < depth - 1; ++level) {
            firsts[level] = first_face_crossing(boxes[std::size_t(path[level])], P, V);
            if (!(a_hit > firsts[level]))
                open |= std::uint64_t(1) << level;
        }
    }
    float first(int level) const { return firsts[level]; }
    bool root_entered(int level, float a_start) const
    {
        const Box& root = boxes[std::size_t(path[level])];
        return root_entered_surely(root, P, V, a_start) || a_start > first_face_crossing(root, P, V);
    }
};

// A lower bound of what the walk records in the parent of `next` before it
// tests `next`, searched up to `bound`. On the last step down to a box the
// ray starts in, gaps clear of the margins stand in for the searches (see
// walk_down_path): for all of them, or for the earlier siblings' alone.
// Inlined into the walk down a path, which takes most of its steps here.
__attribute__((always_inline)) inline float SceneIndex::walked_before_child(int next, const Vec3& P, const Vec3& V,
                                                                           const SlabRay& ray, float bound,
                                                                           bool last_step) const
{
    const Box& entered = boxes_[next];
    const Box& box = boxes_[entered.parent];
    // The frame part alone settles most gaps that are not clear: the
    // quadric part only adds to the sum, and rounding keeps the order.
    const auto clears = [&](float gap, float frame_weight, float quadric_weight) {
        if (!last_step || !(gap > 2.0f * (ray.frame_margin * frame_weight)))
            return false;
        const MarginBound margins(ray.origin, ray.frame_margin, ray.quadric_margin, entered.step_centre,
                                  entered.step_hull_term);
        return margins.clears(gap, frame_weight, quadric_weight);
    };
    if (clears(entered.step_gap, entered.step_frame_weight, entered.step_quadric_weight))
        return bound;
    if (box.closest_root >= 0) {
        // The tree's node test only culls: its one primitive's own test gives
        // the same record, and a shape seen from beyond its plane may record nothing.
        const Prim* lone = box.lone_prim >= 0 ? &box_trees_.prims[std::size_t(box.lone_prim)] : nullptr;
        if (lone == nullptr || !records_nothing_below(*lone, P, V, bound)) {
            Inter own;
            own.a_min = bound;
            own.node = nullptr;
            if (lone != nullptr) {
                Vec3 O, D;
                lone->to_local(P, V, O, D);
                lone->intersecte(O, D, &own);
            } else {
                box_trees_.closest(box.closest_root, P, V, ray, own);
            }
            bound = own.a_min;
        }
    }
    if (entered.sibling_block_count == 0 ||
        clears(entered.sibling_gap, entered.sibling_frame_weight, entered.sibling_quadric_weight))
        return bound;
    // The sibling blocks are four-wide whatever the trees are.
    const SlabRay* wide = &ray;
    SlabRay broadcast;
    if (!four_wide_trees_) {
        broadcast = ray;
        broadcast.broadcast();
        wide = &broadcast;
    }
    for (int k = 0; k < entered.sibling_block_count; ++k) {
        alignas(16) float t_near[4];
        const int met = meets(*wide, earlier_siblings_[std::size_t(entered.first_sibling_block + k)], bound, t_near);
        for (unsigned rest = unsigned(met); rest != 0; rest &= rest - 1)
            bound = std::min(bound, t_near[__builtin_ctz(rest)]);
    }
    return bound;
}

// Top down along the winner's path. When the walk tests a box, its record
// beats the winner (see closest_by_scene_tree), so a box with a face
// crossed before the winner is entered. A box the ray starts in is left by
// a face beyond the winner; then it is entered when nothing walked before
// it records a hit up to that face: the primitives of the boxes above it
// and the content bounds of the earlier siblings on the way down. Their
// searches only need to reach that face, so they stop just past it.
//
// The last step down to such a box needs no search when what the walk
// tests in the parent before it lies apart from the box and its contents
// by more than the ray's margins (bounded by MarginBound), and no search of
// the earlier siblings when they alone lie so far apart. A hit the walk
// records is within its shape's margin of the shape's bounds, so the
// winner's point lies in the box's contents grown by their margin, and the
// face crossing `first` in the box grown by its margin; the segment between
// them lies in the hull of both, and a hit of the step after the winner and
// up to `first` would lie there too. None lies at or before the winner
// either, for all of them come earlier in walk order. So they record
// nothing up to `first`, as the search would find.
template <class Levels>
__attribute__((always_inline)) inline bool SceneIndex::walk_down_path(const Levels& levels, const Vec3& P,
                                                                      const Vec3& V, const SlabRay* ray,
                                                                      float a_start) const
{
    SlabRay prepared;
    const int* path = levels.path;
    const int depth = levels.depth;
    // The root is tested with the caller's record itself.
    if (!levels.root_entered(depth - 1, a_start))
        return false;
    // A lower bound of the walk's record when it tests the box at level bound_covers_down_to.
    float walked_before = a_start;
    int bound_covers_down_to = depth - 1;
    // The boxes with no face crossed before the winner, from the top down.
    for (std::uint64_t open = levels.open; open != 0;) {
        const int level = 63 - __builtin_clzll(open);
        open &= ~(std::uint64_t(1) << level);
        const float first = levels.first(level);
        if (ray == nullptr) {
            if (!prepare(P, V, prepared))
                return false;
            ray = &prepared;
        }
        // std::nextafter(first, infinity) without the library call: first is
        // a crossed face's parameter, which exceeds epsilon, or infinity.
        const float reach = next_up_from_positive(first);
        for (; bound_covers_down_to > level; --bound_covers_down_to) {
            const int next = path[bound_covers_down_to - 1];
            const float bound = std::min(walked_before, reach);
            walked_before = walked_before_child(next, P, V, *ray, bound, bound_covers_down_to - 1 == level);
        }
        if (!(walked_before > first))
            return false;
    }
    return true;
}

__attribute__((always_inline)) inline bool SceneIndex::walk_enters_path_inline(int id, const Vec3& P,
                                                                              const Vec3& V, const SlabRay* ray,
                                                                              float a_start, float a_hit) const
{
    const PathFrames& frames = path_frames_[std::size_t(id)];
    // Every box of the path at once where the lanes allow, else box by box.
    if (frames.depth > 0 && kSimdUsesAvx2) {
        PathInLanes levels;
        levels.path = frames.box;
        levels.depth = frames.depth;
        const int before_hit = path_crossings_avx2(frames, P, V, Node::Epsilon, kBoxFaceHalf, a_hit, levels.lanes);
        // Most paths show at once that the walk enters them all (see
        // walk_down_path): the root has a face crossed before a_start and
        // every other box one before a_hit.
        const int open = ~before_hit & ((1 << (frames.depth - 1)) - 1);
        if (open == 0 && a_start > levels.lanes.first[frames.depth - 1])
            return true;
        levels.open = std::uint64_t(open);
        return walk_down_path(levels, P, V, ray, a_start);
    }
    PathBoxByBox levels(boxes_, P, V);
    for (; id >= 0; id = boxes_[id].parent) {
        if (levels.depth == kPrimBvhMaxDepth)
            return false;
        levels.path[levels.depth++] = id;
    }
    levels.cross_below_root(a_hit);
    return walk_down_path(levels, P, V, ray, a_start);
}

// For the pencils; closest_hit has it inline.
bool SceneIndex::walk_enters_path(int id, const Vec3& P, const Vec3& V, const SlabRay* ray, float a_start,
                                  float a_hit) const
{
    return walk_enters_path_inline(id, P, V, ray, a_start, a_hit);
}

// The walk records the nearest primitive of the boxes it enters, the earliest
// in walk order among equals. The nearest of the whole scene, found here, is
// that one when the walk enters every box on its path: each of those boxes is
// tested with a record that the winner beats (everything walked before it is
// farther or later in order), so a box with a face crossed before the
// winner's parameter is entered. False leaves I for the walk. Inlined into
// closest_hit, its one caller.
__attribute__((always_inline)) inline bool SceneIndex::closest_by_scene_tree(const Vec3& P, const Vec3& V,
                                                                             const SlabRay& ray, Inter& I) const
{
    // The search leaves I as it was when nothing beats it; the walk needs it back otherwise.
    const Inter start = I;
    const int winner = scene_tree_.closest(scene_root_, P, V, ray, I);
    if (winner < 0)
        return true; // nothing beats the record anywhere, so not on the walk either
    if (walk_enters_path_inline(scene_tree_.boxes[std::size_t(winner)], P, V, &ray, start.a_min, I.a_min))
        return true;
    I = start;
    return false;
}

void SceneIndex::closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
{
    if (root_ == nullptr)
        return;
    SlabRay ray;
    if (boxes_.empty() || !prepare(P, V, ray)) {
        closest_hit_in_hierarchy(*root_, P, V, I);
        return;
    }
    if (scene_root_ >= 0 && closest_by_scene_tree(P, V, ray, I))
        return;
    closest_in_box(0, P, V, ray, I);
}

void SceneIndex::closest_in_box(int id, const Vec3& P, const Vec3& V, const SlabRay& ray, Inter& I) const
{
    const Box& box = boxes_[id];
    float t_near;
    if (!ray.meets(box.lo, box.hi, box.weights, t_near) || t_near > cull_limit(I.a_min))
        return;
    Vec3 O, D;
    box.frame.to_local(P, V, O, D);
    if (!box_entered(O, D, &I))
        return;
    if (box.closest_root >= 0)
        box_trees_.closest(box.closest_root, P, V, ray, I);
    for (int c = 0; c < box.child_count; ++c)
        closest_in_box(children_[box.first_child + c], P, V, ray, I);
}

// ---------------------------------------------------------------- shadow

// With every transparency in [0, 1] each occluder adds a non-negative
// amount: one opaque occluder anywhere on the walk shadows fully, and the
// partly transparent ones only need their sum in walk order.
float SceneIndex::shadow(const Vec3& P, const Vec3& L) const
{
    int occluder = -1;
    return shadow(P, L, occluder);
}

namespace {

// walk_enters_path_any's path in lanes.
bool path_entered_in_lanes(const PathFrames& frames, const Vec3& P, const Vec3& L)
{
    return path_entered_avx2(frames, P, L, Node::Epsilon, kBoxFaceHalf) == (1 << frames.depth) - 1;
}

// stops_on_walk for a path in lanes, the shape's and the boxes' tests inline.
__attribute__((target("avx2"), flatten)) bool stops_on_path_avx2(const TreePrim& p, const PathFrames& frames,
                                                                  const Vec3& P, const Vec3& L)
{
    return crosses<true>(p, P, L) && path_entered_in_lanes(frames, P, L);
}

} // namespace

// A box the ray starts well inside needs no test (cube_exit_certain).
__attribute__((always_inline)) inline bool SceneIndex::walk_enters_path_any_inline(int id, const Vec3& P,
                                                                                  const Vec3& L) const
{
    const PathFrames& frames = path_frames_[std::size_t(id)];
    if (frames.depth > 0 && kSimdUsesAvx2)
        return path_entered_in_lanes(frames, P, L);
    for (; id >= 0; id = boxes_[id].parent) {
        Vec3 O, D;
        boxes_[id].frame.to_local(P, L, O, D);
        float beyond;
        if (!cube_exit_certain(O, D, Node::Epsilon, kBoxFaceHalf, beyond) && !box_entered(O, D, nullptr))
            return false;
    }
    return true;
}

// For the pencils; shadow has it inline.
bool SceneIndex::walk_enters_path_any(int id, const Vec3& P, const Vec3& L) const
{
    return walk_enters_path_any_inline(id, P, L);
}

// Inlined into shadow, its one caller.
__attribute__((always_inline)) inline bool SceneIndex::stops_on_walk(int k, const Vec3& P, const Vec3& L) const
{
    const TreePrim& p = scene_tree_.prims[std::size_t(k)];
    const int box = scene_tree_.boxes[std::size_t(k)];
    const PathFrames& frames = path_frames_[std::size_t(box)];
    if (frames.depth > 0 && kSimdUsesAvx2)
        return stops_on_path_avx2(p, frames, P, L);
    return crosses(p, P, L) && walk_enters_path_any_inline(box, P, L);
}

// In a scene of opaque primitives any occluder that the walk reaches makes
// the shadow 1, whichever search found it: so does a neighbour's, for any
// ray, since its test and the walk's box tests are the hierarchy's own.
float SceneIndex::shadow(const Vec3& P, const Vec3& L, int& occluder) const
{
    if (root_ == nullptr)
        return 0.0f;
    const bool by_scene_tree = !boxes_.empty() && !shadow_by_hierarchy_ && all_opaque_ && scene_root_ >= 0;
    if (by_scene_tree && occluder >= 0 && stops_on_walk(occluder, P, L))
        return 1.0f;
    // A lit ray's neighbour is likely lit too: no occluder to try first.
    occluder = -1;
    SlabRay ray;
    if (boxes_.empty() || shadow_by_hierarchy_ || !prepare(P, L, ray))
        return shadow_in_hierarchy(*root_, P, L);
    if (by_scene_tree) {
        const int hit = scene_tree_.any(scene_root_, P, L, ray);
        if (hit < 0)
            return 0.0f; // no occluder anywhere, so none on the walk
        if (walk_enters_path_any_inline(scene_tree_.boxes[std::size_t(hit)], P, L)) {
            occluder = hit;
            return 1.0f; // the walk reaches this occluder
        }
    }
    float sha = 0.0f;
    if (shadow_in_box(0, P, L, ray, sha))
        return 1.0f;
    return clamped_shadow(sha);
}

bool SceneIndex::shadow_in_box(int id, const Vec3& P, const Vec3& L, const SlabRay& ray, float& sha) const
{
    const Box& box = boxes_[id];
    float t_near;
    if (!ray.meets(box.lo, box.hi, box.weights, t_near))
        return false;
    Vec3 O, D;
    box.frame.to_local(P, L, O, D);
    if (!box_entered(O, D, nullptr))
        return false;
    if (box.occluder_root >= 0 &&
        box_trees_.any(box.occluder_root, P, L, ray) >= 0)
        return true;
    for (int k = box.first_translucent; k < box.first_translucent + box.translucent_count; ++k) {
        const Translucent& t = translucents_[k];
        if (!ray.meets(t.bounds.lo, t.bounds.hi, t.weights, t_near))
            continue;
        if (crosses(t.prim, P, L) && add_occluder(sha, *t.prim.node))
            return true;
    }
    for (int c = 0; c < box.child_count; ++c)
        if (shadow_in_box(children_[box.first_child + c], P, L, ray, sha))
            return true;
    return false;
}
