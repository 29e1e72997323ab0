#include "Solvane/scene/model.h"

#include <cmath>

Primitives Node::prim;

Node::Node(const Mat4& m, const Vec3& c, float sp, float tr)
    : transfo(m), inv_transfo(glm::inverse(m)), Col(c), spec(sp), transp(tr)
{
}

namespace {

// Records a crossing at parameter a: in any-hit mode the caller returns true at once.
bool record(Node* node, const Vec3& O, const Vec3& D, float a, int dir, Inter* I)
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

const int kNoDir = -1;

} // namespace

bool Cube::intersecte(const Vec3& O, const Vec3& D, Inter* I)
{
    for (int c = 0; c < 6; ++c) {
        const int c0 = c / 2;
        if (!(std::fabs(D[c0]) > Epsilon))
            continue;
        const int c1 = (c0 + 1) % 3;
        const int c2 = (c0 + 2) % 3;
        const float cd = (c % 2 == 0) ? -1.0f : 1.0f;
        const float a = (cd - O[c0]) / D[c0];
        if (a > Epsilon && std::fabs(O[c1] + a * D[c1]) <= 1.0f && std::fabs(O[c2] + a * D[c2]) <= 1.0f) {
            if (record(this, O, D, a, c, I))
                return true;
        }
    }
    return false;
}

Vec3 Cube::normal(const Inter& I, const Vec3&)
{
    Vec3 n(0.0f);
    n[I.inter_dir / 2] = (I.inter_dir % 2 == 1) ? 1.0f : -1.0f;
    return n;
}

bool Sphere::intersecte(const Vec3& O, const Vec3& D, Inter* I)
{
    const float OO = glm::dot(O, O);
    const float OD = glm::dot(O, D);
    const float D2 = glm::dot(D, D);
    const float delta4 = OD * OD - (OO - 1.0f) * D2;
    if (!(delta4 > 0.0f))
        return false;
    const float a = -(std::sqrt(delta4) + OD) / D2;
    if (a > Epsilon)
        return record(this, O, D, a, kNoDir, I);
    return false;
}

Vec3 Sphere::normal(const Inter&, const Vec3& P)
{
    return P;
}

bool Cylinder::intersecte(const Vec3& O, const Vec3& D, Inter* I)
{
    if (std::fabs(D.z) > Epsilon) {
        const float caps[2] = {-1.0f, 1.0f};
        for (int dir = 0; dir < 2; ++dir) {
            const float a = (caps[dir] - O.z) / D.z;
            const Vec2 R(O.x + a * D.x, O.y + a * D.y);
            if (a > Epsilon && glm::dot(R, R) <= 1.0f) {
                if (record(this, O, D, a, dir, I))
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
        if (a > Epsilon && std::fabs(z) < 1.0f)
            return record(this, O, D, a, 2, I);
    }
    return false;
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

bool box_entered(const Vec3& O, const Vec3& D, const Inter* I)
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
        if (I != nullptr && !(I->a_min > a))
            continue;
        if (std::fabs(O[c1] + a * D[c1]) <= kBoxFaceHalf && std::fabs(O[c2] + a * D[c2]) <= kBoxFaceHalf)
            return true;
    }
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
    return clamped_shadow(sha);
}
