#pragma once
// The large flat mirrors of a scene: faces of reflecting cubes and cylinder
// caps that are large next to the scene, where the rays that the eye sees
// reflected pass through one point, the eye's image in the face's plane.

#include <vector>

#include <glm/glm.hpp>

#include "Solvane/index/world_bounds.h"
#include "Solvane/scene/model.h"

// Shading reflects in the local frame, which is the world's reflection when
// the frame keeps the face's normal axis square to the face. Half edges;
// the normal points out.
struct MirrorFace
{
    glm::dvec3 centre, edge1, edge2, normal;
    double area = 0.0;
};

// The mirrors among `primitives`, in their order, for a scene of these bounds.
std::vector<MirrorFace> find_mirror_faces(const std::vector<const Node*>& primitives, const WorldBounds& scene);
