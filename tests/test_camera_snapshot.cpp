// The workers' unprojection against the library's own, bit for bit.
#include <QCoreApplication>

#include <QGLViewer/camera.h>

#include <gtest/gtest.h>

#include "core_application.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/camera/primary_rays.h"
#include "Solvane/support/simd_support.h"

namespace {

using qglviewer::Camera;
using qglviewer::Quaternion;
using qglviewer::Vec;

// One camera placement for the parameterised tests. The name becomes part of the test name, so it
// must be unique and hold only letters, digits and underscores.
struct CameraCase
{
    std::string name;
    int width;
    int height;
    Vec axis;
    // In radians, about axis, which need not have unit length because the quaternion normalises
    // it.
    double angle;
    double radius;
    Vec center;
    Camera::Type type;
};

// Stricter than == for zeros, since 0.0 and -0.0 differ here, and looser for NaN, which equals
// itself when the bits agree. The hand-made inverses below need both.
bool same_bits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The rays of the run of `count` pixels from (x0, y), unprojected together,
// against each pixel's own; the lanes that differ, at most a few reported.
int run_mismatches(const CameraSnapshot& camera, int x0, int y, int count, const std::string& what)
{
    // The arrays hold one full run, so count must not exceed kPrimaryRayLanes; entries from count
    // on are not read.
    Vec3 origin[kPrimaryRayLanes], direction[kPrimaryRayLanes];
    primary_rays_avx2(camera, x0, y, count, origin, direction);
    int mismatches = 0;
    for (int i = 0; i < count; ++i) {
        Vec3 expected_origin, expected_direction;
        camera.primary_ray(x0 + i, y, expected_origin, expected_direction);
        for (int k = 0; k < 3; ++k) {
            // Each axis counts by itself, so one bad ray can add up to three mismatches.
            if (same_bits(origin[i][k], expected_origin[k]) && same_bits(direction[i][k], expected_direction[k]))
                continue;
            // Only the first five of a call are printed, but all are counted and returned, so the
            // caller's total still fails the test.
            if (++mismatches <= 5)
                ADD_FAILURE() << what << " pixel " << x0 + i << "," << y << " axis " << k << ": origin "
                              << origin[i][k] << " vs " << expected_origin[k] << ", direction " << direction[i][k]
                              << " vs " << expected_direction[k];
        }
    }
    return mismatches;
}

class CameraSnapshotTest : public ::testing::TestWithParam<CameraCase>
{
protected:
    // A framed camera as the viewer makes one, then turned and moved so the
    // matrices have no convenient zeros.
    static void place(Camera& camera, const CameraCase& c)
    {
        // showEntireScene() must come last: it keeps the orientation and picks the position from
        // the type, the screen size, the scene's centre and its radius.
        camera.setType(c.type);
        camera.setScreenWidthAndHeight(c.width, c.height);
        camera.setSceneRadius(c.radius);
        camera.setSceneCenter(c.center);
        camera.setOrientation(Quaternion(c.axis, c.angle));
        camera.showEntireScene();
    }
};


TEST_P(CameraSnapshotTest, PrimaryRaysEqualTheLibraryUnprojection)
{
    const CameraCase& c = GetParam();
    Camera camera;
    place(camera, c);
    // Taking the snapshot refreshes the library's caches, which its unprojection reads.
    const CameraSnapshot snapshot = CameraSnapshot::of(camera);
    ASSERT_TRUE(snapshot.invertible);

    int mismatches = 0;
    // Steps of 13 until the next one would leave the image, then single rows, so the last row is
    // always tested. For a height of 48 the rows are 0, 13, 26, 39 and then 40 to 47. The columns
    // do the same with 11.
    for (int y = 0; y < c.height; y += (y + 13 < c.height ? 13 : 1)) {
        for (int x = 0; x < c.width; x += (x + 11 < c.width ? 11 : 1)) {
            // Depth 0 is the near plane and depth 1 the far plane. The ray starts on the near one,
            // and its direction is the whole way to the far one, not normalised.
            const Vec Pq = camera.unprojectedCoordinatesOf(Vec(x, y, 0));
            const Vec Qq = camera.unprojectedCoordinatesOf(Vec(x, y, 1));
            const Vec3 expected_origin(float(Pq.x), float(Pq.y), float(Pq.z));
            // The difference is taken in double and narrowed afterwards; narrowing both points
            // first would round differently and break the comparison of bits.
            const Vec3 expected_direction(float(Qq.x - Pq.x), float(Qq.y - Pq.y), float(Qq.z - Pq.z));
            Vec3 origin, direction;
            snapshot.primary_ray(x, y, origin, direction);
            for (int k = 0; k < 3; ++k) {
                if (!same_bits(origin[k], expected_origin[k]) || !same_bits(direction[k], expected_direction[k])) {
                    if (++mismatches <= 5)
                        ADD_FAILURE() << c.name << " pixel " << x << "," << y << " axis " << k << ": origin "
                                      << origin[k] << " vs " << expected_origin[k] << ", direction " << direction[k]
                                      << " vs " << expected_direction[k];
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_P(CameraSnapshotTest, TheSnapshotKeepsTheCameraAsItWas)
{
    const CameraCase& c = GetParam();
    Camera camera;
    place(camera, c);
    const CameraSnapshot snapshot = CameraSnapshot::of(camera);
    double modelview[16];
    camera.getModelViewMatrix(modelview);
    // The camera moves before the first snapshot is asked for a ray, so a snapshot that still read
    // from the camera would give the same origin as the later one.
    camera.setPosition(camera.position() + Vec(1, 2, 3));
    Vec3 before_origin, before_direction;
    snapshot.primary_ray(c.width / 2, c.height / 3, before_origin, before_direction);
    const Mat4 m = snapshot.modelview_matrix();
    // The modelview matrix was read before the move, and both sides are stored column by column.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(m[i / 4][i % 4], float(modelview[i])) << i;
    // A moved camera does not move a snapshot taken before.
    const CameraSnapshot later = CameraSnapshot::of(camera);
    Vec3 after_origin, after_direction;
    later.primary_ray(c.width / 2, c.height / 3, after_origin, after_direction);
    EXPECT_NE(before_origin, after_origin);
}

// A HiDPI window: the camera counts logical pixels, the image device pixels.
TEST_P(CameraSnapshotTest, AtDevicePixelsTheViewIsTheSameWithMoreRays)
{
    const CameraCase& c = GetParam();
    Camera camera;
    place(camera, c);
    const CameraSnapshot logical = CameraSnapshot::of(camera);
    const CameraSnapshot same_size = CameraSnapshot::of(camera, c.width, c.height);
    // Only the viewport may grow with the device pixels; the inverse, compared below, has to stay
    // that of the logical size.
    const CameraSnapshot doubled = CameraSnapshot::of(camera, 2 * c.width, 2 * c.height);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(same_size.viewport[i], logical.viewport[i]) << i;
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(same_size.inverse[i], logical.inverse[i]) << i;
        EXPECT_EQ(doubled.inverse[i], logical.inverse[i]) << i;
    }
    int mismatches = 0;
    for (int y = 0; y < c.height; y += 7) {
        for (int x = 0; x < c.width; x += 5) {
            Vec3 origin, direction, device_origin, device_direction;
            logical.primary_ray(x, y, origin, direction);
            // Doubling is exact in binary floating point, so 2x / 2w gives the same bits as x / w:
            // pixel 5 of 640 and pixel 10 of 1280 lie at the same place. That is why exact
            // equality can be asked for.
            doubled.primary_ray(2 * x, 2 * y, device_origin, device_direction);
            for (int k = 0; k < 3; ++k)
                mismatches += !same_bits(origin[k], device_origin[k]) || !same_bits(direction[k], device_direction[k]);
        }
    }
    EXPECT_EQ(mismatches, 0) << "device pixel (2x, 2y) is logical pixel (x, y)";
}

// Every row's runs as the image traces them, the last one short when the
// width is not a multiple of eight, and runs that start off the grid.
TEST_P(CameraSnapshotTest, ARunsRaysAreItsPixelsRays)
{
    if (!simd_uses_avx2())
        GTEST_SKIP() << "the run's kernel needs AVX2";
    const CameraCase& c = GetParam();
    Camera camera;
    place(camera, c);
    const CameraSnapshot snapshot = CameraSnapshot::of(camera);
    int mismatches = 0;
    // The last run of a row holds what is left: a width of 123 ends with a run of 3 pixels that
    // starts at 120.
    for (int y : {0, 1, c.height / 2, c.height - 1})
        for (int x0 = 0; x0 < c.width; x0 += kPrimaryRayLanes)
            mismatches += run_mismatches(snapshot, x0, y, std::min(kPrimaryRayLanes, c.width - x0), c.name);
    // Every run length from one to full, each ending on the last column: at width 64 a count of 3
    // covers pixels 61 to 63.
    for (int count = 1; count <= kPrimaryRayLanes; ++count)
        mismatches += run_mismatches(snapshot, c.width - count, c.height / 3, count, c.name + " row end");
    // This run covers x = -3 to 4, and the next starts two pixels before the right edge, five rows
    // below the last. The kernel must extend the mapping past the image just as primary_ray does,
    // without clamping.
    mismatches += run_mismatches(snapshot, -3, c.height / 3, kPrimaryRayLanes, c.name + " left of the image");
    mismatches += run_mismatches(snapshot, c.width - 2, c.height + 5, kPrimaryRayLanes, c.name + " beyond it");
    EXPECT_EQ(mismatches, 0);
}

// The first camera is unturned, as at start-up, and the others are rotated. Sizes that are not
// multiples of eight give short last runs, and the orthographic case covers the other projection
// type.
const CameraCase kCameras[] = {
    {"start_up_800", 800, 800, Vec(0, 0, 1), 0.0, 10.0, Vec(0, 0, 0), Camera::PERSPECTIVE},
    {"orbit_wide", 640, 360, Vec(1, 0.3, 0.2), 1.1, 10.0, Vec(0, 0, 0), Camera::PERSPECTIVE},
    {"orbit_tall", 301, 777, Vec(-0.2, 1, 0.7), 2.6, 10.0, Vec(0, 0, 0), Camera::PERSPECTIVE},
    {"off_centre", 123, 97, Vec(0.5, -0.5, 1), -0.8, 3.5, Vec(1.5, -2, 0.25), Camera::PERSPECTIVE},
    {"from_below", 64, 48, Vec(1, 0, 0), 3.0, 25.0, Vec(0, 0, 0), Camera::PERSPECTIVE},
    {"orthographic", 200, 150, Vec(0.3, 0.4, 0.5), 0.7, 10.0, Vec(0, 0, 0), Camera::ORTHOGRAPHIC},
};

// The generator puts the camera's name in place of the index, so a failing test says which
// placement it used.
INSTANTIATE_TEST_SUITE_P(Cameras, CameraSnapshotTest, ::testing::ValuesIn(kCameras),
                         [](const ::testing::TestParamInfo<CameraCase>& info) { return info.param.name; });

// Zero matrices have no inverse. The snapshot must record that in its flag, and its rays must be
// NaN so that the failure shows in the values.
TEST(CameraSnapshotDegenerate, ASingularCameraGivesNaNRaysInsteadOfGarbage)
{
    const double zero[16] = {};
    // x origin, y origin, width and height, with a negative height because pixel rows count
    // downwards: row 0 maps to the top of the view and row 10 to the bottom.
    const int viewport[4] = {0, 10, 10, -10};
    const CameraSnapshot s = CameraSnapshot::from_matrices(zero, zero, viewport);
    EXPECT_FALSE(s.invertible);
    Vec3 origin, direction;
    s.primary_ray(3, 4, origin, direction);
    EXPECT_TRUE(std::isnan(origin.x) && std::isnan(direction.z));
}

// Inverses made by hand: points at infinity within a run (w exactly 0 and
// nearly 0), sums that cancel, extreme scales, and a camera without inverse.
struct HandMadeInverse
{
    // The inverse is stored column by column, so the elements 3, 7, 11 and 15 make up w.
    const char* name;
    double inverse[16];
    bool invertible;
};

TEST(CameraSnapshotRuns, HandMadeInversesGiveEachPixelsRay)
{
    if (!simd_uses_avx2())
        GTEST_SKIP() << "the run's kernel needs AVX2";
    const double nan = std::nan("");
    // In "cancelling", 1e17 is added and taken away at the near plane. Doubles of that size lie 16
    // apart, so a small term added too early is lost. "beyond float" overflows when narrowed to
    // float. "tiny" has subnormal entries, and its w is 0 at the near plane for every pixel.
    const HandMadeInverse cases[] = {
        // w = in0 at the near plane, in0 + 0.5 at the far one: 0 at pixels 4 and 2 of 8.
        {"w zero in the run", {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0.25, 0, 0, -1, 0.25}, true},
        {"w nearly zero", {1, 0, 0, 1e-300, 0, 1, 0, 0, 0, 0, 1, 1e-300, 0, 0, -1, 1e-300}, true},
        // The near point's sums cancel: their grouping shows in every bit.
        {"cancelling", {1, 0.3, 0.1, 0, 0.2, 1, 0.7, 0, 1e17, 3e16, 1, 0, 1e17, 3e16, 2, 1}, true},
        {"huge", {1e300, 3e299, 0, 0, -2e299, 1e300, 0, 0, 0, 0, 5e299, 1, 7e299, -1e299, 1e300, 1.5}, true},
        {"beyond float", {1e60, 0, 0, 0, 0, 1e60, 0, 0, 0, 0, 1e60, 0.5, 1, 2, 3, 1}, true},
        {"tiny", {1e-300, 0, 0, 0, 0, 3e-310, 0, 0, 1e-320, 0, 1e-300, 1, 0, 0, 0, 1}, true},
        {"without inverse", {nan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, false},
    };
    int mismatches = 0;
    for (const HandMadeInverse& c : cases) {
        // Filled by hand instead of from a camera, so entries that no real placement gives can be
        // tried; the flag has to be set along with them.
        CameraSnapshot s{};
        for (int i = 0; i < 16; ++i)
            s.inverse[i] = c.inverse[i];
        s.invertible = c.invertible;
        // An 8 by 8 image with rows counted downwards. Pixel x maps to x / 4 - 1, so pixel 0 gives
        // -1 and pixel 4 gives exactly 0.
        const int viewport[4] = {0, 8, 8, -8};
        for (int i = 0; i < 4; ++i)
            s.viewport[i] = viewport[i];
        // A full run, a partial one and a single pixel. An AVX2 register holds four doubles, so a
        // count of 5 needs one lane beyond the first four.
        for (int y : {0, 3, 7})
            for (int count : {8, 5, 1})
                mismatches += run_mismatches(s, 0, y, count, c.name);
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
