#pragma once
// A primitive as the index's trees and pencils test it, in one cache line:
// what to_local reads of its inverse placement (local_frame.h), its shape's
// own test without a look at the node itself, and its place in the walk.
//
// Exact: the frame carries rays as to_local does, and a shape's test is its
// class's own intersecte, called directly when the node is exactly a Cube,
// a Sphere or a Cylinder and through the node's own table otherwise; or,
// for callers compiled for AVX2, the same tests inline (shape_tests.h),
// the cube's faces in eight lanes (cube_faces_avx2.h).

#include <typeinfo>

#include "Solvane/index/local_frame.h"
#include "Solvane/scene/cube_faces_avx2.h"
#include "Solvane/scene/model.h"
#include "Solvane/scene/shape_tests.h"

struct alignas(64) TreePrim
{
    enum class Shape : int { cube, sphere, cylinder, other };

    LocalFrame frame;
    Node* node;
    // Its place in the walk the tie rule follows.
    int order;
    Shape shape;

    TreePrim() = default;
    TreePrim(Node* n, int walk_order) : frame(n->inv_transfo), node(n), order(walk_order), shape(shape_of(*n)) {}

    static Shape shape_of(const Node& n)
    {
        if (typeid(n) == typeid(Cube))
            return Shape::cube;
        if (typeid(n) == typeid(Sphere))
            return Shape::sphere;
        if (typeid(n) == typeid(Cylinder))
            return Shape::cylinder;
        return Shape::other;
    }

    void to_local(const Vec3& P, const Vec3& V, Vec3& O, Vec3& D) const { frame.to_local(P, V, O, D); }

    bool intersecte(const Vec3& O, const Vec3& D, Inter* I) const
    {
        switch (shape) {
        case Shape::cube: return static_cast<Cube*>(node)->Cube::intersecte(O, D, I);
        case Shape::sphere: return static_cast<Sphere*>(node)->Sphere::intersecte(O, D, I);
        case Shape::cylinder: return static_cast<Cylinder*>(node)->Cylinder::intersecte(O, D, I);
        default: return node->intersecte(O, D, I);
        }
    }

    // The same, for callers compiled for AVX2 only.
    __attribute__((target("avx2"))) bool intersecte_avx2(const Vec3& O, const Vec3& D, Inter* I) const
    {
        switch (shape) {
        case Shape::cube: {
            float a[8];
            const int crossed = cube_faces_crossed_in_lanes(O, D, Node::Epsilon, 1.0f, a);
            return shape_tests::cube(node, O, D, unsigned(crossed), a, I);
        }
        case Shape::sphere: return shape_tests::sphere(node, O, D, I);
        case Shape::cylinder: return shape_tests::cylinder(node, O, D, I);
        default: return intersecte_other(O, D, I);
        }
    }

    // The same on O and D in lanes 0..2 of o and d (to_local_avx2), for
    // callers compiled for AVX2 only; lane 3 is no part of them.
    __attribute__((target("avx2"))) bool intersecte_avx2(__m128 o, __m128 d, Inter* I) const
    {
        if (shape == Shape::cube) {
            float a[8];
            const int crossed = cube_faces_crossed_in_lanes(o, d, Node::Epsilon, 1.0f, a);
            return shape_tests::cube(node, vec3_of(o), vec3_of(d), unsigned(crossed), a, I);
        }
        return intersecte_avx2(vec3_of(o), vec3_of(d), I);
    }

private:
    __attribute__((target("avx2"))) static Vec3 vec3_of(__m128 v)
    {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, v);
        return Vec3(lanes[0], lanes[1], lanes[2]);
    }

    // Out of line and cold: the AVX2 searches keep their vectors in registers
    // across the shapes they inline, and save them only on this call's path.
    __attribute__((noinline, cold)) bool intersecte_other(const Vec3& O, const Vec3& D, Inter* I) const
    {
        return node->intersecte(O, D, I);
    }
};
