// The eight-lane AVX2 node test against the single box test: at the root
// it keeps exactly the lanes the single test keeps, with the same entry
// parameters bit for bit, and a limit cuts lanes as the four-wide test's
// does; below a root lane it never drops a lane the single test keeps nor
// enters it later; the eight-wide searches answer as the four-wide ones
// (skipped where the processor has no AVX2); and both widths' trees keep
// every item once, in nested lanes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>
#include <random>

#include "Solvane/index/rounding.h"
#include "Solvane/support/simd_support.h"
#include "Solvane/index/wide_bvh.h"
#include "Solvane/matrices.h"
#include "Solvane/index/wide8_node_test.h"

namespace {

bool same_bits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

Vec3 low_corner(const Wide8BvhNode& n, int l)
{
    return Vec3(n.lo(0, l), n.lo(1, l), n.lo(2, l));
}

Vec3 low_corner(const WideBvhNode& n, int l)
{
    return Vec3(n.lo[0][l], n.lo[1][l], n.lo[2][l]);
}

template <class Node>
Vec3 high_corner(const Node& n, int l)
{
    return Vec3(n.hi[0][l], n.hi[1][l], n.hi[2][l]);
}

// A node's lanes hold their boxes and weights as the tree's builder puts
// them (hold_box); the single test takes the weights themselves, and every
// ray the quadric margin of the index's rays.
struct Case
{
    Wide8BvhNode node;
    MarginWeights weights[kWide8Lanes];
    SlabRay ray;
};

// Boxes around and away from the ray's origin, some flat, some lanes empty;
// directions with tiny and vanishing components as well.
Case random_case(std::mt19937& rng)
{
    std::uniform_real_distribution<float> place(-20.0f, 20.0f);
    std::uniform_real_distribution<float> size(0.0f, 6.0f);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> weight(0.0f, 50.0f);
    Case c{};
    for (int l = 0; l < kWide8Lanes; ++l) {
        const bool empty = rng() % 7 == 0;
        Vec3 lo(0.0f), hi(0.0f);
        for (int a = 0; a < 3; ++a) {
            lo[a] = place(rng);
            const float extent = rng() % 5 == 0 ? 0.0f : size(rng);
            hi[a] = lo[a] + extent;
        }
        c.weights[l].frame = weight(rng);
        c.weights[l].quadric = weight(rng);
        c.node.hold_box(l, lo, hi, c.weights[l]);
        c.node.count[l] = empty ? -1 : int(rng() % 2);
        c.node.index[l] = l;
        if (empty)
            c.node.clear_lane(l);
    }
    c.ray.origin = Vec3(place(rng), place(rng), place(rng));
    // Half the rays aim at a lane's box, near its centre.
    Vec3 V(unit(rng), unit(rng), unit(rng));
    if (rng() % 2 == 0) {
        const int l = int(rng() % kWide8Lanes);
        // An empty lane's bounds are NaN: aim at the coordinates' origin instead.
        const Vec3 centre = c.node.count[l] < 0 ? Vec3(0.0f)
                                                : 0.5f * (low_corner(c.node, l) + high_corner(c.node, l));
        V = centre - c.ray.origin + 0.5f * V;
    }
    if (rng() % 4 == 0)
        V[int(rng() % 3)] = rng() % 2 ? 0.0f : 1e-35f;
    c.ray.prepare_directions(V);
    c.ray.frame_margin = 1e-6f * std::fabs(unit(rng));
    c.ray.quadric_margin = kQuadricMargin;
    c.ray.broadcast();
    return c;
}

TEST(Wide8NodeTest, AtTheRootKeepsTheLanesOfTheSingleBoxTest)
{
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> limit(0.0f, 40.0f);
    int kept = 0, dropped = 0;
    for (int k = 0; k < 20000; ++k) {
        const Case c = random_case(rng);
        const bool limited = k % 3 != 0;
        const float up_to = limited ? limit(rng) : std::numeric_limits<float>::infinity();
        alignas(32) float t_near[kWide8Lanes];
        alignas(32) float corner2[kWide8Lanes];
        const int mask = Wide8TestAvx2(c.ray).meets_exact(c.node, up_to, t_near, corner2);
        for (int l = 0; l < kWide8Lanes; ++l) {
            if (c.node.count[l] < 0) {
                EXPECT_EQ(mask & (1 << l), 0) << "an empty lane is kept";
                continue;
            }
            const Vec3 lo = low_corner(c.node, l);
            const Vec3 hi = high_corner(c.node, l);
            const float m = c.ray.margin(lo.x, lo.y, lo.z, hi.x, hi.y, hi.z, c.weights[l].frame, c.weights[l].quadric);
            float single_near = 0.0f;
            const bool single = c.ray.meets(WorldBounds{lo - m, hi + m}, up_to, single_near);
            ASSERT_EQ(bool(mask & (1 << l)), single) << "case " << k << " lane " << l;
            if (single) {
                EXPECT_TRUE(same_bits(t_near[l], single_near)) << "case " << k << " lane " << l;
                ++kept;
            } else {
                ++dropped;
            }
        }
    }
    EXPECT_GT(kept, 1000);
    EXPECT_GT(dropped, 1000);
}

// A root lane `outer` and, below it, a node of lanes inside it; the ray's
// origin placed by `where` against the first inner lane.
enum class Origin { inside, on_a_face, near, far };

struct BelowCase
{
    const char* name;
    Vec3 outer_lo, outer_hi;
    float inner_size; // largest extent of an inner lane, over the outer's
    Origin where;
};

const BelowCase kBelowCases[] = {
    {"unit box, origin inside a lane", Vec3(-1.0f), Vec3(1.0f), 0.5f, Origin::inside},
    {"unit box, origin on a lane's face", Vec3(-1.0f), Vec3(1.0f), 0.5f, Origin::on_a_face},
    {"unit box, origin near", Vec3(-1.0f), Vec3(1.0f), 0.2f, Origin::near},
    {"tiny lanes", Vec3(3.0f, 4.0f, 5.0f), Vec3(3.001f, 4.001f, 5.001f), 0.01f, Origin::near},
    {"tiny lanes, origin inside", Vec3(3.0f, 4.0f, 5.0f), Vec3(3.001f, 4.001f, 5.001f), 0.3f, Origin::inside},
    {"huge box, origin inside", Vec3(-5e5f), Vec3(5e5f), 0.6f, Origin::inside},
    {"huge box, origin on a face", Vec3(-5e5f), Vec3(5e5f), 0.01f, Origin::on_a_face},
    {"far origin", Vec3(-2.0f), Vec3(2.0f), 0.3f, Origin::far},
    {"flat box", Vec3(-8.0f, -8.0f, 0.0f), Vec3(8.0f, 8.0f, 0.0f), 0.4f, Origin::near},
};

void PrintTo(const BelowCase& c, std::ostream* os)
{
    *os << c.name;
}

class Wide8BelowARootLane : public ::testing::TestWithParam<BelowCase>
{
};

// The root's test gives the outer lane's squared corner distance; the node
// below, tested with it, must keep every lane the single test keeps.
TEST_P(Wide8BelowARootLane, NeverDropsWhatTheSingleBoxTestKeeps)
{
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2 on this processor";
    const BelowCase& bc = GetParam();
    std::mt19937 rng(unsigned(bc.where) * 31u + unsigned(bc.inner_size * 1000.0f));
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_real_distribution<float> weight(0.0f, 50.0f);
    const Vec3 span = bc.outer_hi - bc.outer_lo;
    int kept = 0;
    for (int k = 0; k < 3000; ++k) {
        Wide8BvhNode root{}, below{};
        MarginWeights below_weights[kWide8Lanes];
        Vec3 first_lo(0.0f), first_hi(0.0f); // the first inner lane's box, kept if the lane is emptied
        for (int l = 0; l < kWide8Lanes; ++l) {
            if (l > 0)
                root.clear_lane(l);
            const bool empty = rng() % 8 == 0;
            below.count[l] = empty ? -1 : int(rng() % 2);
            below_weights[l].frame = weight(rng);
            below_weights[l].quadric = rng() % 3 == 0 ? 0.0f : weight(rng);
            Vec3 lo(0.0f), hi(0.0f);
            for (int a = 0; a < 3; ++a) {
                const float extent = span[a] * bc.inner_size * unit(rng);
                lo[a] = std::min(bc.outer_lo[a] + (span[a] - extent) * unit(rng), bc.outer_hi[a]);
                hi[a] = std::min(lo[a] + extent, bc.outer_hi[a]);
            }
            below.hold_box(l, lo, hi, below_weights[l]);
            if (l == 0) {
                first_lo = lo;
                first_hi = hi;
            }
            if (empty)
                below.clear_lane(l);
        }
        root.hold_box(0, bc.outer_lo, bc.outer_hi, MarginWeights{50.0f, 50.0f});

        const Vec3 lane_lo = first_lo;
        const Vec3 lane_hi = first_hi;
        const Vec3 at(lane_lo.x + (lane_hi.x - lane_lo.x) * unit(rng), lane_lo.y + (lane_hi.y - lane_lo.y) * unit(rng),
                      lane_lo.z + (lane_hi.z - lane_lo.z) * unit(rng));
        SlabRay ray;
        ray.origin = at;
        const Vec3 towards = Vec3(unit(rng), unit(rng), unit(rng)) - 0.5f;
        if (bc.where == Origin::on_a_face)
            ray.origin[int(rng() % 3)] = rng() % 2 ? lane_lo[int(k % 3)] : lane_hi[int(k % 3)];
        else if (bc.where == Origin::near)
            ray.origin = at + 3.0f * glm::length(span) * towards;
        else if (bc.where == Origin::far)
            ray.origin = at + 1e6f * towards;
        Vec3 V = at - ray.origin + 0.2f * glm::length(lane_hi - lane_lo) * towards;
        if (bc.where == Origin::inside || bc.where == Origin::on_a_face || rng() % 4 == 0)
            V = towards;
        if (rng() % 5 == 0)
            V[int(rng() % 3)] = 0.0f;
        ray.prepare_directions(V);
        ray.frame_margin = 1e-6f * unit(rng);
        ray.quadric_margin = kQuadricMargin;
        ray.broadcast();

        Wide8TestAvx2 test(ray);
        alignas(32) float t_near[kWide8Lanes];
        alignas(32) float corner2[kWide8Lanes];
        test.meets_exact(root, std::numeric_limits<float>::infinity(), t_near, corner2);
        test.bound_reach(corner2[0]);
        const float up_to = k % 2 == 0 ? std::numeric_limits<float>::infinity() : 2.0f * unit(rng);
        const int mask = test.meets(below, up_to, t_near);
        for (int l = 0; l < kWide8Lanes; ++l) {
            if (below.count[l] < 0) {
                EXPECT_EQ(mask & (1 << l), 0) << "an empty lane is kept";
                continue;
            }
            const Vec3 lo = low_corner(below, l);
            const Vec3 hi = high_corner(below, l);
            const float m = ray.margin(lo.x, lo.y, lo.z, hi.x, hi.y, hi.z, below_weights[l].frame,
                                       below_weights[l].quadric);
            float single_near = 0.0f;
            if (!ray.meets(WorldBounds{lo - m, hi + m}, up_to, single_near))
                continue;
            ++kept;
            ASSERT_TRUE(mask & (1 << l)) << bc.name << ": case " << k << " lane " << l << " dropped";
            ASSERT_LE(t_near[l], single_near) << bc.name << ": case " << k << " lane " << l << " entered later";
        }
    }
    EXPECT_GT(kept, 300) << bc.name;
}

INSTANTIATE_TEST_SUITE_P(Boxes, Wide8BelowARootLane, ::testing::ValuesIn(kBelowCases),
                         [](const ::testing::TestParamInfo<BelowCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

// Cubes and spheres from tiny to large, crowded in one region: the searches
// of the eight-wide tree give the four-wide tree's records and occluders.
TEST(Wide8Searches, AnswerAsTheFourWideSearches)
{
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(84);
    std::uniform_real_distribution<float> place(-6.0f, 6.0f);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<std::unique_ptr<Node>> shapes;
    std::vector<PrimBvhItem> items;
    float reach = 0.0f;
    for (int k = 0; k < 400; ++k) {
        const float size = std::pow(10.0f, -3.0f + 3.5f * std::fabs(unit(rng)));
        const float stretch = 1.0f + std::fabs(unit(rng));
        const Mat4 m = translate(place(rng), place(rng), place(rng)) * scale(size, size * stretch, size);
        const bool round = k % 3 == 0;
        if (round)
            shapes.emplace_back(new Sphere(m, Vec3(1.0f), 0.5f, 0.0f));
        else
            shapes.emplace_back(new Cube(m, Vec3(1.0f), 0.5f, 0.0f));
        const WorldBounds b = bounds_of(m, 1.0f);
        items.push_back(PrimBvhItem{
            b, MarginWeights::of(m, round ? MarginWeights::Quadric::all_axes : MarginWeights::Quadric::none)});
        reach = std::max(reach, std::max(glm::length(b.lo), glm::length(b.hi)));
    }
    std::vector<Wide8BvhNode> nodes8;
    std::vector<WideBvhNode> nodes4;
    std::vector<int> order8, order4;
    const int root8 = build_wide8_bvh(items, nodes8, order8);
    const int root4 = build_wide_bvh(items, nodes4, order4);
    auto prims_of = [&shapes](const std::vector<int>& order) {
        std::vector<TreePrim> prims;
        for (int slot : order)
            prims.emplace_back(shapes[std::size_t(slot)].get(), slot);
        return prims;
    };
    const std::vector<TreePrim> prims8 = prims_of(order8), prims4 = prims_of(order4);

    int hits = 0, occluded = 0;
    for (int k = 0; k < 20000; ++k) {
        // From a shape's surface or inside it, from among them, or from far away.
        const TreePrim& from = prims8[std::size_t(rng() % prims8.size())];
        Vec3 P = Vec3(from.node->transfo * glm::vec4(unit(rng), unit(rng), unit(rng), 1.0f));
        if (k % 3 == 1)
            P[int(rng() % 3)] = (rng() % 2 ? 1.0f : -1.0f) * (k % 2 ? 6.0f : 3e4f);
        const Vec3 V(unit(rng), unit(rng), unit(rng));
        const float length = glm::length(P) + reach;
        SlabRay ray;
        ray.origin = P;
        ray.prepare_directions(V);
        ray.frame_margin = 64.0f * kRoundoff * length * (2.0f + length / glm::length(V));
        ray.quadric_margin = kQuadricMargin;
        ray.broadcast();

        Inter wide8, wide4;
        const int w8 = closest_in_wide8_avx2(nodes8, prims8, root8, P, V, ray, wide8);
        const int w4 = closest_in_tree(nodes4, prims4, root4, P, V, ray, wide4);
        ASSERT_EQ(w8 < 0, w4 < 0) << "ray " << k;
        ASSERT_EQ(wide8.node, wide4.node) << "ray " << k;
        ASSERT_TRUE(same_bits(wide8.a_min, wide4.a_min)) << "ray " << k;
        // A sphere leaves the face of an earlier cube record where it was.
        if (w8 >= 0 && prims8[std::size_t(w8)].shape == TreePrim::Shape::cube) {
            ASSERT_EQ(wide8.inter_dir, wide4.inter_dir) << "ray " << k;
        }
        hits += w8 >= 0;

        const int a8 = any_in_wide8_avx2(nodes8, prims8, root8, P, V, ray);
        const int a4 = any_in_tree(nodes4, prims4, root4, P, V, ray);
        ASSERT_EQ(a8 >= 0, a4 >= 0) << "ray " << k;
        occluded += a8 >= 0;
    }
    EXPECT_GT(hits, 2000);
    EXPECT_GT(occluded, 2000);
    EXPECT_LT(occluded, 19000);
}

// Walks a wide tree from `root`: every item lies in exactly one leaf lane,
// and every lane below an inner lane lies in that lane's box (the node test
// below the root bounds its margins by the root lane's farthest corner).
template <class Node, int Lanes>
void expect_items_once_in_nested_lanes(const std::vector<Node>& nodes, int root, const std::vector<int>& order,
                                       std::size_t item_count, const char* name)
{
    std::vector<int> seen(item_count, 0);
    struct Visit
    {
        int node;
        Vec3 lo, hi;
    };
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<Visit> todo{{root, Vec3(-inf), Vec3(inf)}};
    int node_count = 0;
    while (!todo.empty()) {
        const Visit v = todo.back();
        todo.pop_back();
        ++node_count;
        const Node& n = nodes[std::size_t(v.node)];
        for (int l = 0; l < Lanes; ++l) {
            if (n.count[l] < 0)
                continue;
            const Vec3 lo = low_corner(n, l);
            const Vec3 hi = high_corner(n, l);
            for (int a = 0; a < 3; ++a)
                ASSERT_TRUE(v.lo[a] <= lo[a] && hi[a] <= v.hi[a]) << name << ": node " << v.node << " lane " << l;
            if (n.count[l] == 0) {
                todo.push_back({n.index[l], lo, hi});
                continue;
            }
            for (int k = n.index[l]; k < n.index[l] + n.count[l]; ++k)
                ++seen[std::size_t(order[std::size_t(k)])];
        }
    }
    for (std::size_t i = 0; i < item_count; ++i)
        ASSERT_EQ(seen[i], 1) << name << ": item " << i;
    EXPECT_EQ(node_count, int(nodes.size())) << name << ": nodes out of the tree";
}

// Clusters of boxes of very different sizes and counts, so that the binary
// tree is uneven: both widths keep every item once, in nested lanes.
TEST(WideCollapse, KeepsEveryItemOnceInNestedLanes)
{
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (const int count : {1, 2, 9, 64, 700}) {
        std::vector<PrimBvhItem> items;
        for (int k = 0; k < count; ++k) {
            const float cluster = float(k % 5) * 40.0f;
            const float size = std::pow(10.0f, -2.0f + 3.0f * unit(rng));
            const Vec3 lo(cluster + 30.0f * unit(rng), 30.0f * unit(rng), cluster * unit(rng));
            items.push_back(PrimBvhItem{WorldBounds{lo, lo + size * Vec3(unit(rng), 1.0f, unit(rng))},
                                        MarginWeights{unit(rng), unit(rng)}});
        }
        std::vector<Wide8BvhNode> nodes8;
        std::vector<WideBvhNode> nodes4;
        std::vector<int> order8, order4;
        const int root8 = build_wide8_bvh(items, nodes8, order8);
        const int root4 = build_wide_bvh(items, nodes4, order4);
        const std::string eight = "eight lanes, " + std::to_string(count) + " items";
        const std::string four = "four lanes, " + std::to_string(count) + " items";
        expect_items_once_in_nested_lanes<Wide8BvhNode, kWide8Lanes>(nodes8, root8, order8, items.size(),
                                                                     eight.c_str());
        expect_items_once_in_nested_lanes<WideBvhNode, 4>(nodes4, root4, order4, items.size(), four.c_str());
    }
}

// SOLVANE_SIMD=sse2 holds the index to the SSE2 kernels.
TEST(SimdSupport, TheEnvironmentCanHoldTheKernelsToSse2)
{
    const char* forced = std::getenv("SOLVANE_SIMD");
    if (forced != nullptr && std::strcmp(forced, "sse2") == 0)
        EXPECT_FALSE(simd_uses_avx2());
    else
        EXPECT_EQ(simd_uses_avx2(), bool(__builtin_cpu_supports("avx2")));
}

} // namespace
