#pragma once
// A bounding volume hierarchy over the world bounds of a list of primitives,
// and the slab test of a ray against those bounds.
//
// The bounds only cull: every test is conservative. Each bound is inflated
// per ray by a rounding margin, so a primitive whose own exact test reports a
// hit is never dropped by the slab test.

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Solvane/matrices.h"

struct WorldBounds
{
    Vec3 lo{std::numeric_limits<float>::max()};
    Vec3 hi{-std::numeric_limits<float>::max()};

    void grow(const WorldBounds& b)
    {
        lo = glm::min(lo, b.lo);
        hi = glm::max(hi, b.hi);
    }
    Vec3 centre() const { return 0.5f * (lo + hi); }
};

// World bounds of transfo applied to the cube [-half, half]^3, rounded outward.
WorldBounds bounds_of(const Mat4& transfo, float half);

// How much a rounding error in a primitive's local frame can move a point in
// the world, per unit of the ray's margins.
struct MarginWeights
{
    // Condition of the placement: scales the error of carrying a ray into the frame.
    float frame = 0.0f;
    // Sphere and cylinder side: the root test loses precision with the square
    // of the local distance from the origin, which this weight converts.
    float quadric = 0.0f;

    // Which local coordinates a primitive's root test squares: none, all
    // three (sphere) or x and y (cylinder side, whose axis is z).
    enum class Quadric { none, all_axes, xy_axes };

    static MarginWeights of(const Mat4& transfo, Quadric quadric_test);
    void grow(const MarginWeights& w);
};

struct PrimBvhItem
{
    WorldBounds bounds;
    MarginWeights weights;
};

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
};

// Builds the tree of `items` and appends its wide form to `nodes`, returning
// the root's position; `order` as for build_prim_bvh.
int build_wide_bvh(const std::vector<PrimBvhItem>& items, std::vector<WideBvhNode>& nodes, std::vector<int>& order);

// A traversal stack holds at most three entries per level of the wide tree.
constexpr int kWideStackSize = 3 * kPrimBvhMaxDepth + 1;

// One ray, prepared for slab tests.
struct SlabRay
{
    Vec3 origin;
    Vec3 inv_dir;
    // World margin for a frame weight of 1, and for a quadric weight of 1
    // per squared unit of distance.
    float frame_margin;
    float quadric_margin;
    // The fields above in all four lanes, for the wide nodes.
    __m128 origin4[3];
    __m128 inv_dir4[3];
    __m128 frame_margin4;
    __m128 quadric_margin4;

    void prepare_directions(const Vec3& V);
    // Fills the four-lane fields once the others are set.
    void broadcast();

    // Parameter interval of the ray in the inflated box, clipped to t >= 0.
    // False when it is empty; `t_near` is its start.
    bool meets(const Vec3& lo, const Vec3& hi, const MarginWeights& w, float& t_near) const
    {
        const float m = margin(lo.x, lo.y, lo.z, hi.x, hi.y, hi.z, w.frame, w.quadric);
        float t0 = 0.0f;
        float t1 = std::numeric_limits<float>::infinity();
        for (int c = 0; c < 3; ++c) {
            const float a = ((lo[c] - m) - origin[c]) * inv_dir[c];
            const float b = ((hi[c] + m) - origin[c]) * inv_dir[c];
            t0 = std::max(t0, std::min(a, b));
            t1 = std::min(t1, std::max(a, b));
        }
        t_near = t0;
        return t0 <= t1;
    }

    // The quadric part grows with the squared distance from the origin to
    // the farthest point of the box, which bounds the distance to any shape in it.
    float margin(float lx, float ly, float lz, float hx, float hy, float hz, float frame, float quadric) const
    {
        const float dx = std::max(std::fabs(origin.x - lx), std::fabs(hx - origin.x));
        const float dy = std::max(std::fabs(origin.y - ly), std::fabs(hy - origin.y));
        const float dz = std::max(std::fabs(origin.z - lz), std::fabs(hz - origin.z));
        return frame_margin * frame + quadric_margin * quadric * (dx * dx + dy * dy + dz * dz);
    }

    // The four lanes of a node at once: bit l of the result is set when lane l
    // holds something the ray may reach at a parameter up to `limit`. Lane by
    // lane the same operations in the same order as the single box test.
    // The inverse directions are finite (see prepare_directions), so no
    // product is 0 * inf and no NaN reaches min and max.
    int meets(const WideBvhNode& n, float limit, float t_near[4]) const
    {
        const __m128 sign = _mm_set1_ps(-0.0f);
        __m128 lo[3], hi[3];
        __m128 dist2 = _mm_setzero_ps();
        for (int c = 0; c < 3; ++c) {
            lo[c] = _mm_load_ps(n.lo[c]);
            hi[c] = _mm_load_ps(n.hi[c]);
            const __m128 below = _mm_andnot_ps(sign, _mm_sub_ps(origin4[c], lo[c]));
            const __m128 above = _mm_andnot_ps(sign, _mm_sub_ps(hi[c], origin4[c]));
            const __m128 d = _mm_max_ps(below, above);
            dist2 = c == 0 ? _mm_mul_ps(d, d) : _mm_add_ps(dist2, _mm_mul_ps(d, d));
        }
        const __m128 m = _mm_add_ps(_mm_mul_ps(frame_margin4, _mm_load_ps(n.frame)),
                                    _mm_mul_ps(_mm_mul_ps(quadric_margin4, _mm_load_ps(n.quadric)), dist2));
        __m128 near = _mm_setzero_ps();
        __m128 far = _mm_set1_ps(limit);
        for (int c = 0; c < 3; ++c) {
            const __m128 a = _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(lo[c], m), origin4[c]), inv_dir4[c]);
            const __m128 b = _mm_mul_ps(_mm_sub_ps(_mm_add_ps(hi[c], m), origin4[c]), inv_dir4[c]);
            near = _mm_max_ps(near, _mm_min_ps(a, b));
            far = _mm_min_ps(far, _mm_max_ps(a, b));
        }
        _mm_storeu_ps(t_near, near);
        const __m128i used = _mm_cmpgt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(n.count)),
                                             _mm_set1_epi32(-1));
        return _mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(near, far), _mm_castsi128_ps(used)));
    }
};
