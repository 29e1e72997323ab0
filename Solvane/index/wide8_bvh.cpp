#include "Solvane/index/wide8_bvh.h"

#include "Solvane/index/wide_collapse.h"

int build_wide8_bvh(const std::vector<PrimBvhItem>& items, std::vector<Wide8BvhNode>& nodes, std::vector<int>& order)
{
    std::vector<PrimBvhNode> binary;
    const int root = build_prim_bvh(items, binary, order);
    const std::size_t first = nodes.size();
    const int wide_root = wide_collapse::collapse_prim_bvh<Wide8BvhNode, kWide8Lanes>(binary, root, nodes);
    for (std::size_t i = first; i < nodes.size(); ++i)
        for (int l = 0; l < kWide8Lanes; ++l) {
            nodes[i].quadric[l] *= kQuadricMargin;
            if (nodes[i].count[l] < 0)
                nodes[i].clear_lane(l);
        }
    return wide_root;
}
