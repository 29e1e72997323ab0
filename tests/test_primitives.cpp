// The preview's meshes, on the CPU: layout, index ranges, winding and the
// points that tie each mesh to the shape the ray tracer intersects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Solvane/primitives.h"

namespace {

// One row per mesh, holding its slice of the shared point list: the half-open range from
// first_point to first_point + point_count. Indices count from the start of that list, not of the
// slice.
struct MeshCase
{
    std::string name;
    // Takes the store as an argument and must return a reference. A lambda without the explicit
    // return type would return a copy, and the reference handed out would dangle.
    std::function<const std::vector<int>&(const Primitives&)> indices;
    int first_point;
    int point_count;
    size_t index_count;
};

const Primitives& store()
{
    // Built on first use and kept until the program ends, so references to its points and indices
    // stay valid across tests.
    static const Primitives primitives;
    return primitives;
}

// The sphere's indices come last: its mesh ends the shared point list.
const std::vector<MeshCase>& mesh_cases()
{
    // Each first_point is the previous row's first_point plus its point_count: 0 + 66 = 66, 66 +
    // 34 = 100, 100 + 10 = 110. The index counts fit closed surfaces, where n points give 2n - 4
    // triangles: 66 points, 128 triangles, 384 indices.
    static const std::vector<MeshCase> cases = {
        {"cylinder", [](const Primitives& p) -> const std::vector<int>& { return p.getCylinderIndices(); }, 0, 66, 384},
        {"cone", [](const Primitives& p) -> const std::vector<int>& { return p.getConeIndices(); }, 66, 34, 192},
        {"cube", [](const Primitives& p) -> const std::vector<int>& { return p.getCubeIndices(); }, 100, 10, 48},
        {"sphere", [](const Primitives& p) -> const std::vector<int>& { return p.getSphereIndices(); }, 110, 1026, 6144},
    };
    return cases;
}

TEST(PrimitiveMeshes, ShareOnePointListOfTheDesignedSize)
{
    // 66 + 34 + 10 + 1026, so a point that belongs to no mesh also fails here.
    EXPECT_EQ(store().getPoints().size(), 1136u);
}

TEST(PrimitiveMeshes, EachMeshHasItsLayoutAndIndexesOnlyItsOwnPoints)
{
    for (const MeshCase& mesh : mesh_cases()) {
        SCOPED_TRACE(mesh.name);
        const std::vector<int>& indices = mesh.indices(store());
        // A wrong count ends the whole test, so the meshes after it go unchecked.
        ASSERT_EQ(indices.size(), mesh.index_count);
        const int end = mesh.first_point + mesh.point_count;
        int lowest = end;
        int highest = -1;
        for (int index : indices) {
            lowest = std::min(lowest, index);
            highest = std::max(highest, index);
        }
        // Equality asks more than staying in range: the slice's first and last points must be
        // used. For the cone that means 66 and 99.
        EXPECT_EQ(lowest, mesh.first_point);
        EXPECT_EQ(highest, end - 1);
    }
}

// Every mesh is convex around the origin, so an outward normal by the
// right-hand rule points away from it (positive dot with the centroid).
TEST(PrimitiveMeshes, EveryTriangleIsWoundOutward)
{
    const std::vector<Vec3>& points = store().getPoints();
    for (const MeshCase& mesh : mesh_cases()) {
        SCOPED_TRACE(mesh.name);
        const std::vector<int>& indices = mesh.indices(store());
        int inward = 0;
        for (size_t t = 0; t + 2 < indices.size(); t += 3) {
            const Vec3& a = points[size_t(indices[t])];
            const Vec3& b = points[size_t(indices[t + 1])];
            const Vec3& c = points[size_t(indices[t + 2])];
            const Vec3 normal = glm::cross(b - a, c - a);
            const Vec3 centroid = (a + b + c) / 3.0f;
            // Written as a negation so that a triangle of zero area, or one with a NaN, counts as
            // inward too.
            if (!(glm::dot(normal, centroid) > 0.0f))
                ++inward;
        }
        EXPECT_EQ(inward, 0);
    }
}

struct NamedPoint
{
    std::string name;
    // Position in the shared list, so it shifts when an earlier mesh gains or loses points.
    size_t index;
    Vec3 expected;
};

TEST(PrimitiveMeshes, NamedPointsSitWhereTheShapesNeedThem)
{
    const std::vector<NamedPoint> cases = {
        {"cylinder first corner at 45 degrees", 0, {0.70710677f, 0.70710677f, -1.0f}},
        {"cylinder bottom centre", 64, {0.0f, 0.0f, -1.0f}},
        {"cylinder top centre", 65, {0.0f, 0.0f, 1.0f}},
        {"cone first base point", 66, {1.0f, 0.0f, -0.5f}},
        {"cone base centre", 98, {0.0f, 0.0f, -0.5f}},
        {"cone apex", 99, {0.0f, 0.0f, 0.5f}},
        {"cube first corner", 100, {0.99985f, 0.99985f, -1.0f}},
        {"cube bottom centre", 108, {0.0f, 0.0f, -1.0f}},
        {"cube top centre", 109, {0.0f, 0.0f, 1.0f}},
        {"sphere south pole", 1134, {0.0f, 0.0f, -1.0f}},
        {"sphere north pole", 1135, {0.0f, 0.0f, 1.0f}},
    };
    const std::vector<Vec3>& points = store().getPoints();
    for (const NamedPoint& point : cases) {
        SCOPED_TRACE(point.name);
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(points[point.index][axis], point.expected[axis], 1e-5f) << "axis " << axis;
    }
}

TEST(PrimitiveMeshes, CubeCornersMatchTheUnitBoxWithinItsRoundedRadius)
{
    const std::vector<Vec3>& points = store().getPoints();
    for (size_t i = 100; i < 108; ++i) {
        // The corners sit at 0.99985, which is 0.00015 short of 1 and just within this tolerance;
        // z has to be exact.
        EXPECT_NEAR(std::abs(points[i].x), 1.0f, 0.00016f) << i;
        EXPECT_NEAR(std::abs(points[i].y), 1.0f, 0.00016f) << i;
        EXPECT_EQ(std::abs(points[i].z), 1.0f) << i;
    }
}

TEST(PrimitiveMeshes, SphereRingsStayOffThePolesAndOnTheUnitSphere)
{
    const std::vector<Vec3>& points = store().getPoints();
    // Points 110 and 1133 are the first and last before the poles. At this height a ring still has
    // a radius of about 0.095, so it does not collapse into a pole.
    EXPECT_NEAR(points[110].z, -0.99547f, 1e-5f);
    EXPECT_NEAR(points[1133].z, 0.99547f, 1e-5f);
    for (size_t i = 110; i < 1136; ++i)
        EXPECT_NEAR(glm::length(points[i]), 1.0f, 1e-5f) << i;
}

TEST(PrimitiveMeshes, ConeBaseRingLiesAtMinusHalf)
{
    const std::vector<Vec3>& points = store().getPoints();
    // Stops before 98, the base centre, whose distance from the axis is 0, and 99, the apex.
    for (size_t i = 66; i < 98; ++i) {
        EXPECT_EQ(points[i].z, -0.5f) << i;
        EXPECT_NEAR(glm::length(Vec2(points[i])), 1.0f, 1e-5f) << i;
    }
}

} // namespace
