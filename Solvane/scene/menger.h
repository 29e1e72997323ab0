#pragma once
// Menger sponges of cubes with spheres in their holes.

#include "Solvane/scene/model.h"

// Adds to bvh a sponge of Menger depth d placed by m, coloured by c (0..6):
// the cells of each level deeper than one as child boxes.
void menger_bvh(BVH* bvh, const Mat4& m, int d, int c);
