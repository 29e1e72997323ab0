/*
 * Builds a temporary binary tree over the items, then folds it into eight-lane nodes.
 */
#include "Solvane/index/wide8_bvh.h"

#include "Solvane/index/wide_collapse.h"

int build_wide8_bvh(const std::vector<PrimBvhItem>& items, std::vector<Wide8BvhNode>& nodes, std::vector<int>& order)
{
    // Needed only until the collapse: finished leaves refer to ranges of `order`, not to these
    // nodes.
    std::vector<PrimBvhNode> binary;
    const int root = build_prim_bvh(items, binary, order);
    return wide_collapse::collapse_prim_bvh<Wide8BvhNode, kWide8Lanes>(binary, root, nodes);
}
