#pragma once
// World bounds of primitives and boxes, and how far a rounding error in a
// primitive's own frame can move a point of it in the world.
//
// The bounds only cull: every use of them is conservative.

#include <limits>

#include "Solvane/matrices.h"

struct WorldBounds
{
    Vec3 lo{std::numeric_limits<float>::max()};
    Vec3 hi{-std::numeric_limits<float>::max()};

    void grow(const WorldBounds& b)
    {
        lo = glm::min(lo, b.lo);
        hi = glm::max(hi, b.hi);
    }
    Vec3 centre() const { return 0.5f * (lo + hi); }
};

// World bounds of transfo applied to the cube [-half, half]^3, rounded outward.
WorldBounds bounds_of(const Mat4& transfo, float half);

// How much a rounding error in a primitive's local frame can move a point in
// the world, per unit of the ray's margins.
struct MarginWeights
{
    // Condition of the placement: scales the error of carrying a ray into the frame.
    float frame = 0.0f;
    // Sphere and cylinder side: the root test loses precision with the square
    // of the local distance from the origin, which this weight converts.
    float quadric = 0.0f;

    // Which local coordinates a primitive's root test squares: none, all
    // three (sphere) or x and y (cylinder side, whose axis is z).
    enum class Quadric { none, all_axes, xy_axes };

    static MarginWeights of(const Mat4& transfo, Quadric quadric_test);
    void grow(const MarginWeights& w);
};

struct PrimBvhItem
{
    WorldBounds bounds;
    MarginWeights weights;
};
