// The CPU side of the batched preview: the faces it keeps or drops as a whole,
// the bounds of placed primitives and the camera's volume.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Solvane/preview/bounds.h"
#include "Solvane/preview/mesh_faces.h"
#include "Solvane/preview/view_volume.h"
#include "Solvane/scene/model.h"

namespace {

float area_of(const std::vector<int>& triangles, const std::vector<Vec3>& points)
{
    float area = 0.0f;
    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
        const Vec3& a = points[size_t(triangles[t])];
        area += 0.5f * glm::length(glm::cross(points[size_t(triangles[t + 1])] - a, points[size_t(triangles[t + 2])] - a));
    }
    return area;
}

struct MeshCase
{
    std::string name;
    const std::vector<int>& indices;
    size_t faces;
    size_t triangles;  // after the caps' fans are made from their outlines
};

// Every face lies in its plane, keeps the outward winding, and the faces
// together cover the mesh's area with the caps two triangles lighter.
TEST(PlanarFaces, CoverTheMeshWithFewerTriangles)
{
    const std::vector<Vec3>& points = Node::prim.getPoints();
    const std::vector<MeshCase> cases = {
        {"cube", Node::prim.getCubeIndices(), 6, 12},
        {"cylinder", Node::prim.getCylinderIndices(), 34, 2 * 32 + 2 * 30},
    };
    for (const MeshCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<MeshFace> faces = planar_faces(c.indices, points);
        ASSERT_EQ(faces.size(), c.faces);
        size_t triangles = 0;
        float area = 0.0f;
        for (const MeshFace& face : faces) {
            EXPECT_GT(glm::dot(face.normal, face.point), 0.0f) << "outward from the centre";
            for (size_t t = 0; t + 2 < face.indices.size(); t += 3) {
                const Vec3& a = points[size_t(face.indices[t])];
                const Vec3 n = glm::cross(points[size_t(face.indices[t + 1])] - a, points[size_t(face.indices[t + 2])] - a);
                EXPECT_GT(glm::dot(n, face.normal), 0.0f);
            }
            for (int index : face.indices)
                EXPECT_NEAR(glm::dot(face.normal, points[size_t(index)] - face.point), 0.0f, 1e-5f);
            triangles += face.indices.size() / 3;
            area += area_of(face.indices, points);
        }
        EXPECT_EQ(triangles, c.triangles);
        EXPECT_NEAR(area, area_of(c.indices, points), 1e-3f);
    }
}

// A fan whose outline bends inwards stays as it is: a fan from a corner of
// that outline would cover what the face does not.
TEST(PlanarFaces, KeepAFanWithAConcaveOutline)
{
    // A three-pointed star around the origin: every second corner bends in.
    std::vector<Vec3> points = {{0, 0, 0}};
    for (int k = 0; k < 6; ++k) {
        const float angle = float(k) * 3.14159265f / 3.0f;
        const float radius = k % 2 == 0 ? 1.0f : 0.3f;
        points.emplace_back(radius * std::cos(angle), radius * std::sin(angle), 0.0f);
    }
    std::vector<int> fan;
    for (int k = 0; k < 6; ++k)
        fan.insert(fan.end(), {0, 1 + k, 1 + (k + 1) % 6});
    const std::vector<MeshFace> faces = planar_faces(fan, points);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].indices, fan);
}

TEST(LargestStretch, IsTheSpectralNormOfTheLinearPart)
{
    struct Case
    {
        std::string name;
        Mat4 m;
        float expected;
    };
    const Mat4 turn = glm::rotate(Mat4(1.0f), 0.7f, glm::normalize(Vec3(1, 2, 3)));
    const Mat4 other = glm::rotate(Mat4(1.0f), -1.1f, glm::normalize(Vec3(-2, 1, 0.5f)));
    const std::vector<Case> cases = {
        {"identity", Mat4(1.0f), 1.0f},
        {"translation only", translate(5, -3, 2), 1.0f},
        {"uniform", translate(1, 2, 3) * scale(0.135f), 0.135f},
        {"axis scales", scale(2.0f, 3.0f, 0.5f), 3.0f},
        {"turned ellipsoid", turn * scale(1.0f, 4.0f, 1.0f) * other, 4.0f},
        {"two equal axes", turn * scale(2.0f, 2.0f, 0.1f) * other, 2.0f},
    };
    for (const Case& c : cases) {
        const float r = largest_stretch(c.m);
        EXPECT_GE(r, c.expected) << c.name;
        EXPECT_NEAR(r, c.expected, 1e-4f * c.expected) << c.name;
    }
}

TEST(ViewVolume, SeesWhatLiesInsideTheFrustumAndKnowsTheNearPlane)
{
    const Mat4 view = glm::lookAt(Vec3(0, -10, 0), Vec3(0, 0, 0), Vec3(0, 0, 1));
    const Mat4 projection = glm::perspective(glm::radians(45.0f), 1.0f, 0.5f, 100.0f);
    EXPECT_NEAR(near_distance(projection), 0.5f, 1e-5f);

    const ViewVolume volume(view, projection);
    EXPECT_NEAR(glm::length(volume.eye() - Vec3(0, -10, 0)), 0.0f, 1e-4f);
    EXPECT_TRUE(volume.may_see(Vec3(0, 0, 0), 1.0f));
    EXPECT_FALSE(volume.may_see(Vec3(0, -20, 0), 1.0f)) << "behind the eye";
    EXPECT_FALSE(volume.may_see(Vec3(30, 0, 0), 1.0f)) << "off to the side";
    EXPECT_TRUE(volume.may_see(Vec3(5.2f, 0, 0), 1.0f)) << "straddles the side plane";
    EXPECT_FALSE(volume.may_see(Vec3(0, 200, 0), 1.0f)) << "beyond the far plane";

    EXPECT_TRUE(volume.reaches_near_plane(Vec3(0, -10, 0), 0.1f)) << "holds the eye";
    EXPECT_TRUE(volume.reaches_near_plane(Vec3(0, -9.0f, 0), 0.6f)) << "cut by the near plane";
    EXPECT_FALSE(volume.reaches_near_plane(Vec3(0, -8.0f, 0), 1.0f));

    EXPECT_TRUE(volume.faces_eye(Vec4(0, -1, 0, -1))) << "the plane y = -1 seen from y = -10";
    EXPECT_FALSE(volume.faces_eye(Vec4(0, 1, 0, 1)));
}

} // namespace
