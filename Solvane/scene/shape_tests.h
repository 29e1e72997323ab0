#pragma once
// The ray tests of the unit cube, sphere and cylinder in their own frames,
// inline: the shapes' intersecte are these, and the eight-wide tree's
// leaves, compiled for AVX2, inline them too instead of calling out (a call
// there saves and restores every vector register of the search). Scalar
// float operations give the same bits on every instruction set (no FMA is
// formed: -ffp-contract=off), so both copies record the same crossings.

#include <cmath>

#include "Solvane/scene/model.h"

namespace shape_tests {

constexpr int kNoDir = -1;

// Records a crossing at parameter a: in any-hit mode the caller returns true at once.
inline bool record(Node* node, const Vec3& O, const Vec3& D, float a, int dir, Inter* I)
{
    if (I == nullptr)
        return true;
    if (I->a_min > a) {
        I->a_min = a;
        I->node = node;
        I->O = O;
        I->D = D;
        if (dir >= 0)
            I->inter_dir = dir;
    }
    return false;
}

// The cube's faces in order 0..5 from cube_faces_crossed's answer (its
// mask and parameters), each crossed one recorded as the loop over the
// faces would: at equal parameters the first face stays.
inline bool cube(Node* node, const Vec3& O, const Vec3& D, unsigned crossed, const float a[8], Inter* I)
{
    for (; crossed != 0; crossed &= crossed - 1) {
        const int c = __builtin_ctz(crossed);
        if (record(node, O, D, a[c], c, I))
            return true;
    }
    return false;
}

inline bool sphere(Node* node, const Vec3& O, const Vec3& D, Inter* I)
{
    const float OO = glm::dot(O, O);
    const float OD = glm::dot(O, D);
    const float D2 = glm::dot(D, D);
    const float delta4 = OD * OD - (OO - 1.0f) * D2;
    if (!(delta4 > 0.0f))
        return false;
    const float a = -(std::sqrt(delta4) + OD) / D2;
    if (a > Node::Epsilon)
        return record(node, O, D, a, kNoDir, I);
    return false;
}

inline bool cylinder(Node* node, const Vec3& O, const Vec3& D, Inter* I)
{
    if (std::fabs(D.z) > Node::Epsilon) {
        const float caps[2] = {-1.0f, 1.0f};
        for (int dir = 0; dir < 2; ++dir) {
            const float a = (caps[dir] - O.z) / D.z;
            const Vec2 R(O.x + a * D.x, O.y + a * D.y);
            if (a > Node::Epsilon && glm::dot(R, R) <= 1.0f) {
                if (record(node, O, D, a, dir, I))
                    return true;
            }
        }
    }
    const Vec2 Oxy(O.x, O.y);
    const Vec2 Dxy(D.x, D.y);
    const float OO = glm::dot(Oxy, Oxy);
    const float OD = glm::dot(Oxy, Dxy);
    const float D2 = glm::dot(Dxy, Dxy);
    const float delta4 = OD * OD - (OO - 1.0f) * D2;
    if (delta4 > 0.0f) {
        const float a = -(std::sqrt(delta4) + OD) / D2;
        const float z = O.z + a * D.z;
        if (a > Node::Epsilon && std::fabs(z) < 1.0f)
            return record(node, O, D, a, 2, I);
    }
    return false;
}

} // namespace shape_tests

// Cube::intersecte's test with the faces in eight lanes; only where the processor has AVX2.
bool cube_test_avx2(Node* cube, const Vec3& O, const Vec3& D, Inter* I);
