/*
 * Implements the shapes and the box hierarchy for rays already carried into local frames. Hit
 * tests go to shape_tests or the AVX2 cube test, and the face index they record later selects the
 * normal. The two hierarchy queries share one walk: a record asks for the closest hit, a null one
 * gathers shadow.
 */
#include "Solvane/scene/model.h"

#include "Solvane/scene/cube_faces.h"
#include "Solvane/scene/shape_tests.h"

#include <cmath>

Primitives Node::prim;

Node::Node(const Mat4& m, const Vec3& c, float sp, float tr)
    : transfo(m), inv_transfo(glm::inverse(m)), Col(c), spec(sp), transp(tr)
{
}

namespace {

bool cube_test_sse2(Node* cube, const Vec3& O, const Vec3& D, Inter* I)
{
    float a[8];
    return shape_tests::cube(cube, O, D, unsigned(cube_faces_crossed_sse2(O, D, Node::Epsilon, 1.0f, a)), a, I);
}

} // namespace

bool Cube::intersecte(const Vec3& O, const Vec3& D, Inter* I)
{
    return kSimdUsesAvx2 ? cube_test_avx2(this, O, D, I) : cube_test_sse2(this, O, D, I);
}

Vec3 Cube::normal(const Inter& I, const Vec3&)
{
    Vec3 n(0.0f);
    // Faces pair up by axis, the odd ones positive: inter_dir 3 gives n.y = +1.
    n[I.inter_dir / 2] = (I.inter_dir % 2 == 1) ? 1.0f : -1.0f;
    return n;
}

bool Sphere::intersecte(const Vec3& O, const Vec3& D, Inter* I)
{
    return shape_tests::sphere(this, O, D, I);
}

Vec3 Sphere::normal(const Inter&, const Vec3& P)
{
    // A point on the unit sphere is its own normal.
    return P;
}

bool Cylinder::intersecte(const Vec3& O, const Vec3& D, Inter* I)
{
    return shape_tests::cylinder(this, O, D, I);
}

Vec3 Cylinder::normal(const Inter& I, const Vec3& P)
{
    if (I.inter_dir == 0)
        return Vec3(0.0f, 0.0f, -1.0f);
    if (I.inter_dir == 1)
        return Vec3(0.0f, 0.0f, 1.0f);
    return glm::normalize(Vec3(P.x, P.y, 0.0f));
}

void Cube::draw_gl() const
{
    Node::prim.draw_cube(transfo, Col);
}

void Sphere::draw_gl() const
{
    Node::prim.draw_sphere(transfo, Col);
}

void Cylinder::draw_gl() const
{
    Node::prim.draw_cylinder(transfo, Col);
}

// Some face crossed before the record (see cube_faces.h).
bool box_entered(const Vec3& O, const Vec3& D, const Inter* I)
{
    float a[8];
    const unsigned crossed = unsigned(cube_faces_crossed(O, D, Node::Epsilon, kBoxFaceHalf, a));
    if (I == nullptr)
        return crossed != 0;
    // Clearing the lowest set bit visits each crossed face once: mask 20 gives 2, then 4.
    for (unsigned rest = crossed; rest != 0; rest &= rest - 1)
        if (I->a_min > a[__builtin_ctz(rest)])
            return true;
    return false;
}

BVH::BVH(const Mat4& m) : transfo(m), inv_transfo(glm::inverse(m)) {}

BVH* BVH::add_child(const Mat4& m)
{
    BVH* child = new BVH(m);
    children.push_back(child);
    return child;
}

void BVH::add_node(Node* n)
{
    // List order matters: at equal parameters the earlier node keeps the hit.
    nodes.push_back(n);
}

void closest_hit_in_hierarchy(BVH& root, const Vec3& P, const Vec3& V, Inter& I)
{
    root.intersecte(P, V, &I, [](Node*) { return true; });
}

float shadow_in_hierarchy(BVH& root, const Vec3& P, const Vec3& L)
{
    float sha = 0.0f;
    root.intersecte(P, L, nullptr, [&sha](Node* n) { return add_occluder(sha, *n); });
    // A full sum stops one box, not its siblings, so two opaque occluders can leave 2 here.
    return clamped_shadow(sha);
}
