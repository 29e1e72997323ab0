#pragma once
// The two searches of an eight-wide tree: the wide trees' searches
// (wide_traversal.h) over a node test of eight lanes (wide8_node_test.h).

#include <vector>

#include "Solvane/index/wide8_bvh.h"
#include "Solvane/index/wide_traversal.h"

template <class Test>
int closest_in_wide8_with(const Test& test, const std::vector<Wide8BvhNode>& nodes, const std::vector<TreePrim>& prims,
                          int root, const Vec3& P, const Vec3& V, Inter& I)
{
    const auto meets = [&test](const Wide8BvhNode& n, float limit, float* t_near) { return test.meets(n, limit, t_near); };
    return closest_in_wide<kWide8Lanes>(meets, nodes, prims, root, P, V, I);
}

template <class Test>
int any_in_wide8_with(const Test& test, const std::vector<Wide8BvhNode>& nodes, const std::vector<TreePrim>& prims,
                      int root, const Vec3& P, const Vec3& L)
{
    const auto meets = [&test](const Wide8BvhNode& n, float limit, float* t_near) { return test.meets(n, limit, t_near); };
    return any_in_wide<kWide8Lanes>(meets, nodes, prims, root, P, L);
}
