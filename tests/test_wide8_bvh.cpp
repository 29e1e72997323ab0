// The eight-lane AVX2 node test against the single box test: for random
// nodes and rays it keeps exactly the lanes the single test keeps, with the
// same entry parameters bit for bit, and a limit cuts lanes as the
// four-wide test's does. Skipped where the processor has no AVX2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "Solvane/index/simd_support.h"
#include "Solvane/index/wide8_node_test.h"

namespace {

bool same_bits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Case
{
    Wide8BvhNode node;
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
        for (int a = 0; a < 3; ++a) {
            const float lo = place(rng);
            const float extent = rng() % 5 == 0 ? 0.0f : size(rng);
            c.node.lo[a][l] = empty ? 0.0f : lo;
            c.node.hi[a][l] = empty ? 0.0f : lo + extent;
        }
        c.node.frame[l] = weight(rng);
        c.node.quadric[l] = weight(rng);
        c.node.count[l] = empty ? -1 : int(rng() % 2);
        c.node.index[l] = l;
    }
    c.ray.origin = Vec3(place(rng), place(rng), place(rng));
    // Half the rays aim at a lane's box, near its centre.
    Vec3 V(unit(rng), unit(rng), unit(rng));
    if (rng() % 2 == 0) {
        const int l = int(rng() % kWide8Lanes);
        const Vec3 centre(0.5f * (c.node.lo[0][l] + c.node.hi[0][l]), 0.5f * (c.node.lo[1][l] + c.node.hi[1][l]),
                          0.5f * (c.node.lo[2][l] + c.node.hi[2][l]));
        V = centre - c.ray.origin + 0.5f * V;
    }
    if (rng() % 4 == 0)
        V[int(rng() % 3)] = rng() % 2 ? 0.0f : 1e-35f;
    c.ray.prepare_directions(V);
    c.ray.frame_margin = 1e-6f * std::fabs(unit(rng));
    c.ray.quadric_margin = 1e-8f * std::fabs(unit(rng));
    c.ray.broadcast();
    return c;
}

TEST(Wide8NodeTest, KeepsTheLanesOfTheSingleBoxTest)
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
        const int mask = Wide8TestAvx2(c.ray).meets(c.node, up_to, t_near);
        for (int l = 0; l < kWide8Lanes; ++l) {
            if (c.node.count[l] < 0) {
                EXPECT_EQ(mask & (1 << l), 0) << "an empty lane is kept";
                continue;
            }
            const Vec3 lo(c.node.lo[0][l], c.node.lo[1][l], c.node.lo[2][l]);
            const Vec3 hi(c.node.hi[0][l], c.node.hi[1][l], c.node.hi[2][l]);
            const float m = c.ray.margin(lo.x, lo.y, lo.z, hi.x, hi.y, hi.z, c.node.frame[l], c.node.quadric[l]);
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
