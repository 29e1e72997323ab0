#include "Solvane/scene_index.h"

#include <cmath>
#include <limits>

namespace {

// Unit roundoff of float.
constexpr float kRoundoff = 0x1p-24f;

// Rays beyond these go to the hierarchy: their rounding would make the
// margins so wide that culling is lost, or the bound of it would not hold.
constexpr float kMaxReachOverDirection = 1e5f;
constexpr float kMaxReach = 1e7f;

// The bounds of the box test carry the same tolerance as box_entered.
constexpr float kBoxHalf = 1.0f + 1e-5f;

bool is_quadric(const Node* n)
{
    return dynamic_cast<const Sphere*>(n) != nullptr || dynamic_cast<const Cylinder*>(n) != nullptr;
}

bool is_finite(const Vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// A node whose slab starts beyond this cannot beat the record; the small
// widening covers the rounding of the slab parameters themselves.
float cull_limit(float a_min)
{
    return a_min + a_min * 0x1p-20f;
}

float reach_of(const WorldBounds& b)
{
    return std::max(glm::length(b.lo), glm::length(b.hi));
}

} // namespace

SceneIndex::SceneIndex(BVH* root) : root_(root)
{
    if (root_ != nullptr)
        add_box(root_);
}

int SceneIndex::add_box(const BVH* bvh)
{
    const int id = int(boxes_.size());
    const WorldBounds bounds = bounds_of(bvh->transfo, kBoxHalf);
    scene_reach_ = std::max(scene_reach_, reach_of(bounds));

    Box box{};
    box.inv_transfo = bvh->inv_transfo;
    box.lo = bounds.lo;
    box.hi = bounds.hi;
    box.weights = MarginWeights::of(bvh->transfo, false);

    std::vector<int> all, opaque;
    box.first_translucent = int(translucents_.size());
    for (int k = 0; k < int(bvh->nodes.size()); ++k) {
        Node* n = bvh->nodes[k];
        all.push_back(k);
        const float tr = n->transp;
        if (!(tr >= 0.0f && tr <= 1.0f))
            shadow_by_hierarchy_ = true;
        if (tr == 0.0f) {
            opaque.push_back(k);
        } else if (tr > 0.0f && tr < 1.0f) {
            // Partly transparent occluders add up in list order.
            Translucent t{Prim{n->inv_transfo, n, k}, bounds_of(n->transfo, 1.0f),
                          MarginWeights::of(n->transfo, is_quadric(n))};
            translucents_.push_back(t);
        }
        // A transparency of 1 adds nothing to a shadow.
    }
    box.translucent_count = int(translucents_.size()) - box.first_translucent;
    primitive_count_ += all.size();

    box.closest_root = add_tree(bvh->nodes, all);
    box.occluder_root = opaque.size() == all.size() ? box.closest_root : add_tree(bvh->nodes, opaque);

    boxes_.push_back(box);
    const int first_child = int(children_.size());
    const int child_count = int(bvh->children.size());
    children_.resize(children_.size() + bvh->children.size());
    for (int c = 0; c < child_count; ++c) {
        const int child = add_box(bvh->children[c]);
        children_[first_child + c] = child;
    }
    boxes_[id].first_child = first_child;
    boxes_[id].child_count = child_count;
    return id;
}

int SceneIndex::add_tree(const std::vector<Node*>& list, const std::vector<int>& members)
{
    if (members.empty())
        return -1;
    std::vector<PrimBvhItem> items;
    items.reserve(members.size());
    for (int k : members) {
        const Node* n = list[k];
        const WorldBounds b = bounds_of(n->transfo, 1.0f);
        scene_reach_ = std::max(scene_reach_, reach_of(b));
        items.push_back(PrimBvhItem{b, MarginWeights::of(n->transfo, is_quadric(n))});
    }
    const int first_node = int(nodes_.size());
    std::vector<int> order;
    const int root = build_prim_bvh(items, nodes_, order);
    const int base = int(prims_.size());
    for (int slot : order) {
        Node* n = list[members[slot]];
        prims_.push_back(Prim{n->inv_transfo, n, members[slot]});
    }
    for (int i = first_node; i < int(nodes_.size()); ++i)
        if (nodes_[i].count > 0)
            nodes_[i].index += base;
    return root;
}

std::size_t SceneIndex::memory_bytes() const
{
    return boxes_.capacity() * sizeof(Box) + children_.capacity() * sizeof(int) +
           nodes_.capacity() * sizeof(PrimBvhNode) + prims_.capacity() * sizeof(Prim) +
           translucents_.capacity() * sizeof(Translucent);
}

// The world error of carrying a ray into a frame grows with the distance
// travelled over the length of the direction (the local direction is a
// difference of two transformed points); the root tests of the quadrics lose
// precision with the square of the local distance to the origin.
bool SceneIndex::prepare(const Vec3& P, const Vec3& V, SlabRay& ray) const
{
    if (!is_finite(P) || !is_finite(V))
        return false;
    const float origin_length = glm::length(P);
    const float direction_length = glm::length(V);
    const float reach = origin_length + scene_reach_;
    if (!(reach <= kMaxReach) || !(direction_length > 0.0f))
        return false;
    const float ratio = reach / direction_length;
    if (!(ratio <= kMaxReachOverDirection))
        return false;
    ray.origin = P;
    ray.prepare_directions(V);
    ray.frame_margin = 64.0f * kRoundoff * reach * (2.0f + ratio);
    ray.quadric_margin = 32.0f * kRoundoff * reach * reach;
    return true;
}

// ---------------------------------------------------------------- closest hit

void SceneIndex::closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
{
    SlabRay ray;
    if (boxes_.empty() || !prepare(P, V, ray)) {
        root_->intersecte(P, V, &I, [](Node*) { return true; });
        return;
    }
    closest_in_box(0, P, V, ray, I);
}

void SceneIndex::closest_in_box(int id, const Vec3& P, const Vec3& V, const SlabRay& ray, Inter& I) const
{
    const Box& box = boxes_[id];
    float t_near;
    if (!ray.meets(box.lo, box.hi, box.weights, t_near) || t_near > cull_limit(I.a_min))
        return;
    Vec3 O, D;
    to_local(box.inv_transfo, P, V, O, D);
    if (!box_entered(O, D, &I))
        return;
    if (box.closest_root >= 0)
        closest_in_tree(box.closest_root, P, V, ray, I);
    for (int c = 0; c < box.child_count; ++c)
        closest_in_box(children_[box.first_child + c], P, V, ray, I);
}

// The list loop of the hierarchy keeps, of the primitives whose own nearest
// crossing beats the record it started with, the nearest one and at equal
// parameters the earliest in the list. Visiting in another order gives the
// same winner when an earlier primitive may also tie the current one.
void SceneIndex::closest_in_tree(int root, const Vec3& P, const Vec3& V, const SlabRay& ray, Inter& I) const
{
    int recorded_order = -1; // a record from outside this box wins ties
    int stack[kPrimBvhMaxDepth];
    int top = 0;
    stack[top++] = root;
    while (top > 0) {
        const PrimBvhNode& node = nodes_[stack[--top]];
        float t_near;
        if (!ray.meets(node.lo, node.hi, node.weights, t_near) || t_near > cull_limit(I.a_min))
            continue;
        if (node.count == 0) {
            const int left = int(&node - nodes_.data()) + 1;
            // Far child first on the stack, so the near one is tested first.
            if (V[node.axis] >= 0.0f) {
                stack[top++] = node.index;
                stack[top++] = left;
            } else {
                stack[top++] = left;
                stack[top++] = node.index;
            }
            continue;
        }
        for (int k = node.index; k < node.index + node.count; ++k) {
            const Prim& p = prims_[k];
            Vec3 O, D;
            to_local(p.inv_transfo, P, V, O, D);
            Inter candidate;
            candidate.node = nullptr;
            candidate.a_min = p.order < recorded_order ? std::nextafter(I.a_min, std::numeric_limits<float>::infinity())
                                                       : I.a_min;
            p.node->intersecte(O, D, &candidate);
            if (candidate.node == nullptr)
                continue;
            I.a_min = candidate.a_min;
            I.node = candidate.node;
            I.O = candidate.O;
            I.D = candidate.D;
            if (candidate.inter_dir >= 0)
                I.inter_dir = candidate.inter_dir;
            recorded_order = p.order;
        }
    }
}

// ---------------------------------------------------------------- shadow

float SceneIndex::reference_shadow(const Vec3& P, const Vec3& L) const
{
    float sha = 0.0f;
    root_->intersecte(P, L, nullptr, [&sha](Node* n) {
        sha += 1.0f - n->transp;
        return sha >= 1.0f;
    });
    return sha < 1.0f ? sha : 1.0f;
}

// With every transparency in [0, 1] each occluder adds a non-negative
// amount: one opaque occluder anywhere on the walk shadows fully, and the
// partly transparent ones only need their sum in walk order.
float SceneIndex::shadow(const Vec3& P, const Vec3& L) const
{
    SlabRay ray;
    if (boxes_.empty() || shadow_by_hierarchy_ || !prepare(P, L, ray))
        return reference_shadow(P, L);
    float sha = 0.0f;
    if (shadow_in_box(0, P, L, ray, sha))
        return 1.0f;
    return sha < 1.0f ? sha : 1.0f;
}

bool SceneIndex::shadow_in_box(int id, const Vec3& P, const Vec3& L, const SlabRay& ray, float& sha) const
{
    const Box& box = boxes_[id];
    float t_near;
    if (!ray.meets(box.lo, box.hi, box.weights, t_near))
        return false;
    Vec3 O, D;
    to_local(box.inv_transfo, P, L, O, D);
    if (!box_entered(O, D, nullptr))
        return false;
    if (box.occluder_root >= 0 && any_in_tree(box.occluder_root, P, L, ray))
        return true;
    for (int k = box.first_translucent; k < box.first_translucent + box.translucent_count; ++k) {
        const Translucent& t = translucents_[k];
        if (!ray.meets(t.bounds.lo, t.bounds.hi, t.weights, t_near))
            continue;
        Vec3 OO, DD;
        to_local(t.prim.inv_transfo, P, L, OO, DD);
        if (t.prim.node->intersecte(OO, DD, nullptr)) {
            sha += 1.0f - t.prim.node->transp;
            if (sha >= 1.0f)
                return true;
        }
    }
    for (int c = 0; c < box.child_count; ++c)
        if (shadow_in_box(children_[box.first_child + c], P, L, ray, sha))
            return true;
    return false;
}

bool SceneIndex::any_in_tree(int root, const Vec3& P, const Vec3& L, const SlabRay& ray) const
{
    int stack[kPrimBvhMaxDepth];
    int top = 0;
    stack[top++] = root;
    while (top > 0) {
        const PrimBvhNode& node = nodes_[stack[--top]];
        float t_near;
        if (!ray.meets(node.lo, node.hi, node.weights, t_near))
            continue;
        if (node.count == 0) {
            stack[top++] = node.index;
            stack[top++] = int(&node - nodes_.data()) + 1;
            continue;
        }
        for (int k = node.index; k < node.index + node.count; ++k) {
            const Prim& p = prims_[k];
            Vec3 O, D;
            to_local(p.inv_transfo, P, L, O, D);
            if (p.node->intersecte(O, D, nullptr))
                return true;
        }
    }
    return false;
}
