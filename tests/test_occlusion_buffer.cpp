// The occlusion buffer hides an item only where something nearer covers
// every sample it could cover: a gap between two nearer boxes hides nothing
// when a sample falls in it, and everything when none does.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <memory>
#include <string>
#include <vector>

#include "Solvane/image/worker_pool.h"
#include "Solvane/preview/occlusion_buffer.h"

namespace {

// A viewport of 64 x 64 pixels looking down -z from the origin, 90 degrees
// wide: at distance d, window x = 32 + 32 x / d.
constexpr int kSize = 64;
const std::vector<Vec2> kFourSamples = {{0.375f, 0.125f}, {0.875f, 0.375f}, {0.125f, 0.625f}, {0.625f, 0.875f}};

struct Box
{
    std::vector<Vec4> planes;
    std::vector<Vec3> corners;
};

Box box(const Vec3& lo, const Vec3& hi)
{
    Box b;
    b.planes = {{-1, 0, 0, lo.x}, {1, 0, 0, -hi.x}, {0, -1, 0, lo.y}, {0, 1, 0, -hi.y}, {0, 0, -1, lo.z}, {0, 0, 1, -hi.z}};
    for (int i = 0; i < 8; ++i)
        b.corners.emplace_back((i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z);
    return b;
}

// World x at distance d of window x.
float world_x(float window_x, float d)
{
    return (window_x / 32.0f - 1.0f) * d;
}

// Two walls at distance 10 to 10.1, right of the centre, with a gap that the
// eye sees through between window columns gap_from and gap_to (the left
// wall's edge nearest at the front, the right wall's at the back), and a box
// behind at distance 19 to 20.
struct GapScene
{
    Box left, right, behind;
    GapScene(float gap_from, float gap_to)
        : left(box({-20, -6, -10.1f}, {world_x(gap_from, 10.0f), 6, -10})),
          right(box({world_x(gap_to, 10.1f), -6, -10.1f}, {30, 6, -10})),
          behind(box({6, -2, -20}, {12, 2, -19}))
    {
    }
};

struct Shown
{
    bool left, right, behind;
};

Shown draw_gap_scene(const GapScene& scene, const std::vector<Vec2>& samples, WorkerPool* pool)
{
    OcclusionBuffer buffer;
    buffer.begin(Mat4(1.0f), glm::perspective(glm::radians(90.0f), 1.0f, 1.0f, 100.0f), {0, 0, kSize, kSize}, samples);
    const int left = buffer.add_convex(scene.left.planes.data(), 6, scene.left.corners.data(), 8);
    const int right = buffer.add_convex(scene.right.planes.data(), 6, scene.right.corners.data(), 8);
    const int behind = buffer.add_convex(scene.behind.planes.data(), 6, scene.behind.corners.data(), 8);
    buffer.resolve(pool);
    return {buffer.may_show(left), buffer.may_show(right), buffer.may_show(behind)};
}

struct GapCase
{
    std::string name;
    float gap_from, gap_to;  // window columns
    std::vector<Vec2> samples;
    bool behind_shows;
};

class ThroughAGap : public ::testing::TestWithParam<GapCase>
{
};

TEST_P(ThroughAGap, ShowsTheBoxBehindOnlyWhereASampleSeesIt)
{
    const GapCase& c = GetParam();
    const GapScene scene(c.gap_from, c.gap_to);
    WorkerPool pool(3, 0);
    for (WorkerPool* with : {static_cast<WorkerPool*>(nullptr), &pool}) {
        const Shown shown = draw_gap_scene(scene, c.samples, with);
        EXPECT_TRUE(shown.left);
        EXPECT_TRUE(shown.right);
        EXPECT_EQ(shown.behind, c.behind_shows) << (with != nullptr ? "on the pool" : "on one thread");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, ThroughAGap,
    ::testing::Values(
        // Four samples a pixel at x = .125, .375, .625 and .875.
        GapCase{"between_samples", 48.45f, 48.55f, kFourSamples, false},
        GapCase{"over_a_sample", 48.30f, 48.45f, kFourSamples, true},
        GapCase{"over_a_sample_at_its_edge", 48.36f, 48.39f, kFourSamples, true},
        GapCase{"closed", 48.5f, 48.5f, kFourSamples, false},
        // One sample at the pixel's centre sees through where four would not.
        GapCase{"one_sample_in_the_gap", 48.45f, 48.55f, {{0.5f, 0.5f}}, true},
        GapCase{"one_sample_beside_the_gap", 48.30f, 48.45f, {{0.5f, 0.5f}}, false}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return info.param.name; });

struct SphereCase
{
    std::string name;
    Vec3 centre;
    float radius;
    bool shows;
};

class SphereBehindAWall : public ::testing::TestWithParam<SphereCase>
{
};

// Spheres hide nothing and are hidden by meshes drawn before them.
TEST_P(SphereBehindAWall, ShowsUnlessTheWallCoversIt)
{
    const SphereCase& c = GetParam();
    const Box wall = box({-3, -3, -10.5f}, {3, 3, -10});
    OcclusionBuffer buffer;
    buffer.begin(Mat4(1.0f), glm::perspective(glm::radians(90.0f), 1.0f, 1.0f, 100.0f), {0, 0, kSize, kSize},
                 kFourSamples);
    buffer.add_convex(wall.planes.data(), 6, wall.corners.data(), 8);
    const int sphere = buffer.add_sphere(c.centre, c.radius);
    buffer.resolve(nullptr);
    EXPECT_EQ(buffer.may_show(sphere), c.shows);
}

INSTANTIATE_TEST_SUITE_P(Spheres, SphereBehindAWall,
                         ::testing::Values(SphereCase{"behind", {0, 0, -20}, 1.0f, false},
                                           SphereCase{"in_front", {0, 0, -5}, 1.0f, true},
                                           SphereCase{"cutting_the_wall", {0, 0, -10.6f}, 1.0f, true},
                                           SphereCase{"touching_the_wall_behind", {0, 0, -11.001f}, 1.0f, false},
                                           SphereCase{"beside", {12, 0, -20}, 1.0f, true},
                                           // Its screen rectangle reaches past the corner, its disc does not.
                                           SphereCase{"behind_the_corner", {5.2f, 5.2f, -20}, 0.7f, false},
                                           SphereCase{"reaching_past_the_edge", {5.5f, 0, -20}, 1.0f, true}),
                         [](const ::testing::TestParamInfo<SphereCase>& info) { return info.param.name; });

// Without a perspective projection of its kind, or with more samples than it
// keeps, the buffer hides nothing.
TEST(OcclusionBuffer, HidesNothingWhereItCannotTell)
{
    const Box wall = box({-3, -3, -10.5f}, {3, 3, -10});
    const Box behind = box({-1, -1, -20}, {1, 1, -19});
    const std::vector<Vec2> eight(8, Vec2(0.5f, 0.5f));
    struct Setting
    {
        Mat4 projection;
        std::vector<Vec2> samples;
    };
    const Setting settings[] = {{glm::ortho(-5.0f, 5.0f, -5.0f, 5.0f, 1.0f, 100.0f), kFourSamples},
                                {glm::perspective(glm::radians(90.0f), 1.0f, 1.0f, 100.0f), eight}};
    for (const Setting& s : settings) {
        OcclusionBuffer buffer;
        buffer.begin(Mat4(1.0f), s.projection, {0, 0, kSize, kSize}, s.samples);
        EXPECT_FALSE(buffer.usable());
        buffer.add_convex(wall.planes.data(), 6, wall.corners.data(), 8);
        const int hidden_if_usable = buffer.add_convex(behind.planes.data(), 6, behind.corners.data(), 8);
        buffer.resolve(nullptr);
        EXPECT_TRUE(buffer.may_show(hidden_if_usable));
    }
}

} // namespace
