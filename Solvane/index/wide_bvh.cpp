/*
 * Collapses a temporary binary tree into four-lane nodes, whose leaves keep its ranges in `order`.
 */
#include "Solvane/index/wide_bvh.h"

#include "Solvane/index/wide_collapse.h"

int build_wide_bvh(const std::vector<PrimBvhItem>& items, std::vector<WideBvhNode>& nodes, std::vector<int>& order)
{
    // Can die here: wide nodes copy its boxes and weights.
    std::vector<PrimBvhNode> binary;
    const int root = build_prim_bvh(items, binary, order);
    return wide_collapse::collapse_prim_bvh<WideBvhNode, 4>(binary, root, nodes);
}
