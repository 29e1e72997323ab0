#pragma once
// The closest-hit search of an eight-wide tree, for a node test of eight
// lanes (wide8_node_test.h). One loop and one stack serve the root's lanes
// and everything below them: an entry carries the squared reach of the
// root lane it lies in, which bounds the margins of the boxes below it.
// Only for callers compiled for AVX2 (wide8_traversal_avx2.cpp): a leaf's
// primitives carry the ray's two ends in eight lanes (to_local_avx2).
//
// Exact: a candidate takes the record when its own nearest crossing is
// below the record's, or equal and earlier in walk order
// (closest_candidate_by). Once every candidate that may beat the record
// has been tried, the record is the least of them by (parameter, walk
// place), whatever the order of the tries (a sphere's record keeps the face number
// of the one before it, which nothing reads for a sphere). The node tests
// only cull (a lane whose slab starts beyond cull_limit of the record
// cannot beat it), and so does a popped entry's own start. The order of
// visits only decides how much is culled: depth first, each node's lanes
// nearest first (one or two lanes without sorting), the root's lanes at
// the bottom of the stack so that each is searched to the end before the
// next.

#include <vector>

#include "Solvane/index/hit_rules.h"
#include "Solvane/index/prim_bvh.h"
#include "Solvane/index/wide8_bvh.h"
#include "Solvane/index/wide_traversal.h"

// A lane to visit: an inner node (count 0) or a leaf, where the ray enters
// it, and the squared reach of its root lane.
struct Wide8Visit
{
    int index;
    int count;
    float t_near;
    float reach2;
};

// Lanes still to visit, in entries the caller keeps: the stack itself is
// two pointers, which the search keeps in registers. The root pushes at
// most seven, opening a node at most seven more than it takes, once per
// level of the tree.
class Wide8VisitStack
{
public:
    static constexpr int kSize = (kWide8Lanes - 1) * (kPrimBvhMaxDepth + 1) + 1;

    explicit Wide8VisitStack(Wide8Visit (&entries)[kSize]) : at_(entries), top_(entries) {}
    Wide8VisitStack(const Wide8VisitStack&) = delete;
    Wide8VisitStack& operator=(const Wide8VisitStack&) = delete;

    void push(const Wide8BvhNode& n, int lane, float t_near, float reach2)
    {
        *top_++ = Wide8Visit{n.index[lane], n.count[lane], t_near, reach2};
    }

    // Pushes lane `lane` below the entries pushed since `first` that it is
    // nearer than, so that those from `first` on stay farthest first.
    void push_sorted(const Wide8Visit* first, const Wide8BvhNode& n, int lane, float t_near, float reach2)
    {
        Wide8Visit* at = top_++;
        while (at != first && at[-1].t_near < t_near) {
            at[0] = at[-1];
            --at;
        }
        *at = Wide8Visit{n.index[lane], n.count[lane], t_near, reach2};
    }

    const Wide8Visit* top() const { return top_; }

    Wide8Visit pop() { return *--top_; }

    // The next entry the ray may still reach within `limit`; false when none is left.
    bool pop_within(float limit, Wide8Visit& next)
    {
        while (top_ != at_) {
            --top_;
            if (top_->t_near <= limit) {
                next = *top_;
                return true;
            }
        }
        return false;
    }

private:
    Wide8Visit* at_;
    Wide8Visit* top_;
};

// The squared reach of a taken lane: the root's lanes have their own, the
// lanes below them pass their root lane's on.
struct Wide8RootReaches
{
    const float* corner2;
    float operator()(int lane) const { return corner2[lane]; }
};

struct Wide8SharedReach
{
    float reach2;
    float operator()(int) const { return reach2; }
};

// Of a node's lanes in `mask` (not empty), the nearest is returned and the
// others pushed, the nearest of them last so that it comes out first.
template <class Reach>
inline Wide8Visit wide8_take_nearest(const Wide8BvhNode& n, int mask, const float* t_near, Reach reach,
                                     Wide8VisitStack& stack)
{
    const int first = __builtin_ctz(unsigned(mask));
    mask &= mask - 1;
    if (mask == 0)
        return Wide8Visit{n.index[first], n.count[first], t_near[first], reach(first)};
    const int second = __builtin_ctz(unsigned(mask));
    mask &= mask - 1;
    if (mask == 0) {
        int near, far;
        order_two_lanes(first, second, t_near, near, far);
        stack.push(n, far, t_near[far], reach(far));
        return Wide8Visit{n.index[near], n.count[near], t_near[near], reach(near)};
    }
    // Three or more: sorted in place, farthest first.
    const Wide8Visit* sorted = stack.top();
    stack.push(n, first, t_near[first], reach(first));
    stack.push_sorted(sorted, n, second, t_near[second], reach(second));
    for (unsigned rest = unsigned(mask); rest != 0; rest &= rest - 1) {
        const int l = __builtin_ctz(rest);
        stack.push_sorted(sorted, n, l, t_near[l], reach(l));
    }
    return stack.pop();
}

// Tests a leaf's primitives against the record; true when one took it.
__attribute__((target("avx2"))) inline bool wide8_closest_in_leaf(const TreePrim* prims, const Wide8Visit& leaf,
                                                                 const RayEndsAvx2& ray, Inter& I, int& winner,
                                                                 int& winner_order)
{
    bool taken = false;
    for (int k = leaf.index; k < leaf.index + leaf.count; ++k) {
        if (closest_candidate_avx2(prims[k], ray, I, winner_order)) {
            winner = k;
            taken = true;
        }
    }
    return taken;
}

// The closest candidate of the tree at `root`, by the list loop's rules.
// Returns the position of the winner in `prims`, or -1 when I is unchanged.
template <class Test>
int closest_in_wide8_with(const Test& test, const std::vector<Wide8BvhNode>& nodes,
                          const std::vector<TreePrim>& prims, int root, const Vec3& P, const Vec3& V, Inter& I)
{
    // The records written into I might alias the vectors' own pointers: read once.
    const Wide8BvhNode* const tree = nodes.data();
    const TreePrim* const items = prims.data();
    const RayEndsAvx2 ends(P, V);
    int winner = -1;
    int winner_order = -1; // a record from outside the tree wins ties
    float limit = cull_limit(I.a_min);
    Wide8Visit entries[Wide8VisitStack::kSize];
    Wide8VisitStack stack(entries);
    Wide8Visit next;
    {
        const Wide8BvhNode& n = tree[root];
        alignas(32) float t_near[kWide8Lanes];
        alignas(32) float corner2[kWide8Lanes];
        const int mask = test.meets_exact(n, limit, t_near, corner2);
        if (mask == 0)
            return winner;
        next = wide8_take_nearest(n, mask, t_near, Wide8RootReaches{corner2}, stack);
    }
    for (;;) {
        if (next.count == 0) {
            const Wide8BvhNode& n = tree[next.index];
            alignas(32) float t_near[kWide8Lanes];
            const int mask = test.meets_below(n, next.reach2, limit, t_near);
            if (mask != 0) {
                next = wide8_take_nearest(n, mask, t_near, Wide8SharedReach{next.reach2}, stack);
                continue;
            }
        } else if (wide8_closest_in_leaf(items, next, ends, I, winner, winner_order)) {
            limit = cull_limit(I.a_min);
        }
        if (!stack.pop_within(limit, next))
            return winner;
    }
}
