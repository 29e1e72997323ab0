// The workers' unprojection against the library's own, bit for bit.
#include <QCoreApplication>

#include <QGLViewer/camera.h>

#include <gtest/gtest.h>

#include "core_application.h"

#include <cstring>
#include <memory>
#include <string>

#include "Solvane/camera/camera_snapshot.h"

namespace {

using qglviewer::Camera;
using qglviewer::Quaternion;
using qglviewer::Vec;

struct CameraCase
{
    std::string name;
    int width;
    int height;
    Vec axis;
    double angle;
    double radius;
    Vec center;
    Camera::Type type;
};

bool same_bits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class CameraSnapshotTest : public ::testing::TestWithParam<CameraCase>
{
protected:
    // A framed camera as the viewer makes one, then turned and moved so the
    // matrices have no convenient zeros.
    static void place(Camera& camera, const CameraCase& c)
    {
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
    for (int y = 0; y < c.height; y += (y + 13 < c.height ? 13 : 1)) {
        for (int x = 0; x < c.width; x += (x + 11 < c.width ? 11 : 1)) {
            const Vec Pq = camera.unprojectedCoordinatesOf(Vec(x, y, 0));
            const Vec Qq = camera.unprojectedCoordinatesOf(Vec(x, y, 1));
            const Vec3 expected_origin(float(Pq.x), float(Pq.y), float(Pq.z));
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
    camera.setPosition(camera.position() + Vec(1, 2, 3));
    Vec3 before_origin, before_direction;
    snapshot.primary_ray(c.width / 2, c.height / 3, before_origin, before_direction);
    const Mat4 m = snapshot.modelview_matrix();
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
            doubled.primary_ray(2 * x, 2 * y, device_origin, device_direction);
            for (int k = 0; k < 3; ++k)
                mismatches += !same_bits(origin[k], device_origin[k]) || !same_bits(direction[k], device_direction[k]);
        }
    }
    EXPECT_EQ(mismatches, 0) << "device pixel (2x, 2y) is logical pixel (x, y)";
}

const CameraCase kCameras[] = {
    {"start_up_800", 800, 800, Vec(0, 0, 1), 0.0, 10.0, Vec(0, 0, 0), Camera::PERSPECTIVE},
    {"orbit_wide", 640, 360, Vec(1, 0.3, 0.2), 1.1, 10.0, Vec(0, 0, 0), Camera::PERSPECTIVE},
    {"orbit_tall", 301, 777, Vec(-0.2, 1, 0.7), 2.6, 10.0, Vec(0, 0, 0), Camera::PERSPECTIVE},
    {"off_centre", 123, 97, Vec(0.5, -0.5, 1), -0.8, 3.5, Vec(1.5, -2, 0.25), Camera::PERSPECTIVE},
    {"from_below", 64, 48, Vec(1, 0, 0), 3.0, 25.0, Vec(0, 0, 0), Camera::PERSPECTIVE},
    {"orthographic", 200, 150, Vec(0.3, 0.4, 0.5), 0.7, 10.0, Vec(0, 0, 0), Camera::ORTHOGRAPHIC},
};

INSTANTIATE_TEST_SUITE_P(Cameras, CameraSnapshotTest, ::testing::ValuesIn(kCameras),
                         [](const ::testing::TestParamInfo<CameraCase>& info) { return info.param.name; });

TEST(CameraSnapshotDegenerate, ASingularCameraGivesNaNRaysInsteadOfGarbage)
{
    const double zero[16] = {};
    const int viewport[4] = {0, 10, 10, -10};
    const CameraSnapshot s = CameraSnapshot::from_matrices(zero, zero, viewport);
    EXPECT_FALSE(s.invertible);
    Vec3 origin, direction;
    s.primary_ray(3, 4, origin, direction);
    EXPECT_TRUE(std::isnan(origin.x) && std::isnan(direction.z));
}

} // namespace
