#pragma once
// A primitive as the index's trees and pencils test it, in one cache line:
// what to_local reads of its inverse placement, its shape's own test
// without a look at the node itself, and its place in the walk.
//
// Exact: the frame is the matrix's first three rows, and the fourth never
// reaches O or D; each lane carries to_local's operations for one
// coordinate in glm's order, (c0 x + c1 y) + (c2 z + c3 w) with w = 1 and
// c3 * 1 = c3, so O and D are to_local's bit for bit. A shape's test is its
// class's own intersecte, called directly when the node is exactly a Cube,
// a Sphere or a Cylinder and through the node's own table otherwise.

#include <emmintrin.h>

#include <typeinfo>

#include "Solvane/scene/model.h"

struct alignas(64) TreePrim
{
    enum class Shape : int { cube, sphere, cylinder, other };

    // Column by column, the x, y and z of each column of the inverse placement.
    float frame[12];
    Node* node;
    // Its place in the walk the tie rule follows.
    int order;
    Shape shape;

    TreePrim() = default;
    TreePrim(Node* n, int walk_order) : node(n), order(walk_order), shape(shape_of(*n))
    {
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 3; ++r)
                frame[3 * c + r] = n->inv_transfo[c][r];
    }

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

    void to_local(const Vec3& P, const Vec3& V, Vec3& O, Vec3& D) const
    {
        const __m128 c0 = _mm_loadu_ps(frame);
        const __m128 c1 = _mm_loadu_ps(frame + 3);
        const __m128 c2 = _mm_loadu_ps(frame + 6);
        // frame[8..11], turned so that lanes 0..2 hold the last column.
        const __m128 c3 = _mm_shuffle_ps(_mm_loadu_ps(frame + 8), _mm_loadu_ps(frame + 8), _MM_SHUFFLE(0, 3, 2, 1));
        const Vec3 Q = P + V;
        const __m128 o = transformed(c0, c1, c2, c3, P);
        const __m128 q = transformed(c0, c1, c2, c3, Q);
        alignas(16) float lanes_o[4], lanes_d[4];
        _mm_store_ps(lanes_o, o);
        _mm_store_ps(lanes_d, _mm_sub_ps(q, o));
        O = Vec3(lanes_o[0], lanes_o[1], lanes_o[2]);
        D = Vec3(lanes_d[0], lanes_d[1], lanes_d[2]);
    }

    bool intersecte(const Vec3& O, const Vec3& D, Inter* I) const
    {
        switch (shape) {
        case Shape::cube: return static_cast<Cube*>(node)->Cube::intersecte(O, D, I);
        case Shape::sphere: return static_cast<Sphere*>(node)->Sphere::intersecte(O, D, I);
        case Shape::cylinder: return static_cast<Cylinder*>(node)->Cylinder::intersecte(O, D, I);
        default: return node->intersecte(O, D, I);
        }
    }

private:
    static __m128 transformed(__m128 c0, __m128 c1, __m128 c2, __m128 c3, const Vec3& p)
    {
        const __m128 xy = _mm_add_ps(_mm_mul_ps(c0, _mm_set1_ps(p.x)), _mm_mul_ps(c1, _mm_set1_ps(p.y)));
        return _mm_add_ps(xy, _mm_add_ps(_mm_mul_ps(c2, _mm_set1_ps(p.z)), c3));
    }
};
