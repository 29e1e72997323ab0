#pragma once
// Whether a cube's or a cylinder's own intersecte surely records nothing
// below a bound for a ray in its frame, without running it: the ray starts
// beyond one of the planes that bound the shape (a cube face, a cylinder
// cap) and either does not move toward it or is still beyond it at the
// bound. Walks that only need to know a record up to a bound skip the test.
//
// Exact, NaN included, on the axis c of that plane (O[c] > 1; the other side
// by symmetry), following the shapes' operations. A parameter a is recorded
// only when a < bound and a > epsilon.
// - A parameter on the plane's own axis is (+-1 - O[c]) / D[c], checked only
//   with |D[c]| > epsilon. When D[c] > 0 (or +inf) the difference of two
//   distinct floats is negative and so is the quotient (or -0, NaN): it fails
//   a > epsilon. When D[c] < 0, rounding is monotone, so the far plane's
//   parameter is at least the near one's, (1 - O[c]) / D[c], which is
//   required to be at least the bound.
// - Every other parameter a the shape checks puts its point's coordinate
//   O[c] + a * D[c] to the shape's bound |.| <= 1 (cube faces) or |z| < 1
//   (cylinder side). For a > epsilon and D[c] >= 0 the product is not
//   negative (or NaN), so the sum is at least O[c] > 1 (or NaN) and fails.
//   For D[c] < 0 and a < bound the product is at least bound * D[c], and
//   the sum at least O[c] + bound * D[c], which is required to exceed 1.
// Comparisons are ordered: a NaN O[c], D[c] or bound gives no certificate.

#include <cmath>

#include "Solvane/index/tree_prim.h"

// On one axis, with O and D that axis's coordinates.
inline bool axis_records_nothing_below(float O, float D, float epsilon, float bound)
{
    if ((O > 1.0f && D >= 0.0f) || (O < -1.0f && D <= 0.0f))
        return true;
    const bool above = O > 1.0f && D < 0.0f;
    const bool below = O < -1.0f && D > 0.0f;
    if (!above && !below)
        return false;
    const float side = above ? 1.0f : -1.0f;
    const bool plane_not_before = !(std::fabs(D) > epsilon) || (side - O) / D >= bound;
    const float at_bound = O + bound * D;
    return plane_not_before && (above ? at_bound > 1.0f : at_bound < -1.0f);
}

// False when it cannot tell, and for other shapes.
inline bool records_nothing_below(TreePrim::Shape shape, const Vec3& O, const Vec3& D, float bound)
{
    const float epsilon = Node::Epsilon;
    switch (shape) {
    case TreePrim::Shape::cube:
        return axis_records_nothing_below(O.x, D.x, epsilon, bound) ||
               axis_records_nothing_below(O.y, D.y, epsilon, bound) ||
               axis_records_nothing_below(O.z, D.z, epsilon, bound);
    case TreePrim::Shape::cylinder: return axis_records_nothing_below(O.z, D.z, epsilon, bound);
    default: return false;
    }
}

// The same for a ray in world coordinates: a cylinder's caps need only its
// z coordinates, carried alone; other shapes take the whole of to_local.
// Inlined: the certifying walk asks it of most rays that start in a box.
__attribute__((always_inline)) inline bool records_nothing_below(const TreePrim& p, const Vec3& P, const Vec3& V,
                                                                 float bound)
{
    if (p.shape == TreePrim::Shape::cylinder) {
        float O, D;
        p.frame.coordinate_to_local(P, V, 2, O, D);
        return axis_records_nothing_below(O, D, Node::Epsilon, bound);
    }
    Vec3 O, D;
    p.to_local(P, V, O, D);
    return records_nothing_below(p.shape, O, D, bound);
}
