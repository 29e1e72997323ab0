#pragma once
// The binary tree collapsed to eight children a node, for processors with
// AVX2 (see simd_support.h): the node layout, its builder and the two
// searches of a tree (closest hit by the list loop's rules, and any hit),
// whose node test is in wide8_node_test.h. Elsewhere the index keeps the
// four-wide tree of wide_bvh.h, which gives the same answers.

#include <limits>
#include <vector>

#include "Solvane/index/prim_bvh.h"
#include "Solvane/index/slab_ray.h"
#include "Solvane/index/tree_prim.h"
#include "Solvane/scene/model.h"

constexpr int kWide8Lanes = 8;

// A lane holds an inner node (count 0, index of the node), a leaf (count > 0,
// items order[index .. index + count)) or nothing (count -1, and a box of
// NaN bounds, which the node test drops without looking at the count).
// The node test reads every field of a lane as an operand it may take from
// memory (see wide8_node_test.h): hence the negated low bounds.
struct alignas(32) Wide8BvhNode
{
    // -lo: negation is exact.
    float minus_lo[3][kWide8Lanes];
    float hi[3][kWide8Lanes];
    float frame[kWide8Lanes];
    // The quadric weight times kQuadricMargin: the same float the single
    // test forms first, one product less a lane for the node test.
    float quadric[kWide8Lanes];
    int index[kWide8Lanes];
    int count[kWide8Lanes];

    float lo(int axis, int lane) const { return -minus_lo[axis][lane]; }

    void hold_box(int lane, const Vec3& box_lo, const Vec3& box_hi, const MarginWeights& weights)
    {
        for (int c = 0; c < 3; ++c) {
            minus_lo[c][lane] = -box_lo[c];
            hi[c][lane] = box_hi[c];
        }
        frame[lane] = weights.frame;
        quadric[lane] = kQuadricMargin * weights.quadric;
    }

    void clear_lane(int lane)
    {
        for (int c = 0; c < 3; ++c)
            minus_lo[c][lane] = hi[c][lane] = std::numeric_limits<float>::quiet_NaN();
        frame[lane] = quadric[lane] = 0.0f;
        index[lane] = 0;
        count[lane] = -1;
    }
};


// Builds the tree of `items` and appends its nodes to `nodes`, returning
// the root's position; `order` as for build_prim_bvh.
int build_wide8_bvh(const std::vector<PrimBvhItem>& items, std::vector<Wide8BvhNode>& nodes, std::vector<int>& order);

// The closest candidate of the tree at `root`, by the list loop's rules.
// Returns the position of the winner in `prims`, or -1 when I is unchanged.
// Only where simd_uses_avx2().
int closest_in_wide8_avx2(const std::vector<Wide8BvhNode>& nodes, const std::vector<TreePrim>& prims, int root,
                          const Vec3& P, const Vec3& V, const SlabRay& ray, Inter& I);
// The position of some primitive of the tree that the ray crosses, or -1.
// Only where simd_uses_avx2().
int any_in_wide8_avx2(const std::vector<Wide8BvhNode>& nodes, const std::vector<TreePrim>& prims, int root,
                      const Vec3& P, const Vec3& L, const SlabRay& ray);
