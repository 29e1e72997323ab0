// The eight-wide searches with the AVX2 node test. Each entry point is
// compiled for AVX2 with the whole search inlined into it (flatten), so the
// node test is inlined too; nothing here runs unless simd_uses_avx2().
#include "Solvane/index/wide8_node_test.h"
#include "Solvane/index/wide8_traversal.h"

__attribute__((target("avx2"), flatten)) int closest_in_wide8_avx2(const std::vector<Wide8BvhNode>& nodes,
                                                                   const std::vector<TreePrim>& prims, int root,
                                                                   const Vec3& P, const Vec3& V, const SlabRay& ray,
                                                                   Inter& I)
{
    return closest_in_wide8_with(Wide8TestAvx2(ray), nodes, prims, root, P, V, I);
}

__attribute__((target("avx2"), flatten)) int any_in_wide8_avx2(const std::vector<Wide8BvhNode>& nodes,
                                                               const std::vector<TreePrim>& prims, int root,
                                                               const Vec3& P, const Vec3& L, const SlabRay& ray)
{
    return any_in_wide8_with(Wide8TestAvx2(ray), nodes, prims, root, P, L);
}
