#pragma once
// The two searches of an eight-wide tree over a node test of eight lanes
// (wide8_node_test.h): the closest hit's own loop (wide8_closest.h) and the
// wide trees' any-hit search (wide_traversal.h). The root is tested
// exactly, and each of its lanes is searched with the cheaper test bounded
// by that lane's farthest corner (nearest lane first for the closest hit,
// in lane order for any hit).

#include <vector>

#include "Solvane/index/wide8_bvh.h"
#include "Solvane/index/wide8_closest.h"
#include "Solvane/index/wide_traversal.h"

template <class Test>
int any_in_wide8_with(Test test, const std::vector<Wide8BvhNode>& nodes, const std::vector<TreePrim>& prims,
                      int root, const Vec3& P, const Vec3& L)
{
    const auto meets = [&test](const Wide8BvhNode& n, float limit, float* t_near) { return test.meets(n, limit, t_near); };
    const Wide8BvhNode& n = nodes[std::size_t(root)];
    alignas(32) float t_near[kWide8Lanes];
    alignas(32) float corner2[kWide8Lanes];
    const int mask = test.meets_exact(n, std::numeric_limits<float>::infinity(), t_near, corner2);
    for (unsigned rest = unsigned(mask); rest != 0; rest &= rest - 1) {
        const int l = __builtin_ctz(rest);
        test.bound_reach(corner2[l]);
        const int hit = any_below<kWide8Lanes>(meets, nodes, prims, LaneEntry{n.index[l], n.count[l]}, P, L);
        if (hit >= 0)
            return hit;
    }
    return -1;
}
