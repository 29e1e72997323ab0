// Ray tests of the three unit shapes, in both modes.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "Solvane/index/beyond_face.h"
#include "Solvane/index/tree_prim.h"
#include "Solvane/scene/cube_faces.h"
#include "Solvane/solvane.h"

namespace {

enum class Shape { cube, sphere, cylinder };

// Builds the shape with an identity matrix, so its local space is the world and the tables can
// give rays and normals directly in unit-shape coordinates.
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
    // The three enumerators have returned by now; this covers only a value cast from outside the
    // enum.
    return nullptr;
}

// One ray with its expected answer. The parameter a counts in lengths of D, so a D of length 2
// halves it; for a miss, a, inter_dir and normal are only placeholders.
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

// Cube faces are numbered -x, +x, -y, +y, -z, +z from 0; cylinder parts are bottom 0, top 1, side
// 2. In the edge case, (-5, -5, 0) along (1, 1, 0) meets x = -1 and y = -1 both at 4, and the
// lower number, 0, is kept. The nearly parallel case has an x component of 0.00005, half of
// Epsilon, so the x faces are skipped.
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
    // A value no shape writes, so the sphere, which leaves inter_dir alone, can be told from a
    // shape that records its part.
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
    // Rebuilt from the record alone, which is why O and D must be stored unchanged and a_min must
    // stay in units of D, not of distance.
    const Vec3 P = I.O + I.a_min * I.D;
    const Vec3 n = node->normal(I, P);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(n[k], c.normal[k], 1e-6f) << k;
}

// With a null record the answer is the return value, whereas closest-hit mode returns false and
// answers through the record.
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
    // A miss has a = 0 in the table, so it needs the second condition to be checked. Hits nearer
    // than 3, such as the cube left from inside at 1, do replace the record and are not examined
    // here.
    if (c.a >= 3.0f || !c.hit) {
        EXPECT_EQ(I.node, nullptr);
        EXPECT_EQ(I.a_min, 3.0f);
    }
    // A crossing exactly at the recorded parameter does not replace it.
    if (c.hit) {
        // A shape must compare strictly, a_min > a. With >=, two surfaces met at the same
        // parameter would be settled by whichever was tested last.
        Inter J;
        J.a_min = c.a;
        J.node = nullptr;
        node->intersecte(c.O, c.D, &J);
        EXPECT_EQ(J.node, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RayCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RayCase>& info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // stay distinct after the replacement: "cube grazing face y=1"
                             // becomes "cube_grazing_face_y_1".
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A ray leaving a point of a surface does not find that surface at parameter 0.
TEST(Intersection, NoSelfHitAtTheOrigin)
{
    // Each origin lies on the surface, and nothing else may be found ahead. From the cap's centre
    // along (0, 0.2, 1), the top is met at 0, which is rejected, and the side's radius is reached
    // only at 5, where z is 6 and past the end. The sphere entered at 0 is left at 2, but an exit
    // is not a hit.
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

// The cube's face loop as first written, one face and one branch at a time:
// the faces tested four at a time must record exactly what it records.
bool cube_by_face_loop(Node* cube, const Vec3& O, const Vec3& D, Inter* I)
{
    for (int c = 0; c < 6; ++c) {
        // Half the face number is the axis and its parity the side: face 4 is axis 2 with cd = -1,
        // the plane z = -1. From z = -5 along +z it is met at (-1 + 5) / 1 = 4.
        const int c0 = c / 2;
        // Written as a negated > so that a NaN component is skipped along with the small ones,
        // before the division.
        if (!(std::fabs(D[c0]) > Node::Epsilon))
            continue;
        const int c1 = (c0 + 1) % 3;
        const int c2 = (c0 + 2) % 3;
        const float cd = (c % 2 == 0) ? -1.0f : 1.0f;
        const float a = (cd - O[c0]) / D[c0];
        // The bounds include 1, so a ray running in the plane of a neighbouring face still hits at
        // the edge. A NaN in any term makes its comparison false and the face is not crossed.
        if (a > Node::Epsilon && std::fabs(O[c1] + a * D[c1]) <= 1.0f && std::fabs(O[c2] + a * D[c2]) <= 1.0f) {
            if (I == nullptr)
                return true;
            // Strict, so of two faces met at the same parameter the first in the loop, the lower
            // number, keeps the record.
            if (I->a_min > a) {
                I->a_min = a;
                I->node = cube;
                I->O = O;
                I->D = D;
                I->inter_dir = c;
            }
        }
    }
    return false;
}

bool same_record(const Inter& x, const Inter& y)
{
    // Floats are compared by bytes, so equal NaNs match and 0 differs from -0. Going member by
    // member leaves out any padding of Inter, whose bytes mean nothing.
    return std::memcmp(&x.a_min, &y.a_min, sizeof x.a_min) == 0 && x.inter_dir == y.inter_dir && x.node == y.node &&
           std::memcmp(&x.O, &y.O, sizeof x.O) == 0 && std::memcmp(&x.D, &y.D, sizeof x.D) == 0;
}

// The hierarchy's box test as first written, face by face.
bool box_by_face_loop(const Vec3& O, const Vec3& D, const Inter* I)
{
    for (int c = 0; c < 6; ++c) {
        const int c0 = c / 2;
        if (!(std::fabs(D[c0]) > Node::Epsilon))
            continue;
        const int c1 = (c0 + 1) % 3;
        const int c2 = (c0 + 2) % 3;
        const float cd = (c % 2 == 0) ? -1.0f : 1.0f;
        const float a = (cd - O[c0]) / D[c0];
        if (!(a > Node::Epsilon))
            continue;
        // A face met at or beyond the record does not count. For an origin inside, the only face
        // ahead is the exit, so a box left at 6 is not entered when the record is at 5.
        if (I != nullptr && !(I->a_min > a))
            continue;
        // The planes stay at -1 and 1; only the extent allowed across a face is kBoxFaceHalf
        // instead of the cube's 1.
        if (std::fabs(O[c1] + a * D[c1]) <= kBoxFaceHalf && std::fabs(O[c2] + a * D[c2]) <= kBoxFaceHalf)
            return true;
    }
    return false;
}

// Rays through faces, edges and corners, from inside and outside, with
// components at and around Epsilon, zero, huge, infinite and NaN.
struct AwkwardRays
{
    // A fixed seed, so each new AwkwardRays replays the same sequence and a reported ray number
    // can be found again.
    std::mt19937 rng{6};
    std::uniform_real_distribution<float> unit{-1.0f, 1.0f};

    // One draw in six is a special value; of the others, one in four falls on the half-unit grid
    // from -1 to 1, and the rest spread evenly up to scale. Mixing them within one vector gives
    // rays that are ordinary on one axis and extreme on another.
    float component(float scale)
    {
        const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, kBoxFaceHalf, -kBoxFaceHalf, Node::Epsilon,
                                  -Node::Epsilon, std::nextafter(Node::Epsilon, 1.0f), 1e-30f, 3e38f,
                                  std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
        if (rng() % 6 == 0)
            return specials[rng() % (sizeof specials / sizeof specials[0])];
        // The cast to int comes before the subtraction because rng() is unsigned: a remainder of 0
        // must give -2, hence -1.0, and not wrap round.
        if (rng() % 4 == 0)
            return float(int(rng() % 5) - 2) * 0.5f; // on faces, edges and corners
        return scale * unit(rng);
    }
    Vec3 origin() { return Vec3(component(3.0f), component(3.0f), component(3.0f)); }
    Vec3 direction() { return Vec3(component(2.0f), component(2.0f), component(2.0f)); }
    // About a third of the records lie between 0 and 2, near enough to reject crossings; the
    // others are open at FLT_MAX.
    float record() { return rng() % 3 == 0 ? 2.0f * std::fabs(unit(rng)) : FLT_MAX; }
};

TEST(Intersection, TheCubesFacesTogetherRecordWhatTheFaceLoopRecords)
{
    Cube cube(Mat4(1.0f), ROUGE, 0.0f, 0.0f);
    AwkwardRays rays;
    // A crossing at exactly Epsilon (1 - O.z is Epsilon * 8192 exactly) is none.
    const Vec3 at_epsilon(0.0f, 0.0f, std::ldexp(3033321.0f, -24));
    // Dividing by 8192, a power of two, changes only the exponent, so the crossing's parameter is
    // Epsilon to the last bit. A test with >= in place of > would report a hit here.
    ASSERT_EQ((1.0f - at_epsilon.z) / 8192.0f, Node::Epsilon);
    EXPECT_FALSE(cube.intersecte(at_epsilon, Vec3(0.0f, 0.0f, 8192.0f), nullptr));
    int hits = 0;
    for (int k = 0; k < 200000; ++k) {
        const Vec3 O = rays.origin();
        const Vec3 D = rays.direction();
        const float start = rays.record();
        Inter expected, actual;
        // Both records start alike, with an inter_dir of 7 that names no face, so after a miss a
        // stray write to either shows up in the comparison.
        expected.a_min = actual.a_min = start;
        expected.inter_dir = actual.inter_dir = 7;
        ASSERT_EQ(cube.intersecte(O, D, &actual), cube_by_face_loop(&cube, O, D, &expected));
        ASSERT_TRUE(same_record(actual, expected)) << "ray " << k;
        ASSERT_EQ(cube.intersecte(O, D, nullptr), cube_by_face_loop(&cube, O, D, nullptr)) << "ray " << k;
        hits += actual.node != nullptr;
    }
    // Guards against a loop that agrees only because nearly every ray misses: more than a tenth of
    // them must record a hit.
    EXPECT_GT(hits, 20000);
}

TEST(Intersection, TheBoxTestsFacesTogetherAnswerAsTheFaceLoop)
{
    AwkwardRays rays;
    int entered = 0;
    for (int k = 0; k < 200000; ++k) {
        const Vec3 O = rays.origin();
        const Vec3 D = rays.direction();
        Inter record;
        record.a_min = rays.record();
        // The same record can serve both tests, since the loop reads only a_min and writes
        // nothing.
        const bool expected = box_by_face_loop(O, D, &record);
        ASSERT_EQ(box_entered(O, D, &record), expected) << "ray " << k;
        ASSERT_EQ(box_entered(O, D, nullptr), box_by_face_loop(O, D, nullptr)) << "ray " << k;
        entered += expected;
    }
    EXPECT_GT(entered, 20000);
}

// The eight-lane face test must give the four-lane one's parameters and
// crossed faces bit for bit, for the cube and for the box test's faces.
TEST(Intersection, BothWidthsOfTheFaceTestAgree)
{
    // Running AVX2 instructions on a processor without them would end the whole program, so the
    // test is skipped before the first such call.
    if (!simd_uses_avx2())
        GTEST_SKIP() << "no AVX2";
    AwkwardRays rays;
    for (float half : {1.0f, kBoxFaceHalf})
        for (int k = 0; k < 100000; ++k) {
            const Vec3 O = rays.origin();
            const Vec3 D = rays.direction();
            // Eight slots to match the eight lanes; only the first six stand for faces and are
            // compared.
            float narrow[8], wide[8];
            const int expected = cube_faces_crossed_sse2(O, D, Node::Epsilon, half, narrow);
            ASSERT_EQ(cube_faces_crossed_avx2(O, D, Node::Epsilon, half, wide), expected) << "ray " << k;
            // Parameters are compared for uncrossed faces too, by bytes, because a zero component
            // of D divides to an infinity or a NaN.
            for (int c = 0; c < 6; ++c)
                ASSERT_EQ(std::memcmp(&narrow[c], &wide[c], sizeof(float)), 0) << "ray " << k << " face " << c;
        }
}

// The shape tests inlined for AVX2 callers must record what the shapes'
// own intersecte records, bit for bit, in both modes.
TEST(Intersection, TheInlinedShapeTestsRecordWhatTheShapesRecord)
{
    if (!simd_uses_avx2())
        GTEST_SKIP() << "no AVX2";
    AwkwardRays rays;
    for (Shape shape : {Shape::cube, Shape::sphere, Shape::cylinder}) {
        std::unique_ptr<Node> node = make(shape);
        // The node must outlive the prim here, and the prim must record that same pointer, since
        // same_record compares nodes by address.
        const TreePrim prim(node.get(), 0);
        // The test from O and D in lanes, as to_local_avx2 gives them, whatever lane 3 holds.
        const float fourth_lanes[] = {0.0f, std::numeric_limits<float>::quiet_NaN(), 1e30f, -1.0f};
        int hits = 0;
        for (int k = 0; k < 100000; ++k) {
            const Vec3 O = rays.origin();
            const Vec3 D = rays.direction();
            Inter expected, actual, in_lanes;
            expected.a_min = actual.a_min = in_lanes.a_min = rays.record();
            expected.inter_dir = actual.inter_dir = in_lanes.inter_dir = 7;
            ASSERT_EQ(prim.intersecte_avx2(O, D, &actual), node->intersecte(O, D, &expected)) << "ray " << k;
            ASSERT_TRUE(same_record(actual, expected)) << "ray " << k;
            ASSERT_EQ(prim.intersecte_avx2(O, D, nullptr), node->intersecte(O, D, nullptr)) << "ray " << k;
            // The unused lane cycles through zero, NaN, a huge and a negative value; if any of
            // them leaked into a sum or a mask, the record would differ from the shape's.
            const float fourth = fourth_lanes[k % 4];
            const __m128 o = _mm_setr_ps(O.x, O.y, O.z, fourth), d = _mm_setr_ps(D.x, D.y, D.z, fourth);
            prim.intersecte_avx2(o, d, &in_lanes);
            ASSERT_TRUE(same_record(in_lanes, expected)) << "ray " << k << " in lanes";
            hits += actual.node != nullptr;
        }
        EXPECT_GT(hits, 2000);
    }
}

TEST(Intersection, ARayWellInsideABoxSurelyLeavesItWhereTheShortcutSaysSo)
{
    // Wherever cube_exit_certain answers for the box test without running
    // it, the face loop finds a face crossed before its bound. Origins close
    // to the faces, edges and corners from inside, directions of all
    // lengths that run nearly along them, and the awkward rays above.
    AwkwardRays rays;
    // A second generator shapes the near-face rays, leaving the sequence drawn from AwkwardRays as
    // it is in the other tests.
    std::mt19937 rng(17u);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), exponent(-9.0f, 3.0f);
    int certain = 0;
    for (int k = 0; k < 400000; ++k) {
        Vec3 O = rays.origin(), D = rays.direction();
        if (k % 2 == 0) {
            for (int c = 0; c < 3; ++c) {
                // From 1e-12 to 1. The smallest insets vanish when taken from 1.0f, so some
                // origins lie exactly on a face.
                const float inset = std::pow(10.0f, exponent(rng) - 3.0f);
                O[c] = rng() % 2 == 0 ? unit(rng) : std::copysign(1.0f - inset, unit(rng));
                // A third of the components fall within four Epsilon of zero, on both sides of the
                // limit under which a face is skipped.
                D[c] = rng() % 3 == 0 ? unit(rng) * Node::Epsilon * 4.0f : unit(rng);
            }
            // Scaling by 1e-9 to 1e3 moves whole directions across Epsilon, which the tests
            // compare with components as given, not with a normalised direction.
            D *= std::pow(10.0f, exponent(rng));
        }
        float beyond = 0.0f;
        // The shortcut promises something only when it answers true; a false answer leaves the
        // question to the full box test, so there is nothing to check.
        if (!cube_exit_certain(O, D, Node::Epsilon, kBoxFaceHalf, beyond))
            continue;
        ++certain;
        Inter record;
        // With the record placed at beyond, the loop accepts only a face crossed strictly before
        // it, which is exactly the promise under test.
        record.a_min = beyond;
        ASSERT_TRUE(box_by_face_loop(O, D, &record)) << "ray " << k << " from (" << O.x << ", " << O.y << ", " << O.z
                                                     << ") along (" << D.x << ", " << D.y << ", " << D.z << ")";
    }
    EXPECT_GT(certain, 20000);
}

// Whether the shape's own test, from a record of `bound`, records nothing.
bool records_nothing(Node& shape, const Vec3& O, const Vec3& D, float bound)
{
    // Closest-hit mode returns false either way, so the answer is read from the node. An infinite
    // bound lets through every finite crossing, and a NaN bound none, because a_min > a is then
    // false.
    Inter record;
    record.a_min = bound;
    record.node = nullptr;
    shape.intersecte(O, D, &record);
    return record.node == nullptr;
}

// certified is what the certificate should answer, which is one-sided: true means nothing can be
// recorded before bound, while false may still go with a ray that records nothing.
struct BeyondCase
{
    const char* name;
    TreePrim::Shape shape;
    Vec3 O;
    Vec3 D;
    float bound;
    bool certified;
};

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// The float right after 1, the closest an origin can be to a plane at 1 while still beyond it.
const float kJustAbove = std::nextafter(1.0f, 2.0f);

// The certificate holds when the ray is beyond a plane at its origin and still beyond it at the
// bound. From z = 3 along -z, a bound of 1.999 ends at 1.001, above the cap, but 2 ends on it. The
// slow descent ends at 1.5 - 0.00005 * 1000 = 1.45. A cube can use any axis, a cylinder only z, so
// being beside it on x, or NaN there, changes nothing.
const BeyondCase kBeyondCases[] = {
    {"cylinder left upward from above", TreePrim::Shape::cylinder, {0, 0, 3}, {0.3f, 0, 1}, kInf, true},
    {"cylinder left downward from below", TreePrim::Shape::cylinder, {0.5f, 0, -3}, {0, 0.2f, -1}, kInf, true},
    {"cylinder passed above, parallel to the cap", TreePrim::Shape::cylinder, {-5, 0, 1.5f}, {1, 0, 0}, kInf, true},
    {"cylinder passed above along -0", TreePrim::Shape::cylinder, {-5, 0, 1.5f}, {1, 0, -0.0f}, kInf, true},
    {"cylinder grazed from just above", TreePrim::Shape::cylinder, {-5, 0, kJustAbove}, {1, 0, 0}, kInf, true},
    {"cylinder cap met just past the bound", TreePrim::Shape::cylinder, {0, 0, 3}, {0, 0, -1}, 1.999f, true},
    // Not recorded either, but the side's point at the bound is on the cap's plane.
    {"cylinder cap met exactly at the bound", TreePrim::Shape::cylinder, {0, 0, 3}, {0, 0, -1}, 2.0f, false},
    {"cylinder cap met just before the bound", TreePrim::Shape::cylinder, {0, 0, 3}, {0, 0, -1},
     std::nextafter(2.0f, 3.0f), false},
    {"cylinder cap from below before the bound", TreePrim::Shape::cylinder, {0, 0, -3}, {0, 0, 1}, 3.0f, false},
    {"cylinder side reached before the bound", TreePrim::Shape::cylinder, {-5, 0, 1.5f}, {1, 0, -0.1f}, 10.0f, false},
    {"cylinder slow descent still above at the bound", TreePrim::Shape::cylinder, {-5, 0, 1.5f}, {1, 0, -0.00005f},
     1000.0f, true},
    {"cylinder started inside", TreePrim::Shape::cylinder, {0, 0, 0}, {0, 0, 1}, kInf, false},
    {"cylinder started on the cap", TreePrim::Shape::cylinder, {0, 0, 1}, {0, 0, 1}, kInf, false},
    {"cylinder beside it only on x", TreePrim::Shape::cylinder, {3, 0, 0}, {1, 0, 0}, kInf, false},
    {"cylinder tiny descent", TreePrim::Shape::cylinder, {0, 0, 2}, {0, 0, -1e-30f}, 1e29f, true},
    {"cylinder huge descent", TreePrim::Shape::cylinder, {0, 0, 2}, {0, 0, -3e38f}, 1e-39f, true},
    {"cylinder infinite ascent", TreePrim::Shape::cylinder, {0, 0, 2}, {1, 0, kInf}, kInf, true},
    {"cylinder descent to an infinite bound", TreePrim::Shape::cylinder, {0, 0, 2}, {0, 0, -1e-30f}, kInf, false},
    {"cylinder NaN origin", TreePrim::Shape::cylinder, {0, 0, kNaN}, {0, 0, 1}, kInf, false},
    {"cylinder NaN direction", TreePrim::Shape::cylinder, {0, 0, 2}, {0, 0, kNaN}, kInf, false},
    {"cylinder NaN bound", TreePrim::Shape::cylinder, {0, 0, 2}, {0, 0, -1}, kNaN, false},
    {"cylinder NaN beside the axis", TreePrim::Shape::cylinder, {kNaN, 0, 2}, {kNaN, 0, 1}, kInf, true},
    {"cube left along x", TreePrim::Shape::cube, {2, 0, 0}, {1, 5, -5}, kInf, true},
    {"cube left along -y", TreePrim::Shape::cube, {0.5f, -2, 0.5f}, {-1, 0, 0}, kInf, true},
    {"cube passed above z", TreePrim::Shape::cube, {-5, 0, kJustAbove}, {1, 0.1f, 0}, kInf, true},
    {"cube face met just past the bound", TreePrim::Shape::cube, {0, 0, 5}, {0, 0, -1}, 3.999f, true},
    {"cube face met before the bound", TreePrim::Shape::cube, {0, 0, 5}, {0, 0, -1}, 4.5f, false},
    {"cube side face reached before the bound", TreePrim::Shape::cube, {-5, 0, 1.5f}, {1, 0, -0.25f}, 10.0f, false},
    {"cube started inside", TreePrim::Shape::cube, {0.5f, 0.5f, 0.5f}, {1, 1, 1}, kInf, false},
    {"cube NaN direction", TreePrim::Shape::cube, {2, 0, 0}, {kNaN, 0, 0}, kInf, false},
    {"sphere never certified", TreePrim::Shape::sphere, {0, 0, 5}, {0, 0, 1}, kInf, false},
};

TEST(Intersection, AShapeSeenFromBeyondItsPlaneRecordsNothingWhereTheCertificateSaysSo)
{
    for (const BeyondCase& c : kBeyondCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(records_nothing_below(c.shape, c.O, c.D, c.bound), c.certified);
        // Two enums share the name Shape; the certificate takes TreePrim's and make takes this
        // file's, so the value is translated.
        const Shape shape = c.shape == TreePrim::Shape::cube     ? Shape::cube
                            : c.shape == TreePrim::Shape::sphere ? Shape::sphere
                                                                 : Shape::cylinder;
        // Only a true answer is tried against the shape, since a refused case may or may not
        // record a hit.
        if (c.certified) {
            EXPECT_TRUE(records_nothing(*make(shape), c.O, c.D, c.bound));
        }
    }
}

TEST(Intersection, TheBeyondCertificateNeverHidesARecord)
{
    // Awkward rays and bounds, and rays from just beyond a plane that move
    // slowly toward it: wherever the certificate answers, the shape's own
    // test from that record records nothing.
    AwkwardRays rays;
    std::mt19937 rng(29u);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), exponent(-8.0f, 3.0f);
    Cube cube(Mat4(1.0f), ROUGE, 0.0f, 0.0f);
    Cylinder cylinder(Mat4(1.0f), ROUGE, 0.0f, 0.0f);
    int certified[2] = {0, 0};
    for (int k = 0; k < 400000; ++k) {
        Vec3 O = rays.origin(), D = rays.direction();
        float bound = rays.record();
        if (k % 2 == 0) {
            const int c = int(rng() % 3);
            // Places the origin 1e-11 to 1 beyond a plane on one axis; the smallest gaps round
            // away and leave it on the plane.
            O[c] = std::copysign(1.0f + std::pow(10.0f, exponent(rng) - 3.0f), unit(rng));
            // The sign opposes O[c], so the ray moves toward the plane, except one time in four
            // when it moves away. A gap of 0.001 closed at 0.01 per unit is met at 0.1, and bounds
            // from 1e-8 to 1e3 fall on both sides of such a meeting.
            D[c] = -std::copysign(std::pow(10.0f, exponent(rng) - 2.0f), O[c]) * (rng() % 4 == 0 ? -1.0f : 1.0f);
            bound = std::pow(10.0f, exponent(rng));
        }
        for (int s = 0; s < 2; ++s) {
            const TreePrim::Shape shape = s == 0 ? TreePrim::Shape::cube : TreePrim::Shape::cylinder;
            // Both arms are cast to Node& because Cube and Cylinder have no common type for the
            // conditional to take.
            Node& node = s == 0 ? static_cast<Node&>(cube) : static_cast<Node&>(cylinder);
            if (!records_nothing_below(shape, O, D, bound))
                continue;
            ++certified[s];
            ASSERT_TRUE(records_nothing(node, O, D, bound))
                << "shape " << s << " ray " << k << " from (" << O.x << ", " << O.y << ", " << O.z << ") along ("
                << D.x << ", " << D.y << ", " << D.z << ") to " << bound;
        }
    }
    // The cylinder's floor is lower because only the z planes can certify it, while a cube has
    // three axes to be beyond.
    EXPECT_GT(certified[0], 40000);
    EXPECT_GT(certified[1], 20000);
}

// The inverse is compared without tolerance, so another way of inverting would have to give the
// very elements glm::inverse gives for the whole matrix.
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
