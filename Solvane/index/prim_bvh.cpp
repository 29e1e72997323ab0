#include "Solvane/index/prim_bvh.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

using DMat3 = glm::dmat3;

// Upper estimate of the largest singular value of a 3x3 matrix: a power
// iteration on A^T A from the three axes, widened a little and capped by the
// bound sqrt(|A|_1 |A|_inf) that always holds.
double largest_singular_value(const DMat3& a)
{
    const DMat3 ata = glm::transpose(a) * a;
    double best = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        glm::dvec3 v(0.0);
        v[axis] = 1.0;
        double lambda = 0.0;
        for (int k = 0; k < 200; ++k) {
            const glm::dvec3 w = ata * v;
            const double len = glm::length(w);
            if (!(len > 0.0))
                break;
            const double next = glm::dot(v, w);
            v = w / len;
            if (k > 0 && std::fabs(next - lambda) <= 1e-14 * next) {
                lambda = next;
                break;
            }
            lambda = next;
        }
        best = std::max(best, lambda);
    }
    double norm1 = 0.0, norm_inf = 0.0;
    for (int i = 0; i < 3; ++i) {
        norm1 = std::max(norm1, std::fabs(a[i][0]) + std::fabs(a[i][1]) + std::fabs(a[i][2]));
        norm_inf = std::max(norm_inf, std::fabs(a[0][i]) + std::fabs(a[1][i]) + std::fabs(a[2][i]));
    }
    return std::min(1.01 * std::sqrt(best), std::sqrt(norm1 * norm_inf));
}

DMat3 linear_part(const Mat4& m)
{
    return DMat3(glm::dmat4(m));
}

struct BuildContext
{
    const std::vector<PrimBvhItem>& items;
    std::vector<PrimBvhNode>& nodes;
    std::vector<int>& order;
};

constexpr int kMaxLeafSize = 4;
constexpr int kBins = 12;
// Relative costs of a primitive test and of a node's slab test.
constexpr float kPrimitiveCost = 4.0f;
constexpr float kNodeCost = 1.0f;
// Past this depth splits are medians, which keeps the tree within the
// traversal stacks whatever the scene.
constexpr int kSurfaceAreaDepth = 32;

float half_area(const WorldBounds& b)
{
    const Vec3 e = b.hi - b.lo;
    if (!(e.x >= 0.0f))
        return 0.0f;
    return e.x * e.y + e.y * e.z + e.z * e.x;
}

struct Split
{
    int axis = -1;
    float position = 0.0f;
    float cost = std::numeric_limits<float>::infinity();
};

// Binned surface-area split of the items by their centres.
Split best_split(const BuildContext& ctx, const int* first, const int* last, const WorldBounds& bounds,
                 const WorldBounds& centres)
{
    Split best;
    const float parent_area = half_area(bounds);
    for (int axis = 0; axis < 3; ++axis) {
        const float lo = centres.lo[axis];
        const float extent = centres.hi[axis] - lo;
        if (!(extent > 0.0f))
            continue;
        WorldBounds bin_bounds[kBins];
        int bin_count[kBins] = {};
        for (const int* i = first; i != last; ++i) {
            const WorldBounds& b = ctx.items[*i].bounds;
            int bin = int(float(kBins) * (b.centre()[axis] - lo) / extent);
            bin = std::min(std::max(bin, 0), kBins - 1);
            bin_bounds[bin].grow(b);
            ++bin_count[bin];
        }
        float right_area[kBins];
        int right_count[kBins];
        WorldBounds acc;
        int n = 0;
        for (int b = kBins - 1; b > 0; --b) {
            acc.grow(bin_bounds[b]);
            n += bin_count[b];
            right_area[b] = half_area(acc);
            right_count[b] = n;
        }
        acc = WorldBounds{};
        n = 0;
        for (int b = 0; b < kBins - 1; ++b) {
            acc.grow(bin_bounds[b]);
            n += bin_count[b];
            const int rn = right_count[b + 1];
            if (n == 0 || rn == 0)
                continue;
            const float cost =
                kNodeCost + kPrimitiveCost * (half_area(acc) * float(n) + right_area[b + 1] * float(rn)) / parent_area;
            if (cost < best.cost) {
                best.cost = cost;
                best.axis = axis;
                best.position = lo + extent * float(b + 1) / float(kBins);
            }
        }
    }
    return best;
}

int build_range(BuildContext& ctx, int* first, int* last, int depth)
{
    const int id = int(ctx.nodes.size());
    ctx.nodes.push_back(PrimBvhNode{});
    WorldBounds bounds, centres;
    MarginWeights weights;
    for (int* i = first; i != last; ++i) {
        const PrimBvhItem& item = ctx.items[*i];
        bounds.grow(item.bounds);
        const Vec3 c = item.bounds.centre();
        centres.grow(WorldBounds{c, c});
        weights.grow(item.weights);
    }
    PrimBvhNode node{};
    node.lo = bounds.lo;
    node.hi = bounds.hi;
    node.weights = weights;

    const int count = int(last - first);
    Split split;
    if (count > 1 && depth < kSurfaceAreaDepth && half_area(bounds) > 0.0f)
        split = best_split(ctx, first, last, bounds, centres);
    const bool small = count <= kMaxLeafSize && !(split.cost < kPrimitiveCost * float(count));
    if (count <= 1 || small) {
        node.index = int(ctx.order.size());
        node.count = short(count);
        ctx.order.insert(ctx.order.end(), first, last);
        ctx.nodes[id] = node;
        return id;
    }
    int* middle = nullptr;
    if (split.axis >= 0) {
        const int axis = split.axis;
        const float position = split.position;
        middle = std::partition(first, last, [&](int i) { return ctx.items[i].bounds.centre()[axis] < position; });
        node.axis = short(axis);
    }
    if (middle == nullptr || middle == first || middle == last) {
        const Vec3 extent = centres.hi - centres.lo;
        int axis = 0;
        if (extent.y > extent[axis])
            axis = 1;
        if (extent.z > extent[axis])
            axis = 2;
        middle = first + count / 2;
        std::nth_element(first, middle, last, [&](int a, int b) {
            return ctx.items[a].bounds.centre()[axis] < ctx.items[b].bounds.centre()[axis];
        });
        node.axis = short(axis);
    }
    node.count = 0;
    build_range(ctx, first, middle, depth + 1);
    node.index = build_range(ctx, middle, last, depth + 1);
    ctx.nodes[id] = node;
    return id;
}

// The nearest float at or below v, and at or above v.
float round_down(double v)
{
    float f = float(v);
    if (double(f) > v)
        f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

float round_up(double v)
{
    float f = float(v);
    if (double(f) < v)
        f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

} // namespace

WorldBounds bounds_of(const Mat4& transfo, float half)
{
    const glm::dmat4 m(transfo);
    glm::dvec3 lo(std::numeric_limits<double>::max());
    glm::dvec3 hi(-std::numeric_limits<double>::max());
    for (int corner = 0; corner < 8; ++corner) {
        const glm::dvec4 p((corner & 1) ? half : -half, (corner & 2) ? half : -half, (corner & 4) ? half : -half, 1.0);
        const glm::dvec3 w(m * p);
        lo = glm::min(lo, w);
        hi = glm::max(hi, w);
    }
    // The float matrix and the float arithmetic of the exact tests are a
    // few ulps away from this double image.
    const double slack = 1e-6 * (glm::length(hi - lo) + glm::length(hi) + glm::length(lo));
    WorldBounds b;
    for (int c = 0; c < 3; ++c) {
        b.lo[c] = round_down(lo[c] - slack);
        b.hi[c] = round_up(hi[c] + slack);
    }
    return b;
}

MarginWeights MarginWeights::of(const Mat4& transfo, Quadric quadric_test)
{
    const DMat3 inverse = glm::inverse(linear_part(transfo));
    const double to_world = largest_singular_value(linear_part(transfo));
    const double to_local = largest_singular_value(inverse);
    MarginWeights w;
    w.frame = round_up(to_world * to_local);
    if (quadric_test == Quadric::none)
        return w;
    // The squared coordinates alone lose precision: for a cylinder only the
    // local x and y, so its length along the axis does not count. A flat
    // wide disc then has a small weight instead of a huge one.
    DMat3 squared = inverse;
    if (quadric_test == Quadric::xy_axes)
        for (int column = 0; column < 3; ++column)
            squared[column][2] = 0.0;
    const double to_squared = largest_singular_value(squared);
    w.quadric = round_up(to_world * to_squared * to_squared);
    return w;
}

void MarginWeights::grow(const MarginWeights& w)
{
    frame = std::max(frame, w.frame);
    quadric = std::max(quadric, w.quadric);
}

int build_prim_bvh(const std::vector<PrimBvhItem>& items, std::vector<PrimBvhNode>& nodes, std::vector<int>& order)
{
    std::vector<int> ids(items.size());
    std::iota(ids.begin(), ids.end(), 0);
    BuildContext ctx{items, nodes, order};
    return build_range(ctx, ids.data(), ids.data() + ids.size(), 0);
}

void SlabRay::prepare_directions(const Vec3& V)
{
    // A zero or vanishing component becomes a tiny one of the same sign: the
    // slab stays finite (no 0 * inf), and over the parameters a ray of the
    // index can reach the difference is far below the margins.
    const float tiny = 1e-30f;
    for (int c = 0; c < 3; ++c) {
        float v = V[c];
        if (std::fabs(v) < tiny)
            v = std::signbit(v) ? -tiny : tiny;
        inv_dir[c] = 1.0f / v;
    }
}

void SlabRay::broadcast()
{
    for (int c = 0; c < 3; ++c) {
        origin4[c] = _mm_set1_ps(origin[c]);
        inv_dir4[c] = _mm_set1_ps(inv_dir[c]);
    }
    frame_margin4 = _mm_set1_ps(frame_margin);
    quadric_margin4 = _mm_set1_ps(quadric_margin);
}

namespace {

float half_area_of(const PrimBvhNode& n)
{
    const Vec3 e = n.hi - n.lo;
    return e.x * e.y + e.y * e.z + e.z * e.x;
}

int collapse(const std::vector<PrimBvhNode>& binary, int id, std::vector<WideBvhNode>& wide)
{
    // Open the largest inner child until four lanes are filled.
    int lanes[4];
    int used = 0;
    if (binary[id].count > 0) {
        lanes[used++] = id;
    } else {
        lanes[used++] = id + 1;
        lanes[used++] = binary[id].index;
        while (used < 4) {
            int widest = -1;
            for (int l = 0; l < used; ++l)
                if (binary[lanes[l]].count == 0 &&
                    (widest < 0 || half_area_of(binary[lanes[l]]) > half_area_of(binary[lanes[widest]])))
                    widest = l;
            if (widest < 0)
                break;
            const int opened = lanes[widest];
            lanes[widest] = opened + 1;
            lanes[used++] = binary[opened].index;
        }
    }
    const int me = int(wide.size());
    wide.push_back(WideBvhNode{});
    WideBvhNode node{};
    for (int l = 0; l < 4; ++l) {
        if (l >= used) {
            for (int c = 0; c < 3; ++c) {
                node.lo[c][l] = 0.0f;
                node.hi[c][l] = 0.0f;
            }
            node.index[l] = 0;
            node.count[l] = -1;
            continue;
        }
        const PrimBvhNode& b = binary[lanes[l]];
        for (int c = 0; c < 3; ++c) {
            node.lo[c][l] = b.lo[c];
            node.hi[c][l] = b.hi[c];
        }
        node.frame[l] = b.weights.frame;
        node.quadric[l] = b.weights.quadric;
        if (b.count > 0) {
            node.index[l] = b.index;
            node.count[l] = b.count;
        } else {
            node.index[l] = collapse(binary, lanes[l], wide);
            node.count[l] = 0;
        }
    }
    wide[me] = node;
    return me;
}

} // namespace

int build_wide_bvh(const std::vector<PrimBvhItem>& items, std::vector<WideBvhNode>& nodes, std::vector<int>& order)
{
    std::vector<PrimBvhNode> binary;
    const int root = build_prim_bvh(items, binary, order);
    return collapse(binary, root, nodes);
}
