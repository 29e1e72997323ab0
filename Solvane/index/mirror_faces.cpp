/*
 * Collects the flat faces of reflecting cubes and cylinders that are large against the scene's
 * bounds. The search sets one area threshold from the scene, then offers each candidate face to a
 * helper that carries it to world space and appends it if it passes.
 */
#include "Solvane/index/mirror_faces.h"

#include <algorithm>

namespace {

// A mirror is a face of at least this share of the largest side of the scene's bounds.
constexpr double kMirrorShare = 0.1;

void consider_mirror(const Node& n, int axis, double side, double least_area, std::vector<MirrorFace>& faces)
{
    const glm::dmat4 m(n.transfo);
    glm::dvec3 local(0.0);
    local[axis] = side;
    const glm::dvec3 centre(m * glm::dvec4(local, 1.0));
    const glm::dvec3 edge1(m[(axis + 1) % 3]), edge2(m[(axis + 2) % 3]);
    const glm::dvec3 along = side * glm::dvec3(m[axis]);
    const glm::dvec3 cross = glm::cross(edge1, edge2);
    // Half edges span a quarter of the face, hence the 4; the negated test below also drops a NaN
    // area.
    const double area = 4.0 * glm::length(cross);
    if (!(area >= least_area))
        return;
    // A mirroring transform flips the cross product, so the outward side is taken from along.
    const glm::dvec3 normal = glm::dot(cross, along) > 0.0 ? glm::normalize(cross) : -glm::normalize(cross);
    if (!(glm::length(glm::cross(normal, along)) <= 1e-6 * glm::length(along)))
        return; // reflected rays would not share a point
    faces.push_back(MirrorFace{centre, edge1, edge2, normal, area});
}

} // namespace

std::vector<MirrorFace> find_mirror_faces(const std::vector<const Node*>& primitives, const WorldBounds& scene)
{
    std::vector<MirrorFace> faces;
    if (!(scene.lo.x <= scene.hi.x))
        return faces;
    const glm::dvec3 extent = glm::dvec3(scene.hi) - glm::dvec3(scene.lo);
    // Extents 10, 4, 2 give sides of 40, 8 and 20, so a face needs area 4.
    const double least_area =
        kMirrorShare * std::max(extent.x * extent.y, std::max(extent.y * extent.z, extent.z * extent.x));
    for (const Node* primitive : primitives) {
        const Node& n = *primitive;
        if (!(n.spec > 0.0f))
            continue;
        if (dynamic_cast<const Cylinder*>(&n) != nullptr) {
            consider_mirror(n, 2, 1.0, least_area, faces);
            consider_mirror(n, 2, -1.0, least_area, faces);
        } else if (dynamic_cast<const Cube*>(&n) != nullptr) {
            // Face 5 is axis 2, side +1.
            for (int face = 0; face < 6; ++face)
                consider_mirror(n, face / 2, face % 2 == 0 ? -1.0 : 1.0, least_area, faces);
        }
    }
    return faces;
}
