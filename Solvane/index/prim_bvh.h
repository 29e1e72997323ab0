#pragma once
// A binary bounding volume hierarchy over the world bounds of a list of
// primitives, built by binned surface-area splits (medians past a depth).

#include <vector>

#include "Solvane/index/world_bounds.h"

// Inner nodes have count 0, the left child right after them and the right
// child at `index`; leaves hold items order[index .. index + count).
struct PrimBvhNode
{
    Vec3 lo;
    Vec3 hi;
    MarginWeights weights;
    int index;
    short count;
    short axis;
};

// Builds the tree of `items` by median splits; appends its nodes to `nodes`
// (returning the root's position) and its leaf order to `order`.
int build_prim_bvh(const std::vector<PrimBvhItem>& items, std::vector<PrimBvhNode>& nodes, std::vector<int>& order);

// Depth of the deepest tree build_prim_bvh can make.
constexpr int kPrimBvhMaxDepth = 64;
