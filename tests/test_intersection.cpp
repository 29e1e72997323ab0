// Ray tests of the three unit shapes, in both modes.
#include <gtest/gtest.h>

#include <cfloat>
#include <memory>

#include "Solvane/solvane.h"

namespace {

enum class Shape { cube, sphere, cylinder };

std::unique_ptr<Node> make(Shape shape)
{
    const Mat4 identity(1.0f);
    switch (shape) {
    case Shape::cube:
        return std::make_unique<Cube>(identity, ROUGE, 0.0f, 0.0f);
    case Shape::sphere:
        return std::make_unique<Sphere>(identity, ROUGE, 0.0f, 0.0f);
    case Shape::cylinder:
        return std::make_unique<Cylinder>(identity, ROUGE, 0.0f, 0.0f);
    }
    return nullptr;
}

struct RayCase
{
    const char* name;
    Shape shape;
    Vec3 O;
    Vec3 D;
    bool hit;
    float a;
    int inter_dir; // -1: not written (sphere)
    Vec3 normal;
};

const RayCase kCases[] = {
    {"cube from outside", Shape::cube, {0, 0, -5}, {0, 0, 1}, true, 4, 4, {0, 0, -1}},
    {"cube from inside", Shape::cube, {0, 0, 0}, {1, 0, 0}, true, 1, 1, {1, 0, 0}},
    {"cube edge goes to the lower face", Shape::cube, {-5, -5, 0}, {1, 1, 0}, true, 4, 0, {-1, 0, 0}},
    {"cube grazing face y=1", Shape::cube, {-5, 1, 0}, {1, 0, 0}, true, 4, 0, {-1, 0, 0}},
    {"cube skips a nearly parallel face", Shape::cube, {0, 0, -5}, {0.00005f, 0, 1}, true, 4, 4, {0, 0, -1}},
    {"cube missed", Shape::cube, {0, 3, -5}, {0, 0, 1}, false, 0, 0, {}},
    {"cube behind the origin", Shape::cube, {0, 0, 5}, {0, 0, 1}, false, 0, 0, {}},
    {"sphere from outside", Shape::sphere, {0, 0, -5}, {0, 0, 1}, true, 4, -1, {0, 0, -1}},
    {"sphere counts in units of the direction", Shape::sphere, {0, 0, -5}, {0, 0, 2}, true, 2, -1, {0, 0, -1}},
    {"sphere not hit from inside", Shape::sphere, {0, 0, 0}, {1, 0, 0}, false, 0, 0, {}},
    {"sphere tangent", Shape::sphere, {0, 1, -5}, {0, 0, 1}, false, 0, 0, {}},
    {"sphere zero direction", Shape::sphere, {0, 0, -5}, {0, 0, 0}, false, 0, 0, {}},
    {"cylinder bottom cap", Shape::cylinder, {0, 0, -5}, {0, 0, 1}, true, 4, 0, {0, 0, -1}},
    {"cylinder top cap", Shape::cylinder, {0.5f, 0, 5}, {0, 0, -1}, true, 4, 1, {0, 0, 1}},
    {"cylinder side", Shape::cylinder, {-5, 0, 0}, {1, 0, 0}, true, 4, 2, {-1, 0, 0}},
    {"cylinder rim belongs to no side", Shape::cylinder, {-5, 0, 1}, {1, 0, 0}, false, 0, 0, {}},
    {"cylinder along its axis misses the side", Shape::cylinder, {0.5f, 0, 0}, {0, 0, 1}, true, 1, 1, {0, 0, 1}},
};

class RayCases : public ::testing::TestWithParam<RayCase>
{
};

TEST_P(RayCases, ClosestHitRecordsTheNearestPart)
{
    const RayCase& c = GetParam();
    std::unique_ptr<Node> node = make(c.shape);
    Inter I;
    I.a_min = FLT_MAX;
    I.node = nullptr;
    I.inter_dir = 99;
    EXPECT_FALSE(node->intersecte(c.O, c.D, &I)) << "closest-hit mode always answers false";
    if (!c.hit) {
        EXPECT_EQ(I.node, nullptr);
        EXPECT_EQ(I.a_min, FLT_MAX);
        return;
    }
    ASSERT_EQ(I.node, node.get());
    EXPECT_EQ(I.a_min, c.a);
    EXPECT_EQ(I.O, c.O);
    EXPECT_EQ(I.D, c.D);
    EXPECT_EQ(I.inter_dir, c.inter_dir == -1 ? 99 : c.inter_dir);
    const Vec3 P = I.O + I.a_min * I.D;
    const Vec3 n = node->normal(I, P);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(n[k], c.normal[k], 1e-6f) << k;
}

TEST_P(RayCases, AnyHitAnswersWithoutWriting)
{
    const RayCase& c = GetParam();
    std::unique_ptr<Node> node = make(c.shape);
    EXPECT_EQ(node->intersecte(c.O, c.D, nullptr), c.hit);
}

TEST_P(RayCases, ACloserRecordIsKept)
{
    const RayCase& c = GetParam();
    std::unique_ptr<Node> node = make(c.shape);
    Inter I;
    I.a_min = 3.0f;
    I.node = nullptr;
    EXPECT_FALSE(node->intersecte(c.O, c.D, &I));
    if (c.a >= 3.0f || !c.hit) {
        EXPECT_EQ(I.node, nullptr);
        EXPECT_EQ(I.a_min, 3.0f);
    }
    // A crossing exactly at the recorded parameter does not replace it.
    if (c.hit) {
        Inter J;
        J.a_min = c.a;
        J.node = nullptr;
        node->intersecte(c.O, c.D, &J);
        EXPECT_EQ(J.node, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RayCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RayCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A ray leaving a point of a surface does not find that surface at parameter 0.
TEST(Intersection, NoSelfHitAtTheOrigin)
{
    const struct
    {
        Shape shape;
        Vec3 O;
        Vec3 D;
    } cases[] = {
        {Shape::cube, {0, 0, -1}, {0, 0, -1}},     {Shape::cube, {1, 0.5f, 0}, {1, 1, 0}},
        {Shape::sphere, {0, 0, -1}, {0, 0, -1}},   {Shape::sphere, {0, 0, -1}, {0, 0, 1}},
        {Shape::cylinder, {0, 0, 1}, {0, 0.2f, 1}}, {Shape::cylinder, {1, 0, 0}, {1, 0.3f, 0}},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Node> node = make(c.shape);
        EXPECT_FALSE(node->intersecte(c.O, c.D, nullptr)) << c.O.x << " " << c.O.y << " " << c.O.z;
    }
}

TEST(Intersection, ConstructorStoresTheInverse)
{
    const Mat4 m = translate(1, 2, 3) * scale(2);
    Sphere s(m, GRIS, 0.8f, 0.25f);
    EXPECT_EQ(s.transfo, m);
    EXPECT_EQ(s.inv_transfo, glm::inverse(m));
    EXPECT_EQ(s.Col, GRIS);
    EXPECT_EQ(s.spec, 0.8f);
    EXPECT_EQ(s.transp, 0.25f);
}

} // namespace
