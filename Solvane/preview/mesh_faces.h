#pragma once
// The planar faces of a closed mesh, so that a whole face can be kept or
// dropped by one test of its plane against the eye.

#include <vector>

#include "Solvane/matrices.h"

struct MeshFace
{
    Vec3 normal;  // outward, of unit length
    Vec3 point;   // on the face
    // Triangles covering the face, wound as the mesh winds them; a fan around
    // a centre vertex becomes a fan from its outline, two triangles fewer.
    std::vector<int> indices;
};

// Faces of the triangles `indices` (three absolute indices each into points).
std::vector<MeshFace> planar_faces(const std::vector<int>& indices, const std::vector<Vec3>& points);
