/*
 * Turns a list of item bounds into a flat, depth-first node array whose leaves point into a
 * separate list of item numbers. The recursion never moves the items: it reorders one scratch
 * array of their numbers in place, and each call owns one contiguous stretch of it. Each range is
 * first measured, then either appended to the order as a leaf or cut in two, by the cheapest
 * binned plane or else at the median centre.
 */
#include "Solvane/index/prim_bvh.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

struct BuildContext
{
    const std::vector<PrimBvhItem>& items;
    std::vector<PrimBvhNode>& nodes;
    std::vector<int>& order;
};

constexpr int kMaxLeafSize = 4;
constexpr int kBins = 12;
// Relative costs of a primitive test and of a node's slab test.
constexpr float kPrimitiveCost = 4.0f;
constexpr float kNodeCost = 1.0f;
// Past this depth splits are medians, which keeps the tree within the
// traversal stacks whatever the scene.
constexpr int kSurfaceAreaDepth = 32;

float half_area(const WorldBounds& b)
{
    const Vec3 e = b.hi - b.lo;
    // Negated so that a NaN extent, like an inverted box, gives zero area.
    if (!(e.x >= 0.0f))
        return 0.0f;
    return e.x * e.y + e.y * e.z + e.z * e.x;
}

struct Split
{
    int axis = -1;
    float position = 0.0f;
    float cost = std::numeric_limits<float>::infinity();
};

// Binned surface-area split of the items by their centres.
Split best_split(const BuildContext& ctx, const int* first, const int* last, const WorldBounds& bounds,
                 const WorldBounds& centres)
{
    Split best;
    const float parent_area = half_area(bounds);
    for (int axis = 0; axis < 3; ++axis) {
        const float lo = centres.lo[axis];
        const float extent = centres.hi[axis] - lo;
        // All centres agree on this axis, so no plane separates them and the binning would divide
        // by zero.
        if (!(extent > 0.0f))
            continue;
        WorldBounds bin_bounds[kBins];
        int bin_count[kBins] = {};
        for (const int* i = first; i != last; ++i) {
            const WorldBounds& b = ctx.items[*i].bounds;
            int bin = int(float(kBins) * (b.centre()[axis] - lo) / extent);
            // The farthest centre lands one past the end: with lo 0 and extent 6, a centre at 6
            // gives bin 12, clamped to 11.
            bin = std::min(std::max(bin, 0), kBins - 1);
            bin_bounds[bin].grow(b);
            ++bin_count[bin];
        }
        float right_area[kBins];
        int right_count[kBins];
        WorldBounds acc;
        int n = 0;
        // Entry b sums up bins b to the last, so the forward sweep can price each plane without
        // rescanning the right side.
        for (int b = kBins - 1; b > 0; --b) {
            acc.grow(bin_bounds[b]);
            n += bin_count[b];
            right_area[b] = half_area(acc);
            right_count[b] = n;
        }
        acc = WorldBounds{};
        n = 0;
        for (int b = 0; b < kBins - 1; ++b) {
            acc.grow(bin_bounds[b]);
            n += bin_count[b];
            const int rn = right_count[b + 1];
            if (n == 0 || rn == 0)
                continue;
            const float cost =
                kNodeCost + kPrimitiveCost * (half_area(acc) * float(n) + right_area[b + 1] * float(rn)) / parent_area;
            if (cost < best.cost) {
                best.cost = cost;
                best.axis = axis;
                // The upper edge of bin b: with lo 0 and extent 6, b = 3 gives 2.
                best.position = lo + extent * float(b + 1) / float(kBins);
            }
        }
    }
    return best;
}

int build_range(BuildContext& ctx, int* first, int* last, int depth)
{
    // The slot is taken before the children are built, which puts the left child at id + 1. The
    // node is filled in a local and stored by id, since the recursion can reallocate the vector.
    const int id = int(ctx.nodes.size());
    ctx.nodes.push_back(PrimBvhNode{});
    WorldBounds bounds, centres;
    MarginWeights weights;
    for (int* i = first; i != last; ++i) {
        const PrimBvhItem& item = ctx.items[*i];
        bounds.grow(item.bounds);
        const Vec3 c = item.bounds.centre();
        centres.grow(WorldBounds{c, c});
        weights.grow(item.weights);
    }
    PrimBvhNode node{};
    node.lo = bounds.lo;
    node.hi = bounds.hi;
    node.weights = weights;

    const int count = int(last - first);
    Split split;
    if (count > 1 && depth < kSurfaceAreaDepth && half_area(bounds) > 0.0f)
        split = best_split(ctx, first, last, bounds, centres);
    // Four items cost 16 as a leaf, so they are split only below that; an untried split costs
    // infinity and leaves them together.
    const bool small = count <= kMaxLeafSize && !(split.cost < kPrimitiveCost * float(count));
    if (count <= 1 || small) {
        node.index = int(ctx.order.size());
        node.count = short(count);
        ctx.order.insert(ctx.order.end(), first, last);
        ctx.nodes[id] = node;
        return id;
    }
    int* middle = nullptr;
    if (split.axis >= 0) {
        const int axis = split.axis;
        const float position = split.position;
        middle = std::partition(first, last, [&](int i) { return ctx.items[i].bounds.centre()[axis] < position; });
        node.axis = short(axis);
    }
    // Rounding can put every centre on one side of the plane, so an empty side also falls back to
    // the median.
    if (middle == nullptr || middle == first || middle == last) {
        const Vec3 extent = centres.hi - centres.lo;
        int axis = 0;
        if (extent.y > extent[axis])
            axis = 1;
        if (extent.z > extent[axis])
            axis = 2;
        // At least two items get here, so neither half is empty: five split into 2 and 3.
        middle = first + count / 2;
        std::nth_element(first, middle, last, [&](int a, int b) {
            return ctx.items[a].bounds.centre()[axis] < ctx.items[b].bounds.centre()[axis];
        });
        node.axis = short(axis);
    }
    node.count = 0;
    build_range(ctx, first, middle, depth + 1);
    node.index = build_range(ctx, middle, last, depth + 1);
    ctx.nodes[id] = node;
    return id;
}

} // namespace

// Stored positions count from the start of both vectors, including whatever they already held.
int build_prim_bvh(const std::vector<PrimBvhItem>& items, std::vector<PrimBvhNode>& nodes, std::vector<int>& order)
{
    std::vector<int> ids(items.size());
    std::iota(ids.begin(), ids.end(), 0);
    BuildContext ctx{items, nodes, order};
    return build_range(ctx, ids.data(), ids.data() + ids.size(), 0);
}
