/*
 * Checks the matrix builders and the colour clamp against known values. The matrix tests go from
 * bit-exact identities, through points and directions sent through whole matrices, to single
 * elements of a rotation; the colour test feeds clamp01 and then Color values inside and outside 0
 * to 1. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Solvane/matrices.h"
#include "Solvane/solvane.h"

namespace {

// Stricter than ==, since the bytes of -0.0f and 0.0f differ: a rotateZ(0) that stored a plain
// -sin(0) would not match the identity.
bool same_bits(const Mat4& a, const Mat4& b)
{
    return std::memcmp(&a, &b, sizeof(Mat4)) == 0;
}

TEST(Matrices, IdentitiesAreExact)
{
    const Mat4 identity(1.0f);
    EXPECT_TRUE(same_bits(rotateZ(0.0f), identity));
    EXPECT_TRUE(same_bits(translate(0.0f, 0.0f, 0.0f), identity));
    EXPECT_TRUE(same_bits(scale(1.0f), identity));
    EXPECT_TRUE(same_bits(scale(1.0f, 1.0f, 1.0f), identity));
    EXPECT_TRUE(same_bits(scale(3.0f), scale(3.0f, 3.0f, 3.0f)));
}

struct PointCase
{
    const char* name;
    Mat4 m;
    // The fourth component decides whether a translation applies: 1 marks a point, which moves,
    // and 0 a direction, which does not.
    Vec4 in;
    Vec4 expected;
    // Largest error allowed in each component; 0 demands equality, while the rotations need room
    // for rounded sines and cosines.
    float tolerance;
};

TEST(Matrices, MapPointsAndDirections)
{
    const PointCase cases[] = {
        {"rotateZ(90) x -> y", rotateZ(90.0f), {1, 0, 0, 1}, {0, 1, 0, 1}, 1e-7f},
        {"rotateZ(-30) turns x towards -y", rotateZ(-30.0f), {1, 0, 0, 0}, {0.8660254f, -0.5f, 0, 0}, 1e-7f},
        {"translate moves points", translate(1, 2, 3), {0, 0, 0, 1}, {1, 2, 3, 1}, 0.0f},
        {"translate keeps directions", translate(1, 2, 3), {4, 5, 6, 0}, {4, 5, 6, 0}, 0.0f},
        {"scale is diagonal", scale(2, 3, 4), {1, 1, 1, 1}, {2, 3, 4, 1}, 0.0f},
    };
    for (const PointCase& c : cases) {
        const Vec4 out = c.m * c.in;
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(out[i], c.expected[i], c.tolerance) << c.name << " component " << i;
    }
}

TEST(Matrices, RotationUsesTheSinglePrecisionRadianAngle)
{
    const Mat4 r = rotateZ(30.0f);
    // Compared exactly, so an angle that differs in its last bit, or a cosine taken in double
    // precision, may fail here.
    EXPECT_EQ(r[0][0], std::cos(0.5235988f));
    EXPECT_EQ(r[0][1], std::sin(0.5235988f));
    // cos(pi/2) in float is not exactly zero.
    EXPECT_NE(rotateZ(90.0f)[0][0], 0.0f);
    // The float nearest pi/2 lies about 4.37e-8 above it, which makes the cosine slightly
    // negative.
    EXPECT_NEAR(rotateZ(90.0f)[0][0], -4.37e-8f, 1e-9f);
}

TEST(Colour, ClampsEachChannel)
{
    const struct
    {
        float in, out;
    } cases[] = {{-0.5f, 0.0f}, {1.5f, 1.0f}, {0.25f, 0.25f}, {1.0f, 1.0f}, {0.0f, 0.0f}};
    for (const auto& c : cases)
        EXPECT_EQ(clamp01(c.in), c.out) << c.in;
    // Kept out of the table because a NaN equals nothing, itself included, so EXPECT_EQ could not
    // pass.
    EXPECT_TRUE(std::isnan(clamp01(NAN))) << "a NaN fails both strict tests";
    EXPECT_EQ(Color(Vec3(1.2f, -0.3f, 0.5f)), Vec3(1.0f, 0.0f, 0.5f));
}

} // namespace
