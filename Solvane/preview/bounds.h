#pragma once
// Bounding spheres of placed primitives and the near plane of a projection.

#include "Solvane/matrices.h"

// The largest factor by which transfo stretches a direction (its linear
// part's spectral norm), so a unit sphere maps inside a sphere of this radius
// around transfo's image of the origin.
float largest_stretch(const Mat4& transfo);

// Eye-space distance of the near plane of a perspective projection.
float near_distance(const Mat4& projection);
