#pragma once
// The binary primitive tree collapsed into nodes of `Lanes` children, for
// the four- and the eight-wide trees alike: a wide tree keeps the binary
// tree's boxes and leaves, in fewer levels. Which binary nodes become wide
// nodes is chosen bottom up to make the summed half surface area of the wide
// nodes least (a ray meets a box about in proportion to it, and each wide
// node it meets is one node test), under the limit of `Lanes` lanes a node.
// The node type fills a lane's box and weights (hold_box) and empties the
// unused lanes (clear_lane: count -1); a leaf lane holds its first item and
// count, an inner lane its child node and count 0.

#include <limits>
#include <vector>

#include "Solvane/index/prim_bvh.h"

namespace wide_collapse {

inline float half_area_of(const PrimBvhNode& n)
{
    const Vec3 e = n.hi - n.lo;
    return e.x * e.y + e.y * e.z + e.z * e.x;
}

// For a binary node given k lanes of its parent (k = 1 .. Lanes): the least
// summed area of the wide nodes its subtree then needs, and how many of the k
// its left child takes (0: the node takes one lane, as a wide node of its
// own or a leaf). `own_left`: the left child's share inside its own wide node.
template <int Lanes>
struct LanePlan
{
    float cost[Lanes];
    signed char left_lanes[Lanes];
    signed char own_left;
};

// The least cost of k lanes shared by the two children, and the left child's share.
template <int Lanes>
float shared_lanes(const LanePlan<Lanes>& left, const LanePlan<Lanes>& right, int k, int& left_share)
{
    float best = std::numeric_limits<float>::infinity();
    for (int j = 1; j < k; ++j) {
        const float c = left.cost[j - 1] + right.cost[k - j - 1];
        if (c < best) {
            best = c;
            left_share = j;
        }
    }
    return best;
}

// Children come after their parent in build_prim_bvh's order, so one pass
// from the last node back to `root` sees every child before its parent.
template <int Lanes>
std::vector<LanePlan<Lanes>> plan_lanes(const std::vector<PrimBvhNode>& binary, int root)
{
    std::vector<LanePlan<Lanes>> plan(binary.size());
    for (int id = int(binary.size()) - 1; id >= root; --id) {
        LanePlan<Lanes>& p = plan[std::size_t(id)];
        p.own_left = 0;
        for (int k = 0; k < Lanes; ++k) {
            p.cost[k] = 0.0f;
            p.left_lanes[k] = 0;
        }
        const PrimBvhNode& n = binary[std::size_t(id)];
        if (n.count > 0)
            continue;
        const LanePlan<Lanes>& left = plan[std::size_t(id + 1)];
        const LanePlan<Lanes>& right = plan[std::size_t(n.index)];
        int own_left = 1;
        const float own = half_area_of(n) + shared_lanes(left, right, Lanes, own_left);
        p.own_left = static_cast<signed char>(own_left);
        p.cost[0] = own;
        for (int k = 2; k <= Lanes; ++k) {
            int share = 0;
            const float opened = shared_lanes(left, right, k, share);
            // At equal cost the node is opened: one node fewer.
            if (opened <= own) {
                p.cost[k - 1] = opened;
                p.left_lanes[k - 1] = static_cast<signed char>(share);
            } else {
                p.cost[k - 1] = own;
            }
        }
    }
    return plan;
}

// The lanes binary node `id` fills when given k of them.
template <int Lanes>
void gather_lanes(const std::vector<PrimBvhNode>& binary, const std::vector<LanePlan<Lanes>>& plan, int id, int k,
                  int* lanes, int& used)
{
    const int left = plan[std::size_t(id)].left_lanes[k - 1];
    if (left == 0) {
        lanes[used++] = id;
        return;
    }
    gather_lanes<Lanes>(binary, plan, id + 1, left, lanes, used);
    gather_lanes<Lanes>(binary, plan, binary[std::size_t(id)].index, k - left, lanes, used);
}

// The node of binary node `id`, placed in `wide` before its subtree; returns its place.
template <typename Node, int Lanes>
int collapse_planned(const std::vector<PrimBvhNode>& binary, const std::vector<LanePlan<Lanes>>& plan, int id,
                     std::vector<Node>& wide)
{
    int lanes[Lanes];
    int used = 0;
    if (binary[std::size_t(id)].count > 0) {
        lanes[used++] = id;
    } else {
        const int left = plan[std::size_t(id)].own_left;
        gather_lanes<Lanes>(binary, plan, id + 1, left, lanes, used);
        gather_lanes<Lanes>(binary, plan, binary[std::size_t(id)].index, Lanes - left, lanes, used);
    }
    const int me = int(wide.size());
    wide.push_back(Node{});
    Node node{};
    for (int l = 0; l < Lanes; ++l) {
        if (l >= used) {
            node.clear_lane(l);
            continue;
        }
        const PrimBvhNode& b = binary[std::size_t(lanes[l])];
        node.hold_box(l, b.lo, b.hi, b.weights);
        if (b.count > 0) {
            node.index[l] = b.index;
            node.count[l] = b.count;
        } else {
            node.index[l] = collapse_planned<Node, Lanes>(binary, plan, lanes[l], wide);
            node.count[l] = 0;
        }
    }
    wide[std::size_t(me)] = node;
    return me;
}

// The wide tree of the binary tree at `root`; returns the root's place in `wide`.
template <typename Node, int Lanes>
int collapse_prim_bvh(const std::vector<PrimBvhNode>& binary, int root, std::vector<Node>& wide)
{
    return collapse_planned<Node, Lanes>(binary, plan_lanes<Lanes>(binary, root), root, wide);
}

} // namespace wide_collapse
