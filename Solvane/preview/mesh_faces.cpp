#include "Solvane/preview/mesh_faces.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

Vec3 triangle_normal(const std::vector<Vec3>& points, int a, int b, int c)
{
    const Vec3& pa = points[size_t(a)];
    return glm::normalize(glm::cross(points[size_t(b)] - pa, points[size_t(c)] - pa));
}

bool same_plane(const MeshFace& face, const Vec3& normal, const Vec3& point)
{
    return glm::dot(face.normal, normal) > 1.0f - 1e-5f && std::fabs(glm::dot(face.normal, point - face.point)) < 1e-5f;
}

// The outline of a fan (every triangle shares one vertex) as a loop of
// vertices, in the winding of the triangles; empty when it is not one.
std::vector<int> fan_outline(const std::vector<int>& triangles)
{
    const size_t count = triangles.size() / 3;
    if (count < 3)
        return {};
    int centre = -1;
    for (int k = 0; k < 3 && centre < 0; ++k) {
        const int candidate = triangles[size_t(k)];
        bool in_all = true;
        for (size_t t = 0; t < count && in_all; ++t)
            in_all = std::count(triangles.begin() + long(3 * t), triangles.begin() + long(3 * t + 3), candidate) == 1;
        if (in_all)
            centre = candidate;
    }
    if (centre < 0)
        return {};
    // Each triangle (centre, a, b) in its own winding contributes the edge a -> b.
    std::map<int, int> next;
    for (size_t t = 0; t < count; ++t) {
        int k = 0;
        while (triangles[3 * t + size_t(k)] != centre)
            ++k;
        const int a = triangles[3 * t + size_t((k + 1) % 3)];
        const int b = triangles[3 * t + size_t((k + 2) % 3)];
        if (!next.emplace(a, b).second)
            return {};
    }
    std::vector<int> loop{next.begin()->first};
    while (loop.size() <= next.size()) {
        const auto step = next.find(loop.back());
        if (step == next.end())
            return {};
        if (step->second == loop.front())
            break;
        loop.push_back(step->second);
    }
    return loop.size() == next.size() ? loop : std::vector<int>{};
}

// Every corner of the loop turns the same way round the normal.
bool convex(const std::vector<int>& loop, const std::vector<Vec3>& points, const Vec3& normal)
{
    const size_t n = loop.size();
    for (size_t i = 0; i < n; ++i) {
        const Vec3& a = points[size_t(loop[i])];
        const Vec3& b = points[size_t(loop[(i + 1) % n])];
        const Vec3& c = points[size_t(loop[(i + 2) % n])];
        if (!(glm::dot(glm::cross(b - a, c - b), normal) > 0.0f))
            return false;
    }
    return true;
}

} // namespace

std::vector<MeshFace> planar_faces(const std::vector<int>& indices, const std::vector<Vec3>& points)
{
    std::vector<MeshFace> faces;
    for (size_t t = 0; t + 2 < indices.size(); t += 3) {
        const int a = indices[t], b = indices[t + 1], c = indices[t + 2];
        const Vec3 normal = triangle_normal(points, a, b, c);
        const Vec3& point = points[size_t(a)];
        auto face = std::find_if(faces.begin(), faces.end(),
                                 [&](const MeshFace& f) { return same_plane(f, normal, point); });
        if (face == faces.end()) {
            faces.push_back({normal, point, {}});
            face = faces.end() - 1;
        }
        face->indices.insert(face->indices.end(), {a, b, c});
    }
    // A convex outline (the meshes' caps) is covered as well by a fan from one
    // of its own corners.
    for (MeshFace& face : faces) {
        const std::vector<int> outline = fan_outline(face.indices);
        if (outline.empty() || !convex(outline, points, face.normal))
            continue;
        face.indices.clear();
        for (size_t i = 1; i + 1 < outline.size(); ++i)
            face.indices.insert(face.indices.end(), {outline[0], outline[i], outline[i + 1]});
    }
    return faces;
}
