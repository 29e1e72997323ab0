#pragma once
// The binary tree collapsed to four children a node: the node layout, the
// test of one ray against a node's four lanes, and the tree's two searches
// (closest hit by the list loop's rules, and any hit) over that test.

#include <emmintrin.h>

#include <vector>

#include "Solvane/index/hit_rules.h"
#include "Solvane/index/prim_bvh.h"
#include "Solvane/index/slab_ray.h"
#include "Solvane/index/wide_traversal.h"

// The binary tree collapsed to four children a node, tested together.
// A lane holds an inner node (count 0, index of the node), a leaf (count > 0,
// items order[index .. index + count)) or nothing (count -1).
struct alignas(16) WideBvhNode
{
    float lo[3][4];
    float hi[3][4];
    float frame[4];
    float quadric[4];
    int index[4];
    int count[4];

    void hold_box(int lane, const Vec3& box_lo, const Vec3& box_hi, const MarginWeights& weights)
    {
        for (int c = 0; c < 3; ++c) {
            lo[c][lane] = box_lo[c];
            hi[c][lane] = box_hi[c];
        }
        frame[lane] = weights.frame;
        quadric[lane] = weights.quadric;
    }

    void clear_lane(int lane)
    {
        for (int c = 0; c < 3; ++c)
            lo[c][lane] = hi[c][lane] = 0.0f;
        frame[lane] = quadric[lane] = 0.0f;
        index[lane] = 0;
        count[lane] = -1;
    }
};

// Builds the tree of `items` and appends its wide form to `nodes`, returning
// the root's position; `order` as for build_prim_bvh.
int build_wide_bvh(const std::vector<PrimBvhItem>& items, std::vector<WideBvhNode>& nodes, std::vector<int>& order);

// The four lanes of a node at once: bit l of the result is set when lane l
// holds something the ray may reach at a parameter up to `limit`. Lane by
// lane the same operations in the same order as the single box test.
// The inverse directions are finite (see prepare_directions), so no
// product is 0 * inf and no NaN reaches min and max.
inline int meets(const SlabRay& ray, const WideBvhNode& n, float limit, float t_near[4])
{
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 lo[3], hi[3];
    __m128 dist2 = _mm_setzero_ps();
    for (int c = 0; c < 3; ++c) {
        lo[c] = _mm_load_ps(n.lo[c]);
        hi[c] = _mm_load_ps(n.hi[c]);
        const __m128 below = _mm_andnot_ps(sign, _mm_sub_ps(ray.origin4[c], lo[c]));
        const __m128 above = _mm_andnot_ps(sign, _mm_sub_ps(hi[c], ray.origin4[c]));
        const __m128 d = _mm_max_ps(below, above);
        dist2 = c == 0 ? _mm_mul_ps(d, d) : _mm_add_ps(dist2, _mm_mul_ps(d, d));
    }
    const __m128 m = _mm_add_ps(_mm_mul_ps(ray.frame_margin4, _mm_load_ps(n.frame)),
                                _mm_mul_ps(_mm_mul_ps(ray.quadric_margin4, _mm_load_ps(n.quadric)), dist2));
    __m128 near = _mm_setzero_ps();
    __m128 far = _mm_set1_ps(limit);
    for (int c = 0; c < 3; ++c) {
        const __m128 a = _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(lo[c], m), ray.origin4[c]), ray.inv_dir4[c]);
        const __m128 b = _mm_mul_ps(_mm_sub_ps(_mm_add_ps(hi[c], m), ray.origin4[c]), ray.inv_dir4[c]);
        near = _mm_max_ps(near, _mm_min_ps(a, b));
        far = _mm_min_ps(far, _mm_max_ps(a, b));
    }
    _mm_storeu_ps(t_near, near);
    const __m128i used = _mm_cmpgt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(n.count)),
                                         _mm_set1_epi32(-1));
    return _mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(near, far), _mm_castsi128_ps(used)));
}

// The closest candidate of a tree, by the list loop's rules. Returns the
// position of the winner in `prims`, or -1 when I is unchanged.
template <class Prim>
int closest_in_tree(const std::vector<WideBvhNode>& nodes, const std::vector<Prim>& prims, int root, const Vec3& P,
                    const Vec3& V, const SlabRay& ray, Inter& I)
{
    const auto test = [&ray](const WideBvhNode& n, float limit, float* t_near) { return meets(ray, n, limit, t_near); };
    return closest_in_wide<4>(test, nodes, prims, root, P, V, I);
}

// The position of some primitive that the ray crosses, or -1.
template <class Prim>
int any_in_tree(const std::vector<WideBvhNode>& nodes, const std::vector<Prim>& prims, int root, const Vec3& P,
                const Vec3& L, const SlabRay& ray)
{
    const auto test = [&ray](const WideBvhNode& n, float limit, float* t_near) { return meets(ray, n, limit, t_near); };
    return any_in_wide<4>(test, nodes, prims, root, P, L);
}
