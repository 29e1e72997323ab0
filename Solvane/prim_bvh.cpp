/*
 * Builds a binary tree of bounding boxes over items, with the conservative figures that go with
 * it. bounds_of encloses a transformed cube in a world box, and MarginWeights::of draws two error
 * factors from the same kind of matrix. build_prim_bvh then halves the items recursively, each
 * node taking the union of its items' boxes and the largest of their weights. Values narrowed from
 * double to float are rounded outward, so narrowing never shrinks a box or a weight.
 */
#include "Solvane/prim_bvh.h"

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
    // A start orthogonal to the dominant eigenvector may settle on a smaller eigenvalue; the three
    // axes span the space, so at least one has a part along it.
    for (int axis = 0; axis < 3; ++axis) {
        glm::dvec3 v(0.0);
        v[axis] = 1.0;
        double lambda = 0.0;
        for (int k = 0; k < 200; ++k) {
            const glm::dvec3 w = ata * v;
            const double len = glm::length(w);
            // Negated so that a NaN length ends the loop too.
            if (!(len > 0.0))
                break;
            // v has unit length, so this estimates an eigenvalue of A^T A, the square of a
            // singular value.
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
    // glm stores columns: a[i] is column i, so norm1 is the largest column sum and norm_inf the
    // largest row sum.
    for (int i = 0; i < 3; ++i) {
        norm1 = std::max(norm1, std::fabs(a[i][0]) + std::fabs(a[i][1]) + std::fabs(a[i][2]));
        norm_inf = std::max(norm_inf, std::fabs(a[0][i]) + std::fabs(a[1][i]) + std::fabs(a[2][i]));
    }
    // For diag(1, 2, 3) the widened estimate is 3.03 and the cap sqrt(3 * 3) = 3, so 3 is
    // returned.
    return std::min(1.01 * std::sqrt(best), std::sqrt(norm1 * norm_inf));
}

DMat3 linear_part(const Mat4& m)
{
    return DMat3(glm::dmat4(m));
}

// The cast rounds to nearest and may land above v: 0.1 becomes about 0.1000000015, so the next
// float below is taken.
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

struct BuildContext
{
    const std::vector<PrimBvhItem>& items;
    std::vector<PrimBvhNode>& nodes;
    std::vector<int>& order;
};

constexpr int kLeafSize = 1;

// Appends the subtree for [first, last), reordering that range in place, and returns its root's
// index.
int build_range(BuildContext& ctx, int* first, int* last)
{
    // The slot is taken before the children are built, so the first child lands at id + 1. It is
    // filled through its index at the end, because the recursion may reallocate nodes.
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
    // An empty range stops here as well, as a leaf of count 0.
    if (count <= kLeafSize) {
        node.index = int(ctx.order.size());
        node.count = short(count);
        ctx.order.insert(ctx.order.end(), first, last);
        ctx.nodes[id] = node;
        return id;
    }
    const Vec3 extent = centres.hi - centres.lo;
    int axis = 0;
    if (extent.y > extent[axis])
        axis = 1;
    if (extent.z > extent[axis])
        axis = 2;
    // Splitting by count leaves both halves non-empty even when all centres coincide: 5 items give
    // 2 and 3.
    int* middle = first + count / 2;
    std::nth_element(first, middle, last, [&](int a, int b) {
        return ctx.items[a].bounds.centre()[axis] < ctx.items[b].bounds.centre()[axis];
    });
    node.axis = short(axis);
    node.count = 0;
    build_range(ctx, first, middle);
    // In an inner node index is the second child; in a leaf it is the start of its items in order.
    node.index = build_range(ctx, middle, last);
    ctx.nodes[id] = node;
    return id;
}

} // namespace

void WorldBounds::grow(const WorldBounds& b)
{
    lo = glm::min(lo, b.lo);
    hi = glm::max(hi, b.hi);
}

WorldBounds bounds_of(const Mat4& transfo, float half)
{
    const glm::dmat4 m(transfo);
    glm::dvec3 lo(std::numeric_limits<double>::max());
    glm::dvec3 hi(-std::numeric_limits<double>::max());
    // Each bit of corner picks the sign on one axis: 5 (binary 101) is (+half, -half, +half).
    for (int corner = 0; corner < 8; ++corner) {
        const glm::dvec4 p((corner & 1) ? half : -half, (corner & 2) ? half : -half, (corner & 4) ? half : -half, 1.0);
        const glm::dvec3 w(m * p);
        lo = glm::min(lo, w);
        hi = glm::max(hi, w);
    }
    // The float matrix and the float arithmetic of the exact tests are a
    // few ulps away from this double image.
    const double slack = 1e-6 * (glm::length(hi - lo) + glm::length(hi) + glm::length(lo));
    // The slack also grows with distance from the origin, where floats are coarser: a box of half
    // 1 centred at x = 1000 gets about 0.002.
    WorldBounds b;
    for (int c = 0; c < 3; ++c) {
        b.lo[c] = round_down(lo[c] - slack);
        b.hi[c] = round_up(hi[c] + slack);
    }
    return b;
}

// The linear part must be invertible. A uniform scale by 2 has to_world 2 and to_local 0.5, hence
// frame 1 and quadric 0.5.
MarginWeights MarginWeights::of(const Mat4& transfo, bool quadric_test)
{
    const double to_world = largest_singular_value(linear_part(transfo));
    const double to_local = largest_singular_value(glm::inverse(linear_part(transfo)));
    MarginWeights w;
    w.frame = round_up(to_world * to_local);
    w.quadric = quadric_test ? round_up(to_world * to_local * to_local) : 0.0f;
    return w;
}

void MarginWeights::grow(const MarginWeights& w)
{
    frame = std::max(frame, w.frame);
    quadric = std::max(quadric, w.quadric);
}

// Appends to nodes and order without clearing them and returns the root's index; order receives
// each item index once.
int build_prim_bvh(const std::vector<PrimBvhItem>& items, std::vector<PrimBvhNode>& nodes, std::vector<int>& order)
{
    std::vector<int> ids(items.size());
    std::iota(ids.begin(), ids.end(), 0);
    BuildContext ctx{items, nodes, order};
    return build_range(ctx, ids.data(), ids.data() + ids.size());
}

void SlabRay::prepare_directions(const Vec3& V)
{
    // A zero or vanishing component becomes a tiny one of the same sign: the
    // slab stays finite (no 0 * inf), and over the parameters a ray of the
    // index can reach the difference is far below the margins.
    const float tiny = 1e-30f;
    for (int c = 0; c < 3; ++c) {
        float v = V[c];
        // signbit tells -0 from +0, so -0 gives an inverse near -1e30, still within float range.
        if (std::fabs(v) < tiny)
            v = std::signbit(v) ? -tiny : tiny;
        inv_dir[c] = 1.0f / v;
    }
}
